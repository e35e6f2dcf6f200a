// The telnet: line against a small telnet peer the test plays itself: a
// socket on 127.0.0.1 that the test reads and writes between pumps of the
// line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/common/machine_internal.h"

namespace {

using namespace std::string_literals;

constexpr uint64_t patience_ms = 3000;

// Telnet's bytes, spelled for the tests.
const std::string iac = "\xff";
std::string cmd(unsigned char verb, unsigned char opt) {
    return iac + static_cast<char>(verb) + static_cast<char>(opt);
}
constexpr unsigned char will = 251, wont = 252, do_ = 253, dont = 254;
constexpr unsigned char binary = 0, echo = 1, sga = 3, status = 5, ttype = 24, naws = 31;
constexpr unsigned char marker = 99;  // an option the line refuses, to mark the end of an answer

std::string all_byte_values() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

std::string doubled(const std::string& data) {
    std::string wire;
    for (char c : data) {
        wire += c;
        if (c == '\xff') wire += c;
    }
    return wire;
}

// What the line sent, split into data and the commands (three bytes each)
// it put among it.
struct parsed {
    std::string data;
    std::string commands;
};

parsed parse(const std::string& wire) {
    parsed p;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] != '\xff') {
            p.data += wire[i];
        } else if (i + 1 < wire.size() && wire[i + 1] == '\xff') {
            p.data += wire[++i];
        } else {
            p.commands += wire.substr(i, 3);
            i += 2;
        }
    }
    return p;
}

