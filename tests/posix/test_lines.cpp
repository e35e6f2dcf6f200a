// The lines of the POSIX machine over real ptys, child processes and sockets,
// opened through host_open_line as the machine opens them.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/common/machine_internal.h"
#include "platform/dos.h"
#include "platform/posix/posix_internal.h"

// A Linux pty forces CS8 and clears PARENB whatever it is asked, so the test
// sees here what the line asked for, and passes it on.
static termios requested_termios;

extern "C" int tcsetattr(int fd, int action, const termios* t) noexcept {
    using tcsetattr_fn = int (*)(int, int, const termios*);
    static auto real = reinterpret_cast<tcsetattr_fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    requested_termios = *t;
    return real(fd, action, t);
}

namespace {

constexpr uint64_t patience_ms = 3000;

std::string read_file(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[64];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string ascii_lock(long pid) {
    char text[16];
    snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

void send_bytes(line* l, const std::string& bytes) {
    ASSERT_LE(l->out_len + bytes.size(), line_out_capacity);
    memcpy(l->out_buf + l->out_len, bytes.data(), bytes.size());
    l->out_len += bytes.size();
}

std::string take_bytes(line* l) {
    std::string got;
    for (int b; (b = line_in_take(l)) >= 0;) got += static_cast<char>(b);
    return got;
}

// Pumps the line, waiting on its descriptor, until done() or patience runs out.
template <class Done>
bool pump_until(line* l, Done done) {
    uint64_t give_up = host_now_ms() + patience_ms;
    for (;;) {
        l->ops->pump(l);
        if (done()) return true;
        if (host_now_ms() > give_up) return false;
        pollfd pfd{l->wait_fd, POLLIN, 0};
        if (l->wait_writable) pfd.events |= POLLOUT;
        poll(&pfd, l->wait_fd >= 0 ? 1 : 0, 20);
    }
}

// Collects what the line receives until `want` bytes came or patience ran out.
std::string receive(line* l, size_t want) {
    std::string got;
    pump_until(l, [&] {
        got += take_bytes(l);
        return got.size() >= want;
    });
    return got;
}

// Reads from a descriptor (the test's end) until `want` bytes came.
std::string read_peer(int fd, size_t want) {
    std::string got;
    uint64_t give_up = host_now_ms() + patience_ms;
    while (got.size() < want && host_now_ms() < give_up) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

bool no_children_left() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

std::string all_byte_values() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class LinesTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char dir[] = "/tmp/tsubame-locks-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        lock_dir_ = dir;
        setenv("TSUBAME_LOCK_DIR", lock_dir_.c_str(), 1);
    }

    void TearDown() override {
        for (line*& l : open_) {
            if (l) l->ops->close(l);
            l = nullptr;
        }
        close_fd(pty_master_);
        close_fd(pty_slave_);
        unsetenv("TSUBAME_LOCK_DIR");
        for (int port = 1; port <= 4; ++port)
            unsetenv(("TSUBAME_COM" + std::to_string(port)).c_str());
        system(("rm -rf " + lock_dir_).c_str());
    }

    static void close_fd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // Opens COM1 (or another port) as given; kept for the tear-down.
    line* open_line(const std::string& given, std::string* reason, int port = 0) {
        setenv(("TSUBAME_COM" + std::to_string(port + 1)).c_str(), given.c_str(), 1);
        reason->clear();
        line* l = host_open_line(port, reason);
        if (l) open_[port] = l;
        return l;
    }

    void close_line(int port) {
        open_[port]->ops->close(open_[port]);
        open_[port] = nullptr;
    }

    // A pty whose master the test holds; the slave's path stands for a device.
    std::string make_pty() {
        pty_master_ = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(pty_master_, 0);
        EXPECT_EQ(grantpt(pty_master_), 0);
        EXPECT_EQ(unlockpt(pty_master_), 0);
        std::string path = ptsname(pty_master_);
        pty_slave_ = open(path.c_str(), O_RDWR | O_NOCTTY);  // for reading its termios
        EXPECT_GE(pty_slave_, 0);
        return path;
    }

    std::string lock_path_for(const std::string& device) {
        return lock_dir_ + "/" + posix_lock_name(device);
    }

    std::string lock_dir_;
    line* open_[4] = {};
    int pty_master_ = -1;
    int pty_slave_ = -1;
};

// ---- device ---------------------------------------------------------------

TEST_F(LinesTest, DeviceCarriesEveryByteUnchangedBothWays) {
    std::string path = make_pty();
    std::string reason;
    line* l = open_line(path, &reason);
    ASSERT_NE(l, nullptr) << reason;
    EXPECT_EQ(l->name, path);
    EXPECT_FALSE(l->modem_wired);  // a pty has no modem lines
    EXPECT_EQ(l->modem_in, line_cts | line_dsr | line_dcd);

    termios t;
    ASSERT_EQ(tcgetattr(pty_slave_, &t), 0);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_cflag & (CRTSCTS | HUPCL));
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));

    std::string bytes = all_byte_values();
    ASSERT_EQ(write(pty_master_, bytes.data(), bytes.size()), 256);
    EXPECT_EQ(receive(l, 256), bytes);

    send_bytes(l, bytes);
    ASSERT_TRUE(pump_until(l, [&] { return l->out_len == 0; }));
    EXPECT_FALSE(l->wait_writable);
    EXPECT_EQ(read_peer(pty_master_, 256), bytes);

    // The peer hangs up: DSR and DCD drop, the line stops reading.
    close_fd(pty_master_);
    close_fd(pty_slave_);
    ASSERT_TRUE(pump_until(l, [&] { return l->wait_fd < 0; }));
    EXPECT_EQ(l->modem_in, line_cts);
}

TEST_F(LinesTest, DeviceSetParamsProgramsTheTermios) {
    struct param_case {
        uint32_t bps;
        uint8_t lcr;
        speed_t speed;
        tcflag_t size;
        tcflag_t flags;  // of CSTOPB, PARENB, PARODD
    };
    const param_case cases[] = {
        {9600, 0x1A, B9600, CS7, PARENB},                      // 7 bits, even parity
        {115200, 0x03, B115200, CS8, 0},                       // 8 bits, none
        {38400, 0x0F, B38400, CS8, CSTOPB | PARENB | PARODD},  // 8 bits, odd, 2 stop
        {115200 / 7, 0x02, B19200, CS7, 0},                    // an odd divisor: the nearest speed
        {0, 0x03, B19200, CS8, 0},                             // divisor 0 keeps the speed
        {300, 0x00, B300, CS5, 0},
    };
    std::string path = make_pty();
    std::string reason;
    line* l = open_line(path, &reason);
    ASSERT_NE(l, nullptr) << reason;
    for (const param_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bps << " bit/s, LCR " << int(c.lcr));
        l->ops->set_params(l, c.bps, c.lcr);
        const termios& t = requested_termios;
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | PARODD), c.flags);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_FALSE(t.c_cflag & (CRTSCTS | HUPCL));
        termios device;
        ASSERT_EQ(tcgetattr(pty_slave_, &device), 0);
        EXPECT_EQ(cfgetospeed(&device), c.speed);  // it reached the device
    }
    // A pty refuses modem lines and break; the line shrugs that off.
    l->ops->set_mcr(l, 0x03);
    l->ops->set_break(l, true);
    l->ops->set_break(l, false);
    EXPECT_EQ(l->modem_in, line_cts | line_dsr | line_dcd);
}

