// The least a relay can do, for the ZMODEM relay benchmark's comparison: a
// host's sz on a pty, rz on pipes, and between them nothing but poll, read
// and write in 4 KiB pieces, as TSUBAME's relay moves them. Prints the
// seconds from its start to rz's end and its own CPU seconds (both with a
// blank between, on one line).
// usage: bare_relay DIR FILE   (rz receives in DIR; sz sends FILE)
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval tv) {
    return tv.tv_sec + tv.tv_usec / 1e6;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bare_relay DIR FILE\n");
        return 2;
    }
    int master, slave;
    struct termios raw;
    cfmakeraw(&raw);
    if (openpty(&master, &slave, NULL, &raw, NULL) < 0) return 1;
    int in[2], out[2];
    if (pipe(in) < 0 || pipe(out) < 0) return 1;
    signal(SIGPIPE, SIG_IGN);  // rz may end before its last "OO"
    double start = now();
    pid_t sz = fork();
    if (sz == 0) {
        setsid();
        dup2(slave, 0);
        dup2(slave, 1);
        close(slave);
        close(master);
        execlp("sz", "sz", "-q", argv[2], (char*)NULL);
        _exit(127);
    }
    pid_t rz = fork();
    if (rz == 0) {
        close(slave);
        close(master);
        if (chdir(argv[1]) != 0) _exit(126);
        dup2(in[0], 0);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("rz", "rz", "-q", "-b", (char*)NULL);
        _exit(127);
    }
    close(slave);
    close(in[0]);
    close(out[1]);
    int to_rz = in[1], from_rz = out[0];
    fcntl(master, F_SETFL, O_NONBLOCK);
    fcntl(to_rz, F_SETFL, O_NONBLOCK);
    fcntl(from_rz, F_SETFL, O_NONBLOCK);
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    static char line[4096], back[4096];
    int len = 0, off = 0, blen = 0, boff = 0;
    int line_open = 1;
    while (from_rz >= 0) {
        struct pollfd p[3] = {{line_open && len == off ? master : -1, POLLIN, 0},
                              {to_rz >= 0 && len > off ? to_rz : -1, POLLOUT, 0},
                              {blen == boff ? from_rz : -1, POLLIN, 0}};
        if (blen > boff) p[0] = (struct pollfd){master, POLLOUT | (len == off ? POLLIN : 0), 0};
        if (poll(p, 3, -1) < 0) continue;
        if (line_open && len == off && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(master, line, sizeof line);
            if (k > 0) {
                len = (int)k;
                off = 0;
            } else if (k == 0 || errno != EAGAIN) {
                // sz has ended; a pty may have dropped its last "OO", which
                // rz waits for, so rz is given one as TSUBAME's relay does.
                line_open = 0;
                if (to_rz >= 0 && write(to_rz, "OO", 2) < 0) {
                    // rz has ended already
                }
                if (to_rz >= 0) close(to_rz);
                to_rz = -1;
            }
        }
        if (len > off && to_rz >= 0) {
            ssize_t k = write(to_rz, line + off, (size_t)(len - off));
            if (k > 0) off += (int)k;
            if (off == len) len = off = 0;
        }
        if (blen == boff && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t k = read(from_rz, back, sizeof back);
            if (k > 0) {
                blen = (int)k;
                boff = 0;
            } else if (k == 0 || errno != EAGAIN) {
                close(from_rz);
                from_rz = -1;
            }
        }
        if (blen > boff) {
            ssize_t k = line_open ? write(master, back + boff, (size_t)(blen - boff)) : -1;
            if (k > 0) boff += (int)k;
            if (boff == blen || (k < 0 && errno != EAGAIN)) blen = boff = 0;
        }
    }
    getrusage(RUSAGE_SELF, &after);
    int status = 0;
    waitpid(rz, &status, 0);
    double end = now();
    kill(sz, SIGKILL);
    waitpid(sz, NULL, 0);
    printf("%.4f %.4f\n", end - start,
           seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
               seconds(before.ru_stime));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