class TelnetLineTest : public ::testing::Test {
   protected:
    void SetUp() override {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        spec_ = "telnet:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }

    void TearDown() override {
        if (l_) l_->ops->close(l_);
        if (peer_ >= 0) close(peer_);
        if (listener_ >= 0) close(listener_);
        unsetenv("TSUBAME_COM1");
        bios_com_set_terminal(nullptr, 0, 0);
    }

    // Opens the line and takes the connection; the line's offers come first.
    void connect_line() {
        setenv("TSUBAME_COM1", spec_.c_str(), 1);
        std::string reason;
        l_ = host_open_line(0, &reason);
        ASSERT_NE(l_, nullptr) << reason;
        EXPECT_EQ(l_->name, spec_);
        peer_ = accept(listener_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
        EXPECT_EQ(peer_read(12),
                  cmd(will, binary) + cmd(do_, binary) + cmd(will, sga) + cmd(do_, sga));
    }

    // Connects and lets the peer agree to everything offered, or refuse binary.
    void connect_and_agree(bool to_binary = true) {
        connect_line();
        std::string binary_answer = to_binary ? cmd(do_, binary) + cmd(will, binary)
                                              : cmd(dont, binary) + cmd(wont, binary);
        // Answers to our own offers draw nothing further.
        EXPECT_EQ(answer_to(binary_answer + cmd(do_, sga) + cmd(will, sga)), "");
    }

    void pump_once() {
        l_->ops->pump(l_);
        pollfd pfd{l_->wait_fd, POLLIN, 0};
        if (l_->wait_writable) pfd.events |= POLLOUT;
        poll(&pfd, l_->wait_fd >= 0 ? 1 : 0, 10);
    }

    void peer_send(const std::string& bytes) {
        ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Sends each piece alone and pumps until the line has read it, so that
    // the line sees them in separate reads.
    void peer_send_in_pieces(const std::vector<std::string>& pieces) {
        for (const std::string& piece : pieces) {
            peer_send(piece);
            uint64_t give_up = host_now_ms() + patience_ms;
            int waiting = 1;
            while (waiting > 0 && host_now_ms() < give_up) {
                pump_once();
                ioctl(l_->wait_fd, FIONREAD, &waiting);
            }
        }
    }

    // What the line sends, read while pumping it, until `want` bytes came
    // (or, with a suffix, until they end with it).
    std::string peer_read(size_t want, const std::string& until = std::string()) {
        std::string got;
        uint64_t give_up = host_now_ms() + patience_ms;
        while (host_now_ms() < give_up) {
            if (until.empty() ? got.size() >= want
                              : got.size() >= until.size() && got.compare(got.size() - until.size(),
                                                                          until.size(), until) == 0)
                break;
            pump_once();
            pollfd pfd{peer_, POLLIN, 0};
            if (poll(&pfd, 1, 10) <= 0) continue;
            char buf[4096];
            ssize_t n = read(peer_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // The line's answer to `bytes`: what it sends before its refusal of the
    // marker option that follows them.
    std::string answer_to(const std::string& bytes) {
        peer_send(bytes + cmd(do_, marker));
        std::string got = peer_read(0, cmd(wont, marker));
        EXPECT_GE(got.size(), 3u) << "no answer to the marker";
        return got.size() >= 3 ? got.substr(0, got.size() - 3) : got;
    }

    void line_send(const std::string& bytes) {
        ASSERT_LE(l_->out_len + bytes.size(), line_out_capacity);
        memcpy(l_->out_buf + l_->out_len, bytes.data(), bytes.size());
        l_->out_len += bytes.size();
    }

    std::string line_received() {
        std::string got;
        for (int b; (b = line_in_take(l_)) >= 0;) got += static_cast<char>(b);
        return got;
    }

    std::string line_receive(size_t want) {
        std::string got;
        uint64_t give_up = host_now_ms() + patience_ms;
        while (got.size() < want && host_now_ms() < give_up) {
            pump_once();
            got += line_received();
        }
        return got;
    }

    int listener_ = -1;
    int peer_ = -1;
    std::string spec_;
    line* l_ = nullptr;
};

TEST_F(TelnetLineTest, EveryByteValueCrossesBothWaysInBinaryMode) {
    connect_and_agree();
    EXPECT_EQ(l_->modem_in, line_cts | line_dsr | line_dcd);

    std::string bytes = all_byte_values() + "\r\0\xff"s;
    peer_send(doubled(bytes));
    EXPECT_EQ(line_receive(bytes.size()), bytes);

    line_send(bytes);
    EXPECT_EQ(peer_read(doubled(bytes).size()), doubled(bytes));
    EXPECT_EQ(l_->out_len, 0u);
    EXPECT_FALSE(l_->wait_writable);
}

// A subnegotiation as the line sends it.
std::string sb(unsigned char opt, const std::string& body) {
    return iac + "\xfa" + static_cast<char>(opt) + body + iac + "\xf0";
}

TEST_F(TelnetLineTest, EachOptionGetsTheAnswerOfAPlainTerminalAndOnlyChangesAreAnswered) {
    connect_and_agree();
    constexpr unsigned char tm = 6, linemode = 34, lflow = 33, new_environ = 39;
    struct answer_case {
        const char* option;
        std::string in;
        std::string out;
    };
    // In order: each case starts where the one before left the options.
    const answer_case cases[] = {
        {"ECHO: we never echo", cmd(do_, echo), cmd(wont, echo)},
        {"ECHO: the server's echo is the only one", cmd(will, echo), cmd(do_, echo)},
        {"ECHO: agreed already", cmd(will, echo), ""},
        {"ECHO: server stops echoing", cmd(wont, echo), cmd(dont, echo)},
        {"ECHO: and starts again", cmd(will, echo), cmd(do_, echo)},
        {"TERMINAL-TYPE: ours only", cmd(will, ttype), cmd(dont, ttype)},
        {"TERMINAL-TYPE: agreed", cmd(do_, ttype), cmd(will, ttype)},
        {"TERMINAL-TYPE: SEND", sb(ttype, "\x01"), sb(ttype, "\x00"s + "DUMB")},
        {"TERMINAL-TYPE: SEND again", sb(ttype, "\x01"), sb(ttype, "\x00"s + "DUMB")},
        {"NAWS: ours only", cmd(will, naws), cmd(dont, naws)},
        {"NAWS: the region's size", cmd(do_, naws),
         cmd(will, naws) + sb(naws, "\x00\x50\x00\x18"s)},
        {"NAWS: agreed already", cmd(do_, naws), ""},
        {"TIMING-MARK: refused, character mode", cmd(do_, tm), cmd(wont, tm)},
        {"TIMING-MARK: asked again", cmd(do_, tm), cmd(wont, tm)},
        {"LINEMODE", cmd(do_, linemode), cmd(wont, linemode)},
        {"STATUS", cmd(will, status), cmd(dont, status)},
        {"LFLOW", cmd(do_, lflow), cmd(wont, lflow)},
        {"NEW-ENVIRON", cmd(do_, new_environ), cmd(wont, new_environ)},
        {"SEND while TERMINAL-TYPE is off", cmd(dont, ttype) + sb(ttype, "\x01"), cmd(wont, ttype)},
        {"WONT, DONT of an option that is off", cmd(wont, status) + cmd(dont, linemode), ""},
        {"WILL BINARY again after our DO", cmd(will, binary), ""},
        {"DO BINARY, WILL SGA, DO SGA again", cmd(do_, binary) + cmd(will, sga) + cmd(do_, sga),
         ""},
        {"WONT BINARY leaves it", cmd(wont, binary), cmd(dont, binary)},
        {"WONT BINARY again", cmd(wont, binary), ""},
        {"WILL BINARY anew", cmd(will, binary), cmd(do_, binary)},
        {"DONT SGA", cmd(dont, sga), cmd(wont, sga)},
        {"DO SGA anew", cmd(do_, sga), cmd(will, sga)},
        {"NOP, GA, AYT", iac + "\xf1" + iac + "\xf9" + iac + "\xf6", ""},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(answer_to(c.in), c.out);
    }
    EXPECT_EQ(line_received(), "");  // none of it was data
}

TEST_F(TelnetLineTest, TheWindowSizeIsSentAgainWhenItChanges) {
    connect_and_agree();
    EXPECT_EQ(answer_to(cmd(do_, naws)), cmd(will, naws) + sb(naws, "\x00\x50\x00\x18"s));
    bios_com_set_terminal("VT100", 255, 99);  // 0xFF in the size goes doubled
    l_->ops->pump(l_);                        // the next pump notices
    EXPECT_EQ(answer_to(""), sb(naws, "\x00\xff\xff\x00\x63"s));
    EXPECT_EQ(answer_to(""), "");
    // Without a size given the rows follow the screen; the columns stay the
    // 80 the terminal writes, however wide the screen.
    bios_com_set_terminal("VT100", 0, 0);
    video_reset(132, 41);
    l_->ops->pump(l_);
    EXPECT_EQ(answer_to(""), sb(naws, "\x00\x50\x00\x28"s));
    video_reset(80, 25);
}

TEST_F(TelnetLineTest, TheTypeAndSizeAreThoseTheProgramDescribed) {
    const std::string long_name(60, 'X');
    struct described_case {
        const char* name;
        const char* type;
        int cols, rows;
        std::string type_is;  // after IS
        std::string size;     // NAWS's four bytes
    };
    const described_case cases[] = {
        {"VT100 in a region of 80x24", "VT100", 80, 24, "VT100", "\x00\x50\x00\x18"s},
        {"ANSI, 100x30 on a screen of 80x25", "ANSI", 100, 30, "ANSI", "\x00\x64\x00\x1e"s},
        {"nothing given: DUMB, 80 by the rows less one", nullptr, 0, 0, "DUMB",
         "\x00\x50\x00\x18"s},
        {"junk in the name is dropped, sizes kept in range", "V T\x01\xff\x7f!", 999, -3, "VT!",
         "\x00\xff\xff\x00\x18"s},
        {"a long name is cut", long_name.c_str(), 1, 1, long_name.substr(0, 40),
         "\x00\x01\x00\x01"s},
    };
    for (const described_case& c : cases) {
        SCOPED_TRACE(c.name);
        bios_com_set_terminal(c.type, c.cols, c.rows);
        connect_and_agree();
        EXPECT_EQ(answer_to(cmd(do_, ttype) + sb(ttype, "\x01")),
                  cmd(will, ttype) + sb(ttype, "\x00"s + c.type_is));
        EXPECT_EQ(answer_to(cmd(do_, naws)), cmd(will, naws) + sb(naws, c.size));
        l_->ops->close(l_);
        l_ = nullptr;
        close(peer_);
        peer_ = -1;
    }
}

// A new size goes to the peer once it agreed to NAWS, and each change again.
TEST_F(TelnetLineTest, ANewSizeIsSentOnceNawsIsAgreed) {
    bios_com_set_terminal("VT100", 80, 24);
    connect_and_agree();
    bios_com_set_terminal("VT100", 100, 39);
    pump_once();
    EXPECT_EQ(answer_to(cmd(do_, naws)), cmd(will, naws) + sb(naws, "\x00\x64\x00\x27"s));
    bios_com_set_terminal("VT100", 120, 50);
    pump_once();
    EXPECT_EQ(answer_to(""), sb(naws, "\x00\x78\x00\x32"s));
}

TEST_F(TelnetLineTest, CommandsSplitAcrossReadsAndSubnegotiationsAreTakenOut) {
    connect_and_agree();
    const std::string sb = iac + "\xfa";
    peer_send_in_pieces({
        "a" + iac,  // a doubled 0xFF split
        iac + "b" + iac,
        "\xfd",  // IAC / DO / ECHO in three reads
        "\x01"s + "c",
        "d" + sb + "\x18",  // SB TERMINAL-TYPE ... SE across reads, 0xFF doubled inside
        "\x01\x02" + iac + iac + "\x03" + iac,
        "\xf0"s + "e",                                  // SE
        sb + "\x1f\x00\x50"s + cmd(do_, status) + "f",  // an SB cut short by DO STATUS
    });
    EXPECT_EQ(line_receive(7),
              "a\xff"
              "bcdef");
    EXPECT_EQ(answer_to(""), cmd(wont, echo) + cmd(wont, status));
}

TEST_F(TelnetLineTest, CrTravelsAsCrNulWhileBinaryIsRefused) {
    connect_and_agree(false);
    line_send("a\rb\r\nc\r");
    EXPECT_EQ(peer_read(9), "a\r\0b\r\nc\r\0"s);

    peer_send_in_pieces({"x\r\0y\r\nz\r"s, "\0w"s});  // the NUL of a CR in the next read
    EXPECT_EQ(line_receive(8), "x\ry\r\nz\rw");

    // Once the peer asks for binary after all, CR is a byte like any other.
    EXPECT_EQ(answer_to(cmd(do_, binary) + cmd(will, binary)),
              cmd(will, binary) + cmd(do_, binary));
    line_send("\r");
    EXPECT_EQ(peer_read(1), "\r");
    peer_send("\r\0"s);
    EXPECT_EQ(line_receive(2), "\r\0"s);
}

TEST_F(TelnetLineTest, NothingIsLostWhenTheDoubledBytesMeetAFullSocket) {
    connect_and_agree();
    int small = 4096;
    ASSERT_EQ(setsockopt(l_->wait_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

    // The peer reads nothing: the line takes bytes until its socket is full.
    std::string pushed;
    for (;;) {
        std::string more;
        while (l_->out_len + more.size() < line_out_capacity)
            more += static_cast<char>((pushed.size() + more.size()) % 256 | 0xF0);
        line_send(more);
        pushed += more;
        size_t before = l_->out_len;
        l_->ops->pump(l_);
        if (l_->out_len == before) break;
        ASSERT_LT(pushed.size(), 64u * 1024 * 1024) << "the socket never filled";
    }
    EXPECT_TRUE(l_->wait_writable);  // a halt waits for the socket, it does not spin

    // A refusal due meanwhile waits its turn behind the data.
    peer_send(cmd(do_, echo));
    l_->ops->pump(l_);

    parsed got = parse(peer_read(doubled(pushed).size() + 3));
    EXPECT_EQ(got.data.size(), pushed.size());
    EXPECT_TRUE(got.data == pushed) << "the data changed on the way";
    EXPECT_EQ(got.commands, cmd(wont, echo));
    EXPECT_EQ(l_->out_len, 0u);
    EXPECT_FALSE(l_->wait_writable);
}

TEST_F(TelnetLineTest, PeerClosingIsAHangUp) {
    connect_and_agree();
    peer_send("by" + iac + iac + "e" + iac);  // it goes in the middle of a command
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(line_receive(4),
              "by\xff"
              "e");
    uint64_t give_up = host_now_ms() + patience_ms;
    while (l_->wait_fd >= 0 && host_now_ms() < give_up) pump_once();
    EXPECT_LT(l_->wait_fd, 0);
    EXPECT_EQ(l_->modem_in, line_cts);
    line_send("late");  // no SIGPIPE, and the bytes go
    l_->ops->pump(l_);
    EXPECT_EQ(l_->out_len, 0u);
}

TEST_F(TelnetLineTest, LinesThatCannotOpenSayWhy) {
    close(listener_);  // the port is closed now: refused
    listener_ = -1;
    struct failure_case {
        std::string given;
        std::string reason;  // its start, for a resolver's own words
    };
    const failure_case cases[] = {
        {spec_, spec_ + ": Connection refused"},
        {"telnet:localhost", "telnet:localhost: Invalid argument"},
        {"telnet:[::1]23", "telnet:[::1]23: Invalid argument"},
        {"telnet:nonexistent.invalid:23", "telnet:nonexistent.invalid:23: "},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.given);
        setenv("TSUBAME_COM1", c.given.c_str(), 1);
        std::string reason;
        EXPECT_EQ(host_open_line(0, &reason), nullptr);
        EXPECT_EQ(reason.compare(0, c.reason.size(), c.reason), 0) << reason;
        EXPECT_GT(reason.size(), c.given.size() + 2);
    }
}

}  // namespace