TEST_F(LinesTest, DeviceIsTakenExclusively) {
    std::string path = make_pty();
    std::string lock = lock_path_for(path);
    std::string reason;
    ASSERT_NE(open_line(path, &reason, 0), nullptr) << reason;
    EXPECT_EQ(read_file(lock), ascii_lock(getpid()));

    // Through the lock file, naming its holder.
    EXPECT_EQ(open_line(path, &reason, 1), nullptr);
    EXPECT_EQ(reason, path + ": port in use by process " + std::to_string(getpid()));

    // Without a lock directory the device itself refuses a second user.
    setenv("TSUBAME_LOCK_DIR", (lock_dir_ + "/missing").c_str(), 1);
    EXPECT_EQ(open_line(path, &reason, 1), nullptr);
    EXPECT_EQ(reason, path + ": port in use");

    // Closing releases everything.
    setenv("TSUBAME_LOCK_DIR", lock_dir_.c_str(), 1);
    close_line(0);
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
    EXPECT_NE(open_line(path, &reason, 1), nullptr) << reason;
}

// The lock directory's temporary files left behind.
int temporaries_in(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int count = 0;
    while (dirent* e = readdir(d))
        if (strncmp(e->d_name, "LTMP.", 5) == 0) ++count;
    closedir(d);
    return count;
}

TEST_F(LinesTest, LockFileOfADeadProcessIsTakenOverALiveOneRefuses) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    // Ended, but not collected yet: what a closed terminal leaves for a while.
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_GT(zombie, 0);
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), nullptr, WEXITED | WNOWAIT), 0);
    int32_t parent = getppid();
    std::string binary_parent(reinterpret_cast<const char*>(&parent), sizeof parent);

    std::string path = make_pty();
    std::string lock = lock_path_for(path);
    std::string in_use = path + ": port in use by process " + std::to_string(parent);
    std::string no_pid = path + ": the lock file " + lock +
                         " holds no process id; remove it if no program uses the port";
    struct lock_case {
        const char* what;
        std::string content;
        std::string answer;  // "opened", or the reason
    };
    const lock_case cases[] = {
        {"dead process", ascii_lock(dead), "opened"},
        {"dead process, unpadded", std::to_string(dead) + "\n", "opened"},
        {"dead process, spaces after", "  " + std::to_string(dead) + "  \n", "opened"},
        {"zombie process", ascii_lock(zombie), "opened"},
        {"empty", "", "opened"},
        {"live process", ascii_lock(parent), in_use},
        {"live process, binary form", binary_parent, in_use},
        // Another program's format: not ours to call stale.
        {"junk", "junk\n", no_pid},
        {"dead process and more text", ascii_lock(dead) + "tty\n", no_pid},
        {"dead process, two lines", ascii_lock(dead) + "\n", no_pid},
        {"a newline alone", "\n", no_pid},
        {"process 0", ascii_lock(0), no_pid},
        {"eleven digits", "12345678901\n", no_pid},
        {"negative binary", std::string("\xff\xff\xff\xff", 4), no_pid},
        {"four letters, no binary process id", "junk", no_pid},
    };
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(lock, c.content);
        std::string reason;
        line* l = open_line(path, &reason);
        if (c.answer == "opened") {
            ASSERT_NE(l, nullptr) << reason;
            EXPECT_EQ(read_file(lock), ascii_lock(getpid()));
            close_line(0);
        } else {
            EXPECT_EQ(l, nullptr);
            EXPECT_EQ(reason, c.answer);
            EXPECT_EQ(read_file(lock), c.content);  // someone else's lock stays
        }
        EXPECT_EQ(temporaries_in(lock_dir_), 0);
        unlink(lock.c_str());
    }
    ASSERT_EQ(waitpid(zombie, nullptr, 0), zombie);
}

// The device's exclusive mode as the kernel holds it.
bool exclusive(int fd) {
    int on = -1;
    return ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
}

// Whether a user other than root can open the device now (root ignores the
// exclusive mode); -1 when the test cannot become one.
int opens_as_other_user(const std::string& path) {
    if (geteuid() != 0) return -1;
    chmod(path.c_str(), 0666);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno == EBUSY ? 1 : 3);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    int code = WEXITSTATUS(status);
    return code == 0 ? 1 : code == 1 ? 0 : -1;
}

TEST_F(LinesTest, ExclusiveModeEndsWithEveryCloseAndAtTheEnd) {
    std::string path = make_pty();
    std::string lock = lock_path_for(path);
    struct end_case {
        const char* what;
        bool program_end;  // else a close
    };
    // The program's end last: the tear-down closes what it leaves.
    for (const end_case& e : {end_case{"close", false}, end_case{"program's end", true}}) {
        SCOPED_TRACE(e.what);
        std::string reason;
        line* l = open_line(path, &reason);
        ASSERT_NE(l, nullptr) << reason;
        EXPECT_TRUE(exclusive(pty_slave_));
        int other = opens_as_other_user(path);
        if (other >= 0) {
            EXPECT_EQ(other, 0) << "another user opened the device while it was ours";
        }
        if (e.program_end)
            posix_lines_at_exit();
        else
            close_line(0);
        EXPECT_FALSE(exclusive(pty_slave_));
        other = opens_as_other_user(path);
        if (other >= 0) {
            EXPECT_EQ(other, 1) << "another user cannot open the device after us";
        }
        EXPECT_NE(access(lock.c_str(), F_OK), 0) << "the lock file stayed";
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the flock stayed";
        close(fd);
        posix_lines_at_exit();  // again, after either: nothing left to do
        EXPECT_FALSE(exclusive(pty_slave_));
    }
}

TEST(LockNameTest, IsThePathBelowDevWithSlashesAsUnderscores) {
    struct name_case {
        const char* device;
        const char* lock;
    };
    const name_case cases[] = {
        {"/dev/ttyUSB0", "LCK..ttyUSB0"}, {"/dev/pts/2", "LCK..pts_2"},
        {"/dev/ttyS0", "LCK..ttyS0"},     {"/dev/serial/by-id/usb-x", "LCK..serial_by-id_usb-x"},
        {"/srv/vcom", "LCK..srv_vcom"},  // outside /dev: the whole path
    };
    for (const name_case& c : cases) EXPECT_EQ(posix_lock_name(c.device), c.lock) << c.device;
}

TEST_F(LinesTest, LockIsNamedForTheDeviceHoweverItsPathIsSpelled) {
    std::string path = make_pty();  // /dev/pts/N
    std::string link = lock_dir_ + "/modem";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    std::string reason;
    ASSERT_NE(open_line(link, &reason), nullptr) << reason;
    std::string lock = lock_dir_ + "/LCK..pts_" + path.substr(path.rfind('/') + 1);
    EXPECT_EQ(read_file(lock), ascii_lock(getpid()));
    close_line(0);
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
}

