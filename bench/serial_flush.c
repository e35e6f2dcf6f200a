/* Preloaded into sz and rz by zmodem_bench.py: a flush right after a drain
 * keeps the bytes already written, as on a serial port.
 *
 * On the way out sz writes "OO", waits with tcdrain and flushes both ways.
 * On a serial port the drain waits until the bytes are on the wire, so the
 * flush drops nothing that was written; on a pty the drain returns at once
 * and the flush empties the other side's unread input, "OO" with it, and
 * the receiving end waits out two 10 s timeouts. Here tcflush after tcdrain
 * (no write between) flushes only this side's input; any other flush is
 * passed on unchanged.
 *
 *   cc -shared -fPIC -O2 -o serial_flush.so serial_flush.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

enum { max_fds = 64 };
static unsigned char drained[max_fds];

static int (*real_tcdrain)(int);
static int (*real_tcflush)(int, int);
static ssize_t (*real_write)(int, const void*, size_t);

int tcdrain(int fd) {
    if (!real_tcdrain) real_tcdrain = (int (*)(int))dlsym(RTLD_NEXT, "tcdrain");
    int r = real_tcdrain(fd);
    if (r == 0 && fd >= 0 && fd < max_fds) drained[fd] = 1;
    return r;
}

ssize_t write(int fd, const void* buf, size_t n) {
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (fd >= 0 && fd < max_fds) drained[fd] = 0;
    return real_write(fd, buf, n);
}

int tcflush(int fd, int queue) {
    if (!real_tcflush) real_tcflush = (int (*)(int, int))dlsym(RTLD_NEXT, "tcflush");
    if (fd >= 0 && fd < max_fds && drained[fd]) {
        if (queue == TCOFLUSH) return 0;
        if (queue == TCIOFLUSH) queue = TCIFLUSH;
    }
    return real_tcflush(fd, queue);
}
