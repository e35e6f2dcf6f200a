// The lines of the POSIX machine over real ptys, child processes and sockets,
// opened through host_open_line as the machine opens them.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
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

#include "platform/common/machine.h"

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
        return lock_dir_ + "/LCK.." + device.substr(device.rfind('/') + 1);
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

TEST_F(LinesTest, LockFileOfADeadProcessIsTakenOverALiveOneRefuses) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    int32_t parent = getppid();
    std::string binary_parent(reinterpret_cast<const char*>(&parent), sizeof parent);

    struct lock_case {
        const char* what;
        std::string content;
        bool opens;
    };
    const lock_case cases[] = {
        {"dead process", ascii_lock(dead), true},
        {"unreadable", "junk\n", true},
        {"empty", "", true},
        {"live process", ascii_lock(parent), false},
        {"live process, binary form", binary_parent, false},
    };
    std::string path = make_pty();
    std::string lock = lock_path_for(path);
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(lock, c.content);
        std::string reason;
        line* l = open_line(path, &reason);
        if (c.opens) {
            ASSERT_NE(l, nullptr) << reason;
            EXPECT_EQ(read_file(lock), ascii_lock(getpid()));
            close_line(0);
        } else {
            EXPECT_EQ(l, nullptr);
            EXPECT_EQ(reason, path + ": port in use by process " + std::to_string(parent));
            EXPECT_EQ(read_file(lock), c.content);  // someone else's lock stays
        }
        unlink(lock.c_str());
    }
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