// Another user's lock files in a sticky lock directory, as a user who may
// neither remove them nor signal their processes.
TEST_F(LinesTest, AnotherUsersLockThatCannotBeJudgedOrRemovedNamesItself) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string path = make_pty();
    std::string lock = lock_path_for(path);
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    ASSERT_EQ(chmod(lock_dir_.c_str(), 01777), 0);
    chmod(path.c_str(), 0666);
    struct user_case {
        const char* what;
        std::string content;
        mode_t mode;
        std::string answer;
    };
    const user_case cases[] = {
        {"stale", ascii_lock(dead), 0644,
         path + ": the stale lock " + lock + " of process " + std::to_string(dead) +
             ", which has ended, cannot be removed: Operation not permitted"},
        {"unreadable", ascii_lock(dead), 0600,
         path + ": the lock file " + lock +
             " cannot be read: Permission denied; it may be another user's"},
        {"a process we may not signal", ascii_lock(1), 0644, path + ": port in use by process 1"},
    };
    for (const user_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(lock, c.content);
        ASSERT_EQ(chmod(lock.c_str(), c.mode), 0);
        int answer[2];
        ASSERT_EQ(pipe(answer), 0);
        pid_t user = fork();
        if (user == 0) {
            close(answer[0]);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            std::string why;
            setenv("TSUBAME_COM1", path.c_str(), 1);
            line* l = host_open_line(0, &why);
            ssize_t ignored = write(answer[1], why.data(), why.size());
            (void)ignored;
            _exit(l == nullptr ? 0 : 1);
        }
        close(answer[1]);
        std::string why = read_peer(answer[0], 4096);
        close(answer[0]);
        int status = 0;
        ASSERT_EQ(waitpid(user, &status, 0), user);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "it opened the port";
        EXPECT_EQ(why, c.answer);
        EXPECT_EQ(read_file(lock), c.content);
        EXPECT_EQ(temporaries_in(lock_dir_), 0);
        unlink(lock.c_str());
    }
}

// Runs fn in a child process and gives the text it returned, or "blocked"
// when the child has not ended within the patience (it is killed then): a
// call that blocks fails the test instead of hanging it.
template <class Fn>
std::string in_child(Fn fn) {
    int answer[2];
    if (pipe(answer) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(answer[0]);
        std::string text = fn();
        ssize_t ignored = write(answer[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(answer[1]);
    std::string text = read_peer(answer[0], 1 << 16);
    close(answer[0]);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        poll(nullptr, 0, 100);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "blocked";
        }
    }
    return WIFEXITED(status) ? text : "the child was killed: " + text;
}

// Whatever sits under the lock's name in a directory that anyone may write
// to, the open neither blocks nor follows a link nor reads more than a
// process id needs: a lock of a live process refuses, so do a directory
// and a file far longer than a lock, each named, and anything else is
// replaced by our lock, an ordinary file.
TEST_F(LinesTest, WhatSitsUnderTheLockNameNeverBlocksTheOpen) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    pid_t live = getppid();
    std::string path = make_pty();
    std::string lock = lock_path_for(path);
    std::string elsewhere = lock_dir_ + "/elsewhere";
    enum class planted { file, huge_file, fifo, link, directory };
    struct planted_case {
        const char* what;
        planted kind;
        std::string content;  // of the file, or the link's target
        std::string answer;   // "opened", or the reason
    };
    const planted_case cases[] = {
        {"lock of an ended process", planted::file, ascii_lock(dead), "opened"},
        {"lock of a live process", planted::file, ascii_lock(live),
         path + ": port in use by process " + std::to_string(live)},
        {"a gigabyte that starts with a dead process's lock", planted::huge_file, ascii_lock(dead),
         path + ": the lock file " + lock +
             " holds no process id; remove it if no program uses the port"},
        {"FIFO", planted::fifo, "", "opened"},
        {"link to a tty", planted::link, path, "opened"},
        {"link to /dev/tty", planted::link, "/dev/tty", "opened"},
        {"link to a live process's lock", planted::link, elsewhere, "opened"},
        {"link to nothing", planted::link, lock_dir_ + "/nothing", "opened"},
        {"directory", planted::directory, "",
         path + ": the lock file " + lock + " is a directory, not a lock file"},
    };
    write_file(elsewhere, ascii_lock(live));
    for (const planted_case& c : cases) {
        SCOPED_TRACE(c.what);
        switch (c.kind) {
            case planted::file:
                write_file(lock, c.content);
                break;
            case planted::huge_file:
                write_file(lock, c.content);
                ASSERT_EQ(truncate(lock.c_str(), off_t{1} << 30), 0);
                break;
            case planted::fifo:
                ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
                break;
            case planted::link:
                ASSERT_EQ(symlink(c.content.c_str(), lock.c_str()), 0);
                break;
            case planted::directory:
                ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
                break;
        }
        std::string answer = in_child([&] {
            setenv("TSUBAME_COM1", path.c_str(), 1);
            std::string reason;
            line* l = host_open_line(0, &reason);
            if (l == nullptr) return reason;
            struct stat st;
            bool ours = lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                        read_file(lock) == ascii_lock(getpid());
            l->ops->close(l);
            return std::string(ours ? "opened" : "opened without a lock of its own");
        });
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(temporaries_in(lock_dir_), 0);
        struct stat st;
        if (c.answer == "opened") {
            EXPECT_NE(lstat(lock.c_str(), &st), 0) << "the lock stayed after the close";
        } else {
            ASSERT_EQ(lstat(lock.c_str(), &st), 0) << "a lock that refused was removed";
            if (c.kind == planted::file) {
                EXPECT_EQ(read_file(lock), c.content);
            }
        }
        if (c.kind == planted::directory)
            rmdir(lock.c_str());
        else
            unlink(lock.c_str());
    }
    // What the links led to is as it was.
    EXPECT_EQ(read_file(elsewhere), ascii_lock(live));
    struct stat st;
    EXPECT_TRUE(stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode));
}

// Another program's doing between our look at a stale lock and our taking
// its place: it removes the stale lock and makes its own. Set to the lock's
// path, the next exchange of names with it does that first. With
// swap_back_fails the exchange after that fails, and with rename_fails so
// does the rename that follows it.
std::string raced_lock;
long raced_pid;
ino_t raced_inode;  // of the lock it made
bool raced_swap_back_fails;
bool raced_rename_fails;
int raced_exchanges;

extern "C" int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
                         unsigned int flags) noexcept {
    using renameat2_fn = int (*)(int, const char*, int, const char*, unsigned int);
    static auto real = reinterpret_cast<renameat2_fn>(dlsym(RTLD_NEXT, "renameat2"));
    if (!raced_lock.empty() && raced_lock == new_path) {
        unlink(raced_lock.c_str());
        write_file(raced_lock, ascii_lock(raced_pid));
        struct stat st;
        raced_inode = stat(raced_lock.c_str(), &st) == 0 ? st.st_ino : 0;
        raced_lock.clear();
    } else if (raced_swap_back_fails && ++raced_exchanges == 1) {
        errno = EIO;
        return -1;
    }
    return real(old_dir, old_path, new_dir, new_path, flags);
}

extern "C" int rename(const char* old_path, const char* new_path) noexcept {
    using rename_fn = int (*)(const char*, const char*);
    static auto real = reinterpret_cast<rename_fn>(dlsym(RTLD_NEXT, "rename"));
    if (raced_rename_fails) {
        errno = EIO;
        return -1;
    }
    return real(old_path, new_path);
}

// Whatever goes wrong in putting it back, the live lock made since is never
// removed, and never taken over.
TEST_F(LinesTest, StaleLockIsReplacedOnlyWhileItIsTheOneLookedAt) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    std::string path = make_pty();
    std::string lock = lock_path_for(path);
    struct race_case {
        const char* what;
        bool swap_back_fails;
        bool rename_fails;
    };
    const race_case cases[] = {
        {"swapped back", false, false},
        {"renamed back when the swap fails", true, false},
        {"left under the temporary name when both fail", true, true},
    };
    for (const race_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(lock, ascii_lock(dead));
        raced_pid = getppid();
        raced_lock = lock;
        raced_swap_back_fails = c.swap_back_fails;
        raced_rename_fails = c.rename_fails;
        raced_exchanges = 0;
        std::string reason;
        EXPECT_EQ(open_line(path, &reason), nullptr);
        raced_swap_back_fails = raced_rename_fails = false;
        EXPECT_TRUE(raced_lock.empty()) << "the stale lock was not replaced by an exchange";
        raced_lock.clear();
        // Where the live lock is now.
        std::string at = lock;
        if (c.rename_fails) {
            DIR* d = opendir(lock_dir_.c_str());
            ASSERT_NE(d, nullptr);
            while (dirent* e = readdir(d))
                if (strncmp(e->d_name, "LTMP.", 5) == 0) at = lock_dir_ + "/" + e->d_name;
            closedir(d);
            ASSERT_NE(at, lock) << "the live lock made since was removed";
            EXPECT_EQ(reason, path + ": the lock file " + lock +
                                  ", made by another program while a stale one was replaced, "
                                  "cannot be put back and is now " +
                                  at + ": Input/output error");
            EXPECT_NE(access(lock.c_str(), F_OK), 0) << "our lock stayed under its name";
        } else {
            EXPECT_EQ(reason, path + ": port in use by process " + std::to_string(raced_pid));
            EXPECT_EQ(temporaries_in(lock_dir_), 0);
        }
        struct stat st;
        ASSERT_EQ(stat(at.c_str(), &st), 0) << "the live lock made since was removed";
        EXPECT_EQ(st.st_ino, raced_inode) << "the live lock made since was replaced";
        EXPECT_EQ(read_file(at), ascii_lock(raced_pid));
        unlink(at.c_str());
        unlink(lock.c_str());
    }
}

// ---- a device that goes away and comes back --------------------------------

// A pty pair of socat's whose ends have link names in a directory: ttyV0 for
// the line, ttyV1 for the test. Stopping it is a USB adapter unplugged (the
// ends and their links go); starting it again under the same names is the
// adapter plugged in again, on another pty perhaps.
class socat_pair {
   public:
    explicit socat_pair(const std::string& dir) : dir_(dir) {}
    ~socat_pair() { stop(); }

    std::string path(int end) const { return dir_ + "/ttyV" + std::to_string(end); }

    // True once both links are there; false when socat could not be run.
    bool start() {
        std::string ends[2];
        for (int end = 0; end < 2; ++end) ends[end] = "pty,raw,echo=0,link=" + path(end);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execlp("socat", "socat", ends[0].c_str(), ends[1].c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        uint64_t give_up = host_now_ms() + patience_ms;
        while (host_now_ms() < give_up) {
            if (access(path(0).c_str(), F_OK) == 0 && access(path(1).c_str(), F_OK) == 0)
                return true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            poll(nullptr, 0, 10);
        }
        return false;
    }

    // A socat that does not end on SIGTERM within the patience is killed:
    // the test must not wait for it for ever.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        uint64_t give_up = host_now_ms() + patience_ms;
        while (waitpid(pid_, nullptr, WNOHANG) == 0 && host_now_ms() < give_up)
            poll(nullptr, 0, 10);
        if (kill(pid_, 0) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

   private:
    std::string dir_;
    pid_t pid_ = -1;
};

std::string real_path(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string resolved = real ? real : path;
    free(real);
    return resolved;
}

TEST_F(LinesTest, DeviceThatGoesAwayIsLookedForEverySecondAndTakenAgainAsItWas) {
    socat_pair pair(lock_dir_);
    ASSERT_TRUE(pair.start()) << "socat could not be run (the Debian package socat has it; "
                                 "tools/check installs it)";
    std::string reason;
    line* l = open_line(pair.path(0), &reason);
    ASSERT_NE(l, nullptr) << reason;
    l->ops->set_params(l, 19200, 0x1A);  // 7 bits, even parity
    int peer = open(pair.path(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(write(peer, "one", 3), 3);
    EXPECT_EQ(receive(l, 3), "one");
    std::string first_lock = lock_path_for(real_path(pair.path(0)));
    EXPECT_EQ(read_file(first_lock), ascii_lock(getpid()));

    // Unplugged: a hung-up line that has given the device up.
    pair.stop();
    close(peer);
    ASSERT_TRUE(pump_until(l, [&] { return l->lost; }));
    uint64_t lost_at = host_now_ms();
    EXPECT_TRUE(l->seeks);
    EXPECT_EQ(l->losses, 1u);
    EXPECT_EQ(l->wait_fd, -1);
    EXPECT_EQ(l->modem_in, line_cts);
    EXPECT_NE(access(first_lock.c_str(), F_OK), 0) << "the lock file stayed";
    send_bytes(l, "to nobody");
    l->ops->pump(l);
    EXPECT_EQ(l->out_len, 0u);

    // Looked for once a second, not more often.
    uint64_t first_look = l->wake_ms;
    EXPECT_GT(first_look, lost_at + 900);
    EXPECT_LE(first_look, lost_at + 1000);
    ASSERT_TRUE(pump_until(l, [&] { return host_now_ms() >= first_look; }));
    l->ops->pump(l);
    EXPECT_TRUE(l->lost);
    EXPECT_GE(l->wake_ms, first_look + 1000);

    // Plugged in again: found at the next look and taken as before.
    uint64_t next_look = l->wake_ms;
    ASSERT_TRUE(pair.start());
    ASSERT_TRUE(pump_until(l, [&] { return !l->lost; }));
    EXPECT_GE(host_now_ms(), next_look);
    EXPECT_EQ(l->wake_ms, 0u);
    ASSERT_GE(l->wait_fd, 0);
    EXPECT_EQ(l->modem_in, line_cts | line_dsr | line_dcd);
    EXPECT_EQ(read_file(lock_path_for(real_path(pair.path(0)))), ascii_lock(getpid()));
    EXPECT_TRUE(exclusive(l->wait_fd));
    int other = open(pair.path(0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the flock was not taken again";
    close(other);
    const termios& t = requested_termios;  // the pty forces CS8: what was asked
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD), static_cast<tcflag_t>(CS7 | PARENB));
    EXPECT_FALSE(t.c_cflag & (CRTSCTS | HUPCL));
    termios device;
    ASSERT_EQ(tcgetattr(l->wait_fd, &device), 0);
    EXPECT_EQ(cfgetospeed(&device), B19200);

    peer = open(pair.path(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(write(peer, "two", 3), 3);
    EXPECT_EQ(receive(l, 3), "two");
    send_bytes(l, "back");
    ASSERT_TRUE(pump_until(l, [&] { return l->out_len == 0; }));
    EXPECT_EQ(read_peer(peer, 4), "back");
    close(peer);
}

// The program's own terminal is never its line: not as /dev/tty, not under
// its own name or a link to it, at the start or when a device that went
// away is looked for again; nor is a pty's master side. The checks run in a child with a pty as its
// controlling terminal, standard input and output, as the user's terminal is TSUBAME's.
TEST_F(LinesTest, TheProgramsOwnTerminalIsNeverItsLine) {
    std::string answer = in_child([this] {
        std::string problems;
        auto problem = [&](const std::string& what) { problems += what + "\n"; };
        setsid();
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return std::string("pty");
        std::string own = ptsname(master);
        int tty = open(own.c_str(), O_RDWR);  // a session's first terminal: its own
        if (tty < 0) return std::string("no terminal");
        dup2(tty, STDIN_FILENO);
        dup2(tty, STDOUT_FILENO);
        termios before;
        tcgetattr(STDIN_FILENO, &before);
        std::string link = lock_dir_ + "/modem";
        auto point_link = [&](const std::string& target) {
            unlink(link.c_str());
            if (symlink(target.c_str(), link.c_str()) != 0) problem("no link to " + target);
        };
        const std::string own_terminal = ": this is TSUBAME's own terminal";
        struct refused_case {
            std::string target;  // where the link leads
            std::string why;
        };
        const refused_case refused[] = {
            {"/dev/tty", own_terminal},
            {own, own_terminal},
            {"/dev/ptmx", ": this is a pty master, not a line"},
        };

        // At the start, by name and through a link.
        for (const refused_case& c : refused) {
            for (const std::string& given : {c.target, link}) {
                point_link(c.target);
                setenv("TSUBAME_COM1", given.c_str(), 1);
                std::string reason;
                line* l = host_open_line(0, &reason);
                if (l) {
                    problem(given + " (" + c.target + ") was taken at the start");
                    l->ops->close(l);
                } else if (reason != given + c.why) {
                    problem(given + ": " + reason);
                }
            }
        }

        // When a device that went away is looked for again.
        int first = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(first);
        unlockpt(first);
        point_link(ptsname(first));
        setenv("TSUBAME_COM1", link.c_str(), 1);
        std::string reason;
        line* l = host_open_line(0, &reason);
        if (l == nullptr) return "the line did not open: " + reason;
        close(first);  // unplugged
        if (!pump_until(l, [&] { return l->lost; })) problem("the line was not lost");
        refused_case found_again[] = {
            refused[0], refused[1], refused[2], {"/dev/null", "no terminal"}};
        for (const refused_case& c : found_again) {
            point_link(c.target);
            l->wake_ms = 0;  // its look is due
            l->ops->pump(l);
            if (!l->lost || l->wait_fd >= 0) {
                problem(c.target + " was taken when the device was looked for");
                break;
            }
        }
        int second = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(second);
        unlockpt(second);
        point_link(ptsname(second));  // another pty: the line's kind of device
        l->wake_ms = 0;
        l->ops->pump(l);
        if (l->lost) problem("the pty that came back was not taken");
        l->ops->close(l);
        close(second);

        termios after;
        tcgetattr(STDIN_FILENO, &after);
        if (!same_modes(before, after)) problem("the terminal's modes changed");
        return problems;
    });
    EXPECT_EQ(answer, "");
    EXPECT_EQ(temporaries_in(lock_dir_), 0);
}

// ---- exec:COMMAND ---------------------------------------------------------

TEST_F(LinesTest, ExecCommandIsTheFarEnd) {
    std::string reason;
    line* l = open_line("exec:cat", &reason);
    ASSERT_NE(l, nullptr) << reason;
    EXPECT_FALSE(l->modem_wired);
    EXPECT_EQ(l->modem_in, line_cts | line_dsr | line_dcd);

    // Raw on both sides: every byte comes back as it went.
    std::string bytes = all_byte_values();
    send_bytes(l, bytes);
    EXPECT_EQ(receive(l, bytes.size()), bytes);

    close_line(0);
    EXPECT_TRUE(no_children_left());
}

TEST_F(LinesTest, ExecCarrierDropsWhenTheCommandEnds) {
    std::string reason;
    line* l = open_line("exec:printf 'bye'", &reason);
    ASSERT_NE(l, nullptr) << reason;
    std::string got;
    ASSERT_TRUE(pump_until(l, [&] {
        got += take_bytes(l);
        return l->wait_fd < 0;
    }));
    EXPECT_EQ(got + take_bytes(l), "bye");  // what it said before going still arrives
    EXPECT_EQ(l->modem_in, line_cts);

    // Bytes sent to nobody go, so the transmitter does not stall.
    send_bytes(l, "hello");
    l->ops->pump(l);
    EXPECT_EQ(l->out_len, 0u);

    ASSERT_TRUE(pump_until(l, [] { return no_children_left(); }));  // reaped while open
    close_line(0);
}

// A command's end is learnt from SIGCHLD: while it runs no pump asks
// waitpid, and once it has ended it is reaped, no zombie left, with one
// look per signal rather than one per pump.
TEST_F(LinesTest, ExecCommandIsReapedWhenItEndsNotAtEveryPump) {
    std::string reason;
    line* l = open_line("exec:read x; printf bye", &reason);
    ASSERT_NE(l, nullptr) << reason;
    uint64_t before = posix_lines_calls().reaps;
    for (int pass = 0; pass < 50; ++pass) l->ops->pump(l);
    EXPECT_EQ(posix_lines_calls().reaps, before) << "a waitpid for a command still running";

    send_bytes(l, "go\n");
    std::string got;
    ASSERT_TRUE(pump_until(l, [&] {
        got += take_bytes(l);
        return l->wait_fd < 0 && no_children_left();
    }));
    EXPECT_EQ(got + take_bytes(l), "bye");
    EXPECT_EQ(l->modem_in, line_cts);
    uint64_t reaped = posix_lines_calls().reaps;
    EXPECT_GE(reaped, before + 1);
    EXPECT_LE(reaped, before + 2);
    for (int pass = 0; pass < 50; ++pass) l->ops->pump(l);
    EXPECT_EQ(posix_lines_calls().reaps, reaped);
    close_line(0);
}

TEST_F(LinesTest, ExecCloseHangsUpACommandThatIgnoresIt) {
    std::string reason;
    line* l = open_line("exec:trap '' HUP; echo ready; exec sleep 30", &reason);
    ASSERT_NE(l, nullptr) << reason;
    ASSERT_EQ(receive(l, 6), "ready\n");  // no output processing: \n stays \n
    uint64_t start = host_now_ms();
    close_line(0);
    EXPECT_LT(host_now_ms() - start, patience_ms);
    EXPECT_TRUE(no_children_left());
}

TEST_F(LinesTest, ExecCommandSeesTheDescribedTerminal) {
    struct described_case {
        const char* name;
        const char* type;
        int cols, rows;
        std::string seen;  // stty size, then $TERM
    };
    // A dumb terminal's command is on a raw pty; any other terminal carries
    // out LF as a line feed only, and its command's NL goes out as CR LF.
    const described_case cases[] = {
        {"VT100 in 80x24", "VT100", 80, 24, "24 80\r\nvt100\r\n"},
        {"ANSI in 100x30", "ANSI", 100, 30, "30 100\r\nansi\r\n"},
        {"nothing described: dumb, 80 by the screen's rows less one", nullptr, 0, 0,
         "24 80\ndumb\n"},
    };
    // The user's own terminal must not show through.
    setenv("TERM", "xterm-256color", 1);
    for (const described_case& c : cases) {
        SCOPED_TRACE(c.name);
        bios_com_set_terminal(c.type, c.cols, c.rows);
        std::string reason;
        line* l = open_line("exec:stty size; echo $TERM", &reason);
        ASSERT_NE(l, nullptr) << reason;
        std::string got;
        ASSERT_TRUE(pump_until(l, [&] {
            got += take_bytes(l);
            return l->wait_fd < 0;
        }));
        EXPECT_EQ(got + take_bytes(l), c.seen);
        close_line(0);
    }
    bios_com_set_terminal(nullptr, 0, 0);
    EXPECT_TRUE(no_children_left());
}

// A size described while the command runs reaches its pty: the command
// gets SIGWINCH and reads the new size, as under a resized terminal.
TEST_F(LinesTest, ExecCommandsPtyFollowsANewSize) {
    bios_com_set_terminal("VT100", 80, 24);
    std::string reason;
    line* l = open_line(
        "exec:trap 'stty size; exit' WINCH; stty size; while :; do sleep 0.02; done", &reason);
    ASSERT_NE(l, nullptr) << reason;
    std::string got;
    ASSERT_TRUE(pump_until(l, [&] {
        got += take_bytes(l);
        return got.find("24 80\r\n") != std::string::npos;
    })) << got;
    bios_com_set_terminal("VT100", 100, 39);
    ASSERT_TRUE(pump_until(l, [&] {
        got += take_bytes(l);
        return l->wait_fd < 0;
    }));
    EXPECT_EQ(got + take_bytes(l), "24 80\r\n39 100\r\n");
    close_line(0);
    bios_com_set_terminal(nullptr, 0, 0);
}

// Beside a VT100 the pty is a login's: Enter's CR ends a line, which is
// echoed, as on a board's console.
TEST_F(LinesTest, ExecCommandOfAVt100GetsALoginsModes) {
    bios_com_set_terminal("VT100", 80, 24);
    std::string reason;
    line* l = open_line("exec:read x; echo \"[$x]\"", &reason);
    ASSERT_NE(l, nullptr) << reason;
    send_bytes(l, "ab\r");
    std::string got;
    ASSERT_TRUE(pump_until(l, [&] {
        got += take_bytes(l);
        return l->wait_fd < 0;
    }));
    EXPECT_EQ(got + take_bytes(l), "ab\r\n[ab]\r\n");
    close_line(0);
    bios_com_set_terminal(nullptr, 0, 0);
}

// ---- tcp:HOST:PORT --------------------------------------------------------

// A socket on 127.0.0.1; with listening, connections queue on it.
int local_socket(bool listening, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listening && listen(fd, 1) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    *port = ntohs(addr.sin_port);
    return fd;
}

TEST_F(LinesTest, TcpConnectionCarriesBytesAndDropsCarrierAtTheEnd) {
    uint16_t port = 0;
    int listener = local_socket(true, &port);
    ASSERT_GE(listener, 0);
    std::string reason;
    std::string given = "tcp:127.0.0.1:" + std::to_string(port);
    line* l = open_line(given, &reason);
    ASSERT_NE(l, nullptr) << reason;
    EXPECT_EQ(l->name, given);
    EXPECT_EQ(l->modem_in, line_cts | line_dsr | line_dcd);
    int peer = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(peer, 0);

    std::string bytes = all_byte_values();
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), 256);
    EXPECT_EQ(receive(l, 256), bytes);
    send_bytes(l, bytes);
    ASSERT_TRUE(pump_until(l, [&] { return l->out_len == 0; }));
    EXPECT_EQ(read_peer(peer, 256), bytes);

    close(peer);
    ASSERT_TRUE(pump_until(l, [&] { return l->wait_fd < 0; }));
    EXPECT_EQ(l->modem_in, line_cts);
    send_bytes(l, "late");  // no SIGPIPE, and the bytes go
    l->ops->pump(l);
    EXPECT_EQ(l->out_len, 0u);
}

// ---- failures -------------------------------------------------------------

TEST_F(LinesTest, LinesThatCannotOpenSayWhy) {
    uint16_t closed_port = 0;
    int unused = local_socket(false, &closed_port);  // bound, not listening: refused
    ASSERT_GE(unused, 0);
    std::string refused = "tcp:127.0.0.1:" + std::to_string(closed_port);
    std::string plain_file = lock_dir_ + "/not-a-tty";
    write_file(plain_file, "x");

    struct failure_case {
        std::string given;
        std::string reason;
    };
    const failure_case cases[] = {
        {"/nonexistent/ttyS9", "/nonexistent/ttyS9: No such file or directory"},
        {plain_file, plain_file + ": Inappropriate ioctl for device"},
        {refused, refused + ": Connection refused"},
        {"tcp:localhost", "tcp:localhost: Invalid argument"},
        {"tcp::23", "tcp::23: Invalid argument"},
        {"tcp:[::1]23", "tcp:[::1]23: Invalid argument"},
        {"exec:", "exec:: Invalid argument"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.given);
        std::string reason;
        EXPECT_EQ(open_line(c.given, &reason, 2), nullptr);
        EXPECT_EQ(reason, c.reason);
    }
    close(unused);
    // A device that failed leaves no lock behind.
    EXPECT_NE(access(lock_path_for(plain_file).c_str(), F_OK), 0);
}

TEST_F(LinesTest, EachPortReadsItsOwnVariableAndDefaultsToTtyS) {
    std::string reason;
    setenv("TSUBAME_COM2", "/nonexistent/second", 1);
    EXPECT_EQ(host_open_line(1, &reason), nullptr);
    EXPECT_EQ(reason, "/nonexistent/second: No such file or directory");

    struct stat st;
    if (stat("/dev/ttyS3", &st) == 0) GTEST_SKIP() << "/dev/ttyS3 exists; not touching it";
    unsetenv("TSUBAME_COM4");
    EXPECT_EQ(host_open_line(3, &reason), nullptr);
    EXPECT_EQ(reason, "/dev/ttyS3: No such file or directory");
}

// ---- the machine's loop and power switch ---------------------------------

TEST_F(LinesTest, HaltWakesForTheLineButNotWhileItsBufferIsFull) {
    // Key input from a quiet pipe, whatever the test's standard input is.
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    int saved_stdin = dup(STDIN_FILENO);
    dup2(keys[0], STDIN_FILENO);

    setenv("TSUBAME_COM1", "exec:cat", 1);
    machine_reset(80, 25);
    ASSERT_EQ(bios_data_word(bda_com_base), 0x3F8) << bios_com_failure(0);
    line* l = machine_line(0);
    ASSERT_NE(l, nullptr);

    // Output to send and then its echo each end the wait long before the deadline.
    uint64_t start = host_now_ms();
    send_bytes(l, "ping");
    while (l->in_count < 4 && host_now_ms() - start < patience_ms) host_wait(start + patience_ms);
    EXPECT_LT(host_now_ms() - start, patience_ms / 2);
    EXPECT_EQ(l->out_len, 0u);
    EXPECT_EQ(take_bytes(l), "ping");

    // With the buffer full, the echo waiting in the kernel must not end it.
    std::string fill(line_in_capacity, 'x');
    line_in_put(l, reinterpret_cast<const uint8_t*>(fill.data()), fill.size());
    send_bytes(l, "more");
    host_wait(host_now_ms() + patience_ms);  // sends it
    EXPECT_EQ(l->out_len, 0u);
    pollfd pfd{l->wait_fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, static_cast<int>(patience_ms)), 1);  // the echo is there
    start = host_now_ms();
    host_wait(start + 200);
    EXPECT_GE(host_now_ms() - start, 200u);
    EXPECT_EQ(l->in_count, line_in_capacity);

    machine_reset(80, 25);  // closes the line
    EXPECT_EQ(machine_line(0), nullptr);
    EXPECT_TRUE(no_children_left());
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    close(keys[0]);
    close(keys[1]);
}

// A read that comes back short means the kernel has no more: the line is
// not read again until a poll finds bytes, and a read that fills what the
// buffer had room for is followed by another once there is room.
TEST_F(LinesTest, ShortReadIsNotFollowedByAnotherReadUntilAPollFindsBytes) {
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    int saved_stdin = dup(STDIN_FILENO);
    dup2(keys[0], STDIN_FILENO);
    std::string path = make_pty();
    setenv("TSUBAME_COM1", path.c_str(), 1);
    machine_reset(80, 25);
    ASSERT_EQ(bios_data_word(bda_com_base), 0x3F8) << bios_com_failure(0);
    line* l = machine_line(0);
    ASSERT_NE(l, nullptr);
    auto reads = [] { return posix_lines_calls().reads; };
    // The test's own descriptor of the slave sees what waits for the line.
    auto wait_in_kernel = [this] {
        pollfd pfd{pty_slave_, POLLIN, 0};
        return poll(&pfd, 1, static_cast<int>(patience_ms)) == 1;
    };

    host_poll();  // the line's first read finds nothing and leaves it drained
    uint64_t before = reads();
    for (int pass = 0; pass < 20; ++pass) host_poll();
    EXPECT_EQ(reads(), before) << "a drained line was read without a poll finding bytes";

    ASSERT_EQ(write(pty_master_, "abc", 3), 3);
    ASSERT_TRUE(wait_in_kernel());
    uint64_t start = host_now_ms();
    host_wait(start + patience_ms);
    EXPECT_LT(host_now_ms() - start, patience_ms / 2);
    EXPECT_EQ(take_bytes(l), "abc");
    EXPECT_EQ(reads(), before + 1) << "the short read was followed by another";
    for (int pass = 0; pass < 20; ++pass) host_poll();
    EXPECT_EQ(reads(), before + 1);
    // Bytes to send go out without a read on the way.
    send_bytes(l, "out");
    for (int pass = 0; pass < 3 && l->out_len > 0; ++pass) host_poll();
    EXPECT_EQ(l->out_len, 0u);
    EXPECT_EQ(read_peer(pty_master_, 3), "out");
    EXPECT_EQ(reads(), before + 1);

    // Bytes come while the program is busy: the non-blocking pass's poll
    // finds them, and one read takes them.
    ASSERT_EQ(write(pty_master_, "defg", 4), 4);
    ASSERT_TRUE(wait_in_kernel());
    host_poll();
    host_poll();  // at most one of the two is skipped as served by the wait
    EXPECT_EQ(take_bytes(l), "defg");
    EXPECT_EQ(reads(), before + 2);

    // Room for 10: the full read leaves the rest to the next pass, which
    // reads without waiting for a poll; nothing is lost or reordered.
    std::string fill(line_in_capacity - 10, 'x');
    line_in_put(l, reinterpret_cast<const uint8_t*>(fill.data()), fill.size());
    std::string more = "0123456789ABCDEFGHIJ";
    ASSERT_EQ(write(pty_master_, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ASSERT_TRUE(wait_in_kernel());
    host_wait(host_now_ms() + patience_ms);
    host_poll();
    EXPECT_EQ(l->in_count, line_in_capacity);
    EXPECT_EQ(take_bytes(l), fill + more.substr(0, 10));
    uint64_t full = reads();
    host_poll();
    host_poll();
    EXPECT_EQ(take_bytes(l), more.substr(10));
    EXPECT_EQ(reads(), full + 1);

    machine_reset(80, 25);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    close(keys[0]);
    close(keys[1]);
}

TEST_F(LinesTest, HaltWakesForALostDeviceOnlyToLookForItOnceASecond) {
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    int saved_stdin = dup(STDIN_FILENO);
    dup2(keys[0], STDIN_FILENO);
    socat_pair pair(lock_dir_);
    ASSERT_TRUE(pair.start()) << "socat could not be run";
    setenv("TSUBAME_COM1", pair.path(0).c_str(), 1);
    machine_reset(80, 25);
    ASSERT_EQ(bios_data_word(bda_com_base), 0x3F8) << bios_com_failure(0);
    line* l = machine_line(0);
    ASSERT_NE(l, nullptr);

    // While the device is there, a quiet halt sleeps to its deadline.
    uint64_t start = host_now_ms();
    host_wait(start + 300);
    EXPECT_GE(host_now_ms() - start, 300u);

    // Its going ends the halt at once.
    pair.stop();
    start = host_now_ms();
    host_wait(start + patience_ms);
    EXPECT_TRUE(l->lost);
    EXPECT_LT(host_now_ms() - start, patience_ms / 2);

    // Lost, the halt ends for each look, a second apart.
    for (int look = 0; look < 2; ++look) {
        uint64_t due = l->wake_ms;
        start = host_now_ms();
        host_wait(start + 10 * patience_ms);
        EXPECT_GE(host_now_ms(), due);
        EXPECT_LT(host_now_ms() - start, 1500u);
        EXPECT_GE(l->wake_ms, due + 1000);
    }

    machine_reset(80, 25);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    close(keys[0]);
    close(keys[1]);
}

// ---- signals that end the program ----------------------------------------

enum class ending {
    signal,
    signal_while_writing,  // to a terminal that takes nothing: only the last resort can end it
    hang_up,
    hang_up_while_writing,
    hang_up_with_hup_ignored,
    hang_up_signal_late,  // its SIGHUP arrives after the program saw its input end
};

struct ending_case {
    const char* what;
    ending how;
    int sig;  // sent, or what the status tells
};

// The program as a child runs it: the pty `terminal` as its controlling
// terminal, `com1` open, a log with its bytes still in the buffer, the
// screen shown; then it halts until something ends it. With flood it
// redraws the whole screen without pause, so that its writes to a terminal
// that nobody reads block.
void let_the_late_hang_up_signal_in() {
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &hup, nullptr);
}

[[noreturn]] void run_program(const std::string& terminal, const std::string& com1,
                              const std::string& log, const ending_case& c) {
    setsid();
    int tty = open(terminal.c_str(), O_RDWR);  // the first terminal of a session: its own
    if (tty < 0) _exit(10);
    dup2(tty, STDIN_FILENO);
    dup2(tty, STDOUT_FILENO);
    if (tty > STDERR_FILENO) close(tty);
    setenv("TERM", "xterm-256color", 1);
    setenv("TSUBAME_COM1", com1.c_str(), 1);
    if (c.how == ending::hang_up_with_hup_ignored) signal(SIGHUP, SIG_IGN);
    if (c.how == ending::hang_up_signal_late) {
        // Held until the exit has begun: it lands in the middle of it.
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        sigprocmask(SIG_BLOCK, &hup, nullptr);
    }
    pc_power_on();
    if (bios_data_word(bda_com_base) == 0) _exit(11);
    dos_file* f = dos_open(log.c_str(), "wb");
    if (f == nullptr || dos_write(f, "logged", 6) != 6) _exit(12);
    // Run first of the handlers at exit, before the files are written out.
    if (c.how == ending::hang_up_signal_late) atexit(let_the_late_hang_up_signal_in);
    const uint8_t title[] = "TSUBAME";
    bios_write_string(0x07, screen_pos{0, 0}, 7, title, true);
    for (uint8_t round = 0;; ++round) {
        if (c.how != ending::hang_up_while_writing && c.how != ending::signal_while_writing) {
            cpu_halt();
            continue;
        }
        uint8_t row_text[80];
        memset(row_text, 'A' + round % 26, sizeof row_text);
        for (uint8_t row = 0; row < 25; ++row)
            bios_write_string(static_cast<uint8_t>(round & 0x7F), screen_pos{0, row}, 80, row_text,
                              false);
        host_poll();
    }
}

// What the terminal's other end received, read until `needle` came.
bool terminal_shows(int master, std::string* seen, const std::string& needle) {
    uint64_t give_up = host_now_ms() + patience_ms;
    while (seen->find(needle) == std::string::npos) {
        if (host_now_ms() > give_up) return false;
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;
        seen->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Until the output waiting at the master stops growing: the child's writes block.
bool writer_blocked(int master) {
    int last = -1;
    int steady = 0;
    uint64_t give_up = host_now_ms() + patience_ms;
    while (steady < 5 && host_now_ms() < give_up) {
        int waiting = 0;
        ioctl(master, FIONREAD, &waiting);
        steady = waiting > 0 && waiting == last ? steady + 1 : 0;
        last = waiting;
        poll(nullptr, 0, 20);
    }
    return steady >= 5;
}

const ending_case ending_cases[] = {
    {"SIGHUP", ending::signal, SIGHUP},
    {"SIGINT", ending::signal, SIGINT},
    {"SIGQUIT", ending::signal, SIGQUIT},
    {"SIGTERM", ending::signal, SIGTERM},
    {"the terminal hangs up", ending::hang_up, SIGHUP},
    {"it hangs up while the program is blocked writing to it", ending::hang_up_while_writing,
     SIGHUP},
    {"it hangs up with SIGHUP ignored: its input ends", ending::hang_up_with_hup_ignored, SIGHUP},
    {"its SIGHUP comes after the program saw its input end", ending::hang_up_signal_late, SIGHUP},
    {"SIGTERM while the terminal takes nothing", ending::signal_while_writing, SIGTERM},
};

// The program's process is this binary started afresh: a process forked
// from the test runner would carry what earlier tests left in the
// platform's state (a standard input once found to be no terminal, the
// handlers at exit registered already) and end otherwise. Started with
// ending_child_var set, the binary runs the program before any test.
constexpr char ending_child_var[] = "TSUBAME_TEST_ENDING_CHILD";

[[noreturn]] void start_program(const std::string& terminal, const std::string& com1,
                                const std::string& log, long index, int test_master) {
    close(test_master);  // the test's end alone: closing it hangs the terminal up
    const std::string what = terminal + "\n" + com1 + "\n" + log + "\n" + std::to_string(index);
    setenv(ending_child_var, what.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);  // for the test runner's own words
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execl("/proc/self/exe", "posix_tests", "--gtest_filter=LockNameTest.*",
          static_cast<char*>(nullptr));
    _exit(13);
}

class ending_child : public ::testing::Environment {
   public:
    void SetUp() override {
        const char* what = getenv(ending_child_var);
        if (what == nullptr) return;
        std::string parts[4];
        std::string rest = what;
        for (std::string& part : parts) {
            size_t end = rest.find('\n');
            part = rest.substr(0, end);
            rest = end == std::string::npos ? "" : rest.substr(end + 1);
        }
        unsetenv(ending_child_var);
        run_program(parts[0], parts[1], parts[2], ending_cases[std::stol(parts[3])]);
    }
};

::testing::Environment* const ending_child_environment =
    ::testing::AddGlobalTestEnvironment(new ending_child);

TEST_F(LinesTest, EndingSignalsGiveEverythingBackAndExitWith128PlusTheSignal) {
    std::string com1 = make_pty();
    std::string lock = lock_path_for(com1);
    std::string log = lock_dir_ + "/LOG.TXT";
    for (const ending_case& c : ending_cases) {
        SCOPED_TRACE(c.what);
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string terminal = ptsname(master);
        int watch = open(terminal.c_str(), O_RDWR | O_NOCTTY);  // the test's view of its modes
        ASSERT_GE(watch, 0);
        winsize ws{25, 80, 0, 0};
        ioctl(watch, TIOCSWINSZ, &ws);
        termios before;
        ASSERT_EQ(tcgetattr(watch, &before), 0);
        unlink(log.c_str());

        pid_t pid = fork();
        if (pid == 0) start_program(terminal, com1, log, &c - ending_cases, master);
        ASSERT_GT(pid, 0);
        std::string seen;
        EXPECT_TRUE(terminal_shows(master, &seen, "\x1b[?1049h")) << "the screen never came up";
        EXPECT_EQ(read_file(lock), ascii_lock(pid));
        EXPECT_TRUE(exclusive(pty_slave_));
        bool writing =
            c.how == ending::hang_up_while_writing || c.how == ending::signal_while_writing;
        if (writing) {
            EXPECT_TRUE(writer_blocked(master));
        }
        bool orderly = c.how != ending::signal_while_writing;

        uint64_t start = host_now_ms();
        if (c.how == ending::signal || c.how == ending::signal_while_writing) {
            kill(pid, c.sig);
        } else {
            close(master);
            master = -1;
        }
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && host_now_ms() - start < patience_ms)
            poll(nullptr, 0, 5);
        uint64_t took = host_now_ms() - start;
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "it did not end";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.sig)
            << "status " << std::hex << status;
        EXPECT_NE(access(lock.c_str(), F_OK), 0) << "the lock file stayed";
        EXPECT_FALSE(exclusive(pty_slave_));
        if (!orderly) {
            // The last resort, after its grace: the line and the keyboard's
            // modes are given back all the same.
            termios after;
            ASSERT_EQ(tcgetattr(watch, &after), 0);
            EXPECT_TRUE(same_modes(before, after)) << "the terminal was left in another mode";
            close(master);
            close(watch);
            continue;
        }
        EXPECT_LT(took, 1000u) << "the orderly exit took " << took << " ms";
        EXPECT_EQ(read_file(log), "logged");
        if (master >= 0) {
            // The alternate screen ended, the keyboard as the user had it.
            EXPECT_TRUE(terminal_shows(master, &seen, "\x1b[?1049l"));
            termios after;
            ASSERT_EQ(tcgetattr(watch, &after), 0);
            EXPECT_TRUE(same_modes(before, after)) << "the terminal was left in another mode";
            close(master);
        }
        close(watch);
    }
}

// Runs pc_power_on with standard output on a terminal of cols x rows (or, with
// cols 0, not on a terminal); exits 0 when the BIOS data area got the size
// expected (at most 255 x 255, as positions are bytes).
[[noreturn]] void power_on_with_terminal(int cols, int rows) {
    int out = open("/dev/null", O_WRONLY);
    if (cols > 0) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        out = open(ptsname(master), O_RDWR | O_NOCTTY);
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ioctl(out, TIOCSWINSZ, &ws);
    }
    dup2(out, STDOUT_FILENO);
    pc_power_on();
    int want_cols = cols == 0 ? 80 : cols > 255 ? 255 : cols;
    int want_rows = cols == 0 ? 25 : rows > 255 ? 255 : rows;
    bool ok = bios_data_word(bda_screen_cols) == want_cols &&
              bios_data_byte(bda_last_row) == want_rows - 1;
    std::_Exit(ok ? 0 : 2);
}

TEST(PowerOnTest, TakesTheTerminalsSizeAndRefusesASmallOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(power_on_with_terminal(0, 0), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(power_on_with_terminal(100, 40), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(power_on_with_terminal(80, 16), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(power_on_with_terminal(300, 400), testing::ExitedWithCode(0), "");  // bytes
    EXPECT_EXIT(power_on_with_terminal(79, 30), testing::ExitedWithCode(1),
                "^tsubame: the terminal is 79x30; TSUBAME needs at least 80 columns and 16 "
                "rows\n$");
    EXPECT_EXIT(power_on_with_terminal(80, 15), testing::ExitedWithCode(1),
                "the terminal is 80x15;");
}

}  // namespace
