// The UART driver over the fake machine: register programming as traces,
// the receive ring with its flow control, the tick's time-outs and breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "line_settings.h"
#include "platform/common/machine_internal.h"
#include "platform/fake/fake.h"
#include "program_reset.h"
#include "serial/com.h"
#include "serial/com_record.h"

// The machine model's receive-error input (uart.cpp): what a line reports
// when a byte came in with an error.
void uart_line_status(int port, uint8_t lsr_bits);

namespace {

constexpr uint8_t xon = 0x11;
constexpr uint8_t xoff = 0x13;
constexpr uint8_t modem_all_on = 0xB0;  // CTS, DSR, DCD
constexpr uint8_t modem_cts_low = 0xA0;

std::string out(uint16_t port, uint8_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "out %03X %02X", port, value);
    return text;
}

int tick_calls;
void counting_tick() {
    tick_calls++;
}
void other_serial_handler() {}

class ComTest : public ::testing::Test {
   protected:
    void SetUp() override {
        reset_program_for_tests();
        tick_calls = 0;
    }
    void TearDown() override {
        com_close();
        com_reset_for_tests();
    }

    // Opens with the settings and forgets what the open wrote and sent.
    com_state* open() {
        state = com_open(&settings) == 0 ? com_record_for_tests() : nullptr;
        fake_take_trace();
        fake_line_take_sent(settings.port);
        return state;
    }

    // The host sends bytes and the machine delivers until nothing moves.
    void receive(const std::string& bytes) {
        fake_line_push(settings.port, bytes);
        settle();
    }
    void settle() {
        for (int i = 0; i < 100000; i++) {
            size_t before = fake_line_pending(settings.port);
            uint16_t count = state ? state->rx_count : 0;
            fake_deliver();
            if (fake_line_pending(settings.port) == before && (!state || state->rx_count == count))
                return;
        }
    }

    std::string read_all() {
        std::string got;
        for (int c = com_getc(); c >= 0; c = com_getc()) got += static_cast<char>(c);
        return got;
    }

    comm_settings_t settings = default_line_settings();
    com_state* state = nullptr;
};

// ---- open, close, speed ---------------------------------------------------

struct open_case {
    const char* name;
    int16_t port;
    int16_t data_bits;
    int16_t stop_bits;
    int16_t parity;
    uint16_t base;
    uint8_t lcr;
    uint8_t vector;
    uint8_t mask_bit;
};

TEST_F(ComTest, OpenProgramsTheUartAndInstallsHandlers) {
    const open_case cases[] = {
        // columns: name, port, data_bits, stop_bits, parity, base, lcr, vector, mask_bit
        {"COM1 defaults", 0, 8, 1, 0, 0x3F8, 0x03, 0x0C, 0x10},
        {"COM2 7E2", 1, 7, 2, 3, 0x2F8, 0x1E, 0x0B, 0x08},
        {"COM3 8O1", 2, 8, 1, 1, 0x3E8, 0x0B, 0x0C, 0x10},
        {"COM4 7N1", 3, 7, 1, 0, 0x2E8, 0x02, 0x0B, 0x08},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.name);
        com_reset_for_tests();
        fake_reset();
        settings = default_line_settings();
        settings.port = c.port;
        settings.data_bits = c.data_bits;
        settings.stop_bits = c.stop_bits;
        settings.parity = c.parity;
        uint8_t mask_before = port_in(0x21);
        fake_take_trace();

        ASSERT_EQ(com_open(&settings), 0);
        EXPECT_TRUE(com_is_open());
        const com_state* s = com_record_for_tests();
        uint16_t b = c.base;
        std::vector<std::string> expected = {
            out(b + 1, 0x00),
            out(b + 3, 0x00),  // interrupts off, LCR cleared
            out(b + 3, 0x80),
            out(b + 1, 0x00),  // DLAB, divisor 12
            out(b + 0, 0x0C),
            out(b + 3, 0x00),
            out(b + 3, c.lcr),
            out(b + 4, 0x0B),  // DTR, RTS, OUT2
            out(b + 1, 0x0D),  // received data, line and modem status
            out(0x21, static_cast<uint8_t>(mask_before & ~c.mask_bit)),
        };
        EXPECT_EQ(fake_take_trace(), expected);
        EXPECT_EQ(get_vector(c.vector), &com_irq_entry);
        EXPECT_EQ(get_vector(0x1C), &com_tick_entry);
        EXPECT_EQ(fake_line_bps(c.port), 9600u);
        EXPECT_EQ(fake_line_lcr(c.port), c.lcr);
        EXPECT_EQ(fake_line_mcr(c.port) & 0x03, 0x03);
        EXPECT_EQ(s->lcr, c.lcr);
        EXPECT_EQ(s->mcr, 0x0B);
        EXPECT_EQ(s->flow_timeout_ticks, 3240);
        EXPECT_EQ(s->break_ticks, 4);
        EXPECT_EQ(s->cts_ok, 1);
        EXPECT_EQ(s->ctsrts, 1);
        EXPECT_EQ(s->xflow, 0);
        com_close();
    }
}

TEST_F(ComTest, OpenWithoutLineInstallsNothing) {
    fake_line_present(0, false);
    set_vector(0x1C, counting_tick);
    fake_take_trace();

    EXPECT_EQ(com_open(&settings), -1);
    EXPECT_FALSE(com_is_open());
    EXPECT_TRUE(fake_take_trace().empty());
    EXPECT_EQ(get_vector(0x0C), nullptr);
    EXPECT_EQ(get_vector(0x1C), &counting_tick);
    EXPECT_EQ(com_getc(), -1);
    EXPECT_EQ(com_putc('x'), -1);
    EXPECT_EQ(com_set_speed(9600), -1);
    EXPECT_EQ(com_send_break(), -1);

    settings.port = 4;  // no such port
    EXPECT_EQ(com_open(&settings), -1);
    EXPECT_TRUE(fake_take_trace().empty());
}

TEST_F(ComTest, CloseRestoresHandlersAndLeavesModemLinesRaised) {
    set_vector(0x0C, other_serial_handler);
    set_vector(0x1C, counting_tick);
    uint8_t mask_before = port_in(0x21);
    ASSERT_NE(open(), nullptr);
    fake_ticks(3);
    EXPECT_EQ(tick_calls, 3);  // the previous tick handler is chained

    com_close();
    EXPECT_FALSE(com_is_open());
    std::vector<std::string> expected = {out(0x21, mask_before | 0x10), out(0x3F9, 0x00)};
    EXPECT_EQ(fake_take_trace(), expected);  // no modem-control write
    EXPECT_EQ(get_vector(0x0C), &other_serial_handler);
    EXPECT_EQ(get_vector(0x1C), &counting_tick);
    EXPECT_EQ(fake_line_mcr(0) & 0x03, 0x03);
    EXPECT_TRUE(fake_line_open(0));  // the line stays for the port's reopening
    EXPECT_EQ(com_getc(), -1);
    EXPECT_EQ(com_putc('x'), -1);

    com_close();  // closing a closed port does nothing
    EXPECT_TRUE(fake_take_trace().empty());
}

TEST_F(ComTest, SetSpeedWritesTheDivisorThroughTheLatch) {
    EXPECT_EQ(com_set_speed(9600), -1);  // closed
    EXPECT_TRUE(fake_take_trace().empty());

    const struct {
        int32_t bps;
        uint16_t divisor;
    } cases[] = {{38400, 3}, {19200, 6}, {9600, 12}, {4800, 24},
                 {2400, 48}, {1200, 96}, {300, 384}};
    ASSERT_NE(open(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bps);
        EXPECT_EQ(com_set_speed(c.bps), 0);
        std::vector<std::string> expected = {out(0x3FB, 0x83), out(0x3F9, c.divisor >> 8),
                                             out(0x3F8, c.divisor & 0xFF), out(0x3FB, 0x03)};
        EXPECT_EQ(fake_take_trace(), expected);
        EXPECT_EQ(fake_line_bps(0), static_cast<uint32_t>(c.bps));
    }
    EXPECT_EQ(com_set_speed(0), -1);
    EXPECT_TRUE(fake_take_trace().empty());
}

// ---- receiving ------------------------------------------------------------

TEST_F(ComTest, ReceivedBytesReachTheRingInOrder) {
    const struct {
        int16_t xflow;
        std::string bytes;
        std::string stored;
        uint16_t xoff_received;
    } cases[] = {
        {0, std::string("a\x13\x11") + '\0' + "\xff", std::string("a\x13\x11") + '\0' + "\xff", 0},
        {1,
         "a\x13"
         "b",
         "ab", 1},
        {1,
         "a\x13"
         "b\x11"
         "c",
         "abc", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        com_close();
        settings.xflow = c.xflow;
        com_state* s = open();
        ASSERT_NE(s, nullptr);
        receive(c.bytes);
        std::vector<std::string> trace = fake_take_trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back(), out(0x20, 0x20));  // end of interrupt
        EXPECT_EQ(s->rx_count, c.stored.size());
        EXPECT_EQ(s->xoff_received, c.xoff_received);
        EXPECT_EQ(read_all(), c.stored);
        EXPECT_EQ(s->rx_count, 0);
    }
}

TEST_F(ComTest, CountsLineStatusErrorsAndKeepsTheByte) {
    const struct {
        uint8_t lsr_bits;
        uint16_t overrun, parity, framing;
    } cases[] = {
        {0x02, 1, 0, 0},                   // overrun
        {0x04, 1, 1, 0},                   // parity
        {0x08, 1, 1, 1},                   // framing
        {0x0E, 2, 2, 2}, {0x10, 2, 2, 2},  // a break is not counted
    };
    com_state* s = open();
    ASSERT_NE(s, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "LSR bits " << int(c.lsr_bits));
        uart_line_status(0, c.lsr_bits);
        receive("e");
        EXPECT_EQ(s->overrun_errors, c.overrun);
        EXPECT_EQ(s->parity_errors, c.parity);
        EXPECT_EQ(s->framing_errors, c.framing);
        EXPECT_EQ(read_all(), "e");
    }
}

// Switching a direction off lifts what it still holds: our XOFF gets its
// XON, a dropped RTS is raised; switching on lifts nothing.
TEST_F(ComTest, FlowSwitchedOffLiftsWhatStillHoldsThePeer) {
    EXPECT_EQ(com_flow(), -1) << "no port";
    EXPECT_EQ(com_set_flow(0), -1);
    settings.xflow = 1;
    settings.ctsrts = 1;
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(com_flow(), com_flow_xon_xoff | com_flow_cts_rts);
    receive(std::string(com_high_water, 'a'));
    ASSERT_EQ(state->xoff_sent, 1);
    ASSERT_EQ(fake_line_mcr(0) & 0x02, 0) << "RTS dropped";
    fake_line_take_sent(0);

    EXPECT_EQ(com_set_flow(com_flow_cts_rts), 0);
    EXPECT_EQ(fake_line_take_sent(0), std::string(1, static_cast<char>(xon)));
    EXPECT_EQ(state->xoff_sent, 0);
    EXPECT_EQ(fake_line_mcr(0) & 0x02, 0) << "CTS/RTS still on: RTS stays down";

    EXPECT_EQ(com_set_flow(0), 0);
    EXPECT_EQ(fake_line_mcr(0) & 0x02, 0x02);
    EXPECT_EQ(com_flow(), 0);

    fake_take_trace();
    EXPECT_EQ(com_set_flow(com_flow_xon_xoff | com_flow_cts_rts), 0);
    EXPECT_EQ(com_flow(), com_flow_xon_xoff | com_flow_cts_rts);
    EXPECT_EQ(fake_line_take_sent(0), "");
    EXPECT_TRUE(fake_take_trace().empty());
    EXPECT_EQ(com_pending(), com_high_water);
}

struct high_water_case {
    int16_t xflow;
    int16_t ctsrts;
};

TEST_F(ComTest, HighWaterThrottlesThePeerUntilReadBelowTheMark) {
    const high_water_case cases[] = {{0, 1}, {1, 0}, {1, 1}};
    for (const high_water_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "xflow " << c.xflow << " ctsrts " << c.ctsrts);
        com_close();
        settings.xflow = c.xflow;
        settings.ctsrts = c.ctsrts;
        com_state* s = open();
        ASSERT_NE(s, nullptr);
        const std::string xoff_byte(1, static_cast<char>(xoff));

        receive(std::string(com_high_water - 1, 'a'));
        EXPECT_EQ(s->rx_count, com_high_water - 1);
        EXPECT_EQ(fake_line_take_sent(0), "");
        EXPECT_EQ(s->mcr, 0x0B);

        receive("b");  // the 12288th byte
        EXPECT_EQ(s->rx_count, com_high_water);
        EXPECT_EQ(fake_line_take_sent(0), c.xflow ? xoff_byte : "");
        EXPECT_EQ(s->xoff_sent, c.xflow);
        EXPECT_EQ(s->mcr, c.ctsrts ? 0x09 : 0x0B);
        EXPECT_EQ(fake_line_mcr(0) & 0x02, c.ctsrts ? 0 : 0x02);

        int extra = 0;
        if (!c.ctsrts) {  // a peer that keeps sending gets XOFF again for each byte
            receive("cd");
            extra = 2;
            EXPECT_EQ(fake_line_take_sent(0), c.xflow ? xoff_byte + xoff_byte : "");
        }
        fake_take_trace();

        for (int i = 0; i < extra; i++) ASSERT_GE(com_getc(), 0);
        EXPECT_EQ(com_getc(), 'a');  // leaves exactly 12287
        EXPECT_EQ(s->rx_count, com_high_water - 1);
        EXPECT_EQ(fake_line_take_sent(0), c.xflow ? std::string(1, static_cast<char>(xon)) : "");
        EXPECT_EQ(s->xoff_sent, 0);
        EXPECT_EQ(s->mcr, 0x0B);
        std::vector<std::string> trace = fake_take_trace();
        EXPECT_EQ(!trace.empty() && trace.front() == out(0x3FC, 0x0B), c.ctsrts != 0);

        EXPECT_EQ(com_getc(), 'a');  // further reads release nothing more
        EXPECT_EQ(fake_line_take_sent(0), "");
        EXPECT_TRUE(fake_take_trace().empty());
    }
}

TEST_F(ComTest, FullRingHoldsTheLineAndLosesNothing) {
    settings.ctsrts = 0;
    com_state* s = open();
    ASSERT_NE(s, nullptr);
    const int total = 20000;
    std::string bytes;
    for (int i = 0; i < total; i++) bytes += static_cast<char>((i * 7 + i / 253) & 0xFF);

    receive(bytes);
    EXPECT_EQ(s->rx_count, com_ring_size);
    // The UART holds one more; the rest waits on the line.
    EXPECT_EQ(fake_line_pending(0), static_cast<size_t>(total - com_ring_size - 1));
    std::vector<std::string> trace = fake_take_trace();
    EXPECT_NE(std::find(trace.begin(), trace.end(), out(0x3F9, 0x0C)), trace.end());

    for (int i = 0; i < total; i++) {
        int c = com_getc();
        ASSERT_EQ(c, static_cast<uint8_t>(bytes[i])) << "byte " << i;
        if (i == 0) {
            trace = fake_take_trace();
            EXPECT_NE(std::find(trace.begin(), trace.end(), out(0x3F9, 0x0D)), trace.end());
        }
        if (i % 5 == 0) settle();
        ASSERT_LE(s->rx_count, com_ring_size);
    }
    EXPECT_EQ(com_getc(), -1);
    EXPECT_EQ(fake_line_pending(0), 0u);
}

// The service takes what the chip holds in one string read, not a byte per
// round of register reads.
TEST_F(ComTest, ServiceTakesTheChipsRunInOnePass) {
    com_state* s = open();
    ASSERT_NE(s, nullptr);
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 13 + 5);
    fake_line_push(0, bytes);
    uint64_t reads = machine_uart_reads();
    fake_deliver();
    EXPECT_EQ(s->rx_count, 3000);
    EXPECT_LT(machine_uart_reads() - reads, 10u);
    EXPECT_EQ(read_all(), bytes);

    // XON and XOFF inside a run are acted on in order and not stored.
    com_close();
    settings.xflow = 1;
    s = open();
    ASSERT_NE(s, nullptr);
    receive(
        "ab\x13"
        "cd\x11"
        "ef\x13"
        "g");
    EXPECT_EQ(read_all(), "abcdefg");
    EXPECT_EQ(s->xoff_received, 1);
}

// A byte that came with a line error ends the run before it; the service
// counts the error and stores the byte as it came, in its place.
TEST_F(ComTest, ByteWithALineErrorEndsTheRunAndIsCounted) {
    com_state* s = open();
    ASSERT_NE(s, nullptr);
    const struct {
        uint8_t lsr_bits;
        uint16_t parity, framing;
    } cases[] = {{0x04, 1, 0}, {0x08, 1, 1}, {0x0C, 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "LSR bits " << int(c.lsr_bits));
        fake_line_push(0, "abc");
        uart_line_status(0, c.lsr_bits);  // came with the c
        fake_line_push(0, "def");
        settle();
        EXPECT_EQ(s->parity_errors, c.parity);
        EXPECT_EQ(s->framing_errors, c.framing);
        EXPECT_EQ(read_all(), "abcdef");
    }
}

// com_read gives what as many com_getc calls give, and releases the peer
// the same way: RTS up and XON once the ring is below the mark.
struct read_case {
    int16_t xflow;
    int16_t ctsrts;
    int chunk;
};

TEST_F(ComTest, ReadGivesWhatGetcGivesAndReleasesThePeerAlike) {
    const read_case cases[] = {{0, 1, 1},  {0, 1, 7},    {1, 0, 19},
                               {1, 1, 64}, {1, 1, 5000}, {0, 0, com_ring_size}};
    for (const read_case& c : cases) {
        // With RTS the peer stops at the mark; without it sends 40 more. Then
        // it has sent all it has, so the reads alone move the peer.
        std::string bytes;
        for (int i = 0; i < com_high_water + (c.ctsrts ? 0 : 40); ++i)
            bytes += static_cast<char>('a' + i % 23);
        SCOPED_TRACE(testing::Message()
                     << "xflow " << c.xflow << " ctsrts " << c.ctsrts << " chunk " << c.chunk);
        std::vector<std::string> seen[2];
        for (int by_read = 0; by_read < 2; ++by_read) {
            com_close();
            settings.xflow = c.xflow;
            settings.ctsrts = c.ctsrts;
            com_state* s = open();
            ASSERT_NE(s, nullptr);
            receive(bytes);
            fake_line_take_sent(0);
            std::string got;
            std::vector<uint8_t> buf(static_cast<size_t>(c.chunk));
            while (s->rx_count > 0) {
                std::string step;
                if (by_read) {
                    int n = com_read(buf.data(), c.chunk);
                    step.assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
                } else {
                    for (int i = 0; i < c.chunk; ++i) {
                        int b = com_getc();
                        if (b < 0) break;
                        step += static_cast<char>(b);
                    }
                }
                got += step;
                char state_text[64];
                std::snprintf(state_text, sizeof state_text, "%zu rts %d count %u xoff %u",
                              step.size(), fake_line_mcr(0) & 0x02, s->rx_count, s->xoff_sent);
                seen[by_read].push_back(state_text + std::string(" sent ") +
                                        fake_line_take_sent(0));
                settle();
            }
            EXPECT_EQ(got, bytes);
            EXPECT_EQ(fake_line_mcr(0) & 0x02, 0x02);
            EXPECT_EQ(com_read(buf.data(), c.chunk), 0);
        }
        EXPECT_EQ(seen[1], seen[0]);
    }
}

// A full ring leaves the rest in the chip and on the line (receive interrupt
// off, and RTS down with CTS/RTS on); com_read makes room, the service takes
// the chip's bytes again, nothing is lost.
TEST_F(ComTest, FullRingHoldsTheChipUntilReadMakesRoom) {
    const int total = 40000;
    std::string bytes;
    for (int i = 0; i < total; i++) bytes += static_cast<char>((i * 7 + i / 253) & 0xFF);
    for (int16_t ctsrts : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "ctsrts " << ctsrts);
        com_close();
        settings.ctsrts = ctsrts;
        com_state* s = open();
        ASSERT_NE(s, nullptr);
        receive(bytes);
        if (ctsrts) {
            // The peer stops at the mark; the chip's FIFO comes on top.
            EXPECT_GE(s->rx_count, com_high_water);
            EXPECT_LE(s->rx_count, com_high_water + 16);
            EXPECT_EQ(fake_line_mcr(0) & 0x02, 0);
        } else {
            EXPECT_EQ(s->rx_count, com_ring_size);
            std::vector<std::string> trace = fake_take_trace();
            EXPECT_NE(std::find(trace.begin(), trace.end(), out(0x3F9, 0x0C)), trace.end());
        }
        EXPECT_GT(fake_line_pending(0), 0u);

        std::string got;
        uint8_t buf[1000];
        for (int guard = 0; got.size() < bytes.size() && guard < 10000; ++guard) {
            int n = com_read(buf, sizeof buf);
            got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
            if (guard == 0) {
                // Room again: RTS up (and down once the service is at the
                // mark again), or the receive interrupt back on.
                std::vector<std::string> trace = fake_take_trace();
                std::string release = ctsrts ? out(0x3FC, 0x0B) : out(0x3F9, 0x0D);
                EXPECT_NE(std::find(trace.begin(), trace.end(), release), trace.end());
            }
            ASSERT_LE(s->rx_count, com_ring_size);
            settle();
        }
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(fake_line_pending(0), 0u);
    }
}

// ---- sending and flow holds -----------------------------------------------

enum class hold_by { xoff_byte, cts_low };

struct hold_case {
    const char* name;
    int16_t xflow;
    int16_t ctsrts;
    hold_by by;
};

const hold_case hold_cases[] = {
    {"XOFF", 1, 0, hold_by::xoff_byte},
    {"CTS low", 0, 1, hold_by::cts_low},
};

class ComHoldTest : public ComTest {
   protected:
    void hold(hold_by by) { peer(by, true); }
    void release(hold_by by) { peer(by, false); }
    void peer(hold_by by, bool holding) {
        if (by == hold_by::xoff_byte) {
            fake_line_push(0, std::string(1, static_cast<char>(holding ? xoff : xon)));
        } else {
            fake_line_modem(0, holding ? modem_cts_low : modem_all_on);
        }
        settle();
    }
};

TEST_F(ComHoldTest, PeerHoldsSendingUntilReleased) {
    for (const hold_case& c : hold_cases) {
        SCOPED_TRACE(c.name);
        com_close();
        settings.xflow = c.xflow;
        settings.ctsrts = c.ctsrts;
        com_state* s = open();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(com_putc('a'), 0);
        hold(c.by);
        EXPECT_EQ(com_putc('b'), -1);
        release(c.by);
        EXPECT_EQ(com_putc('c'), 0);
        EXPECT_EQ(fake_line_take_sent(0), "ac");
        EXPECT_EQ(s->flow_timeouts, 0);
    }
    // With the flow control off the same signals hold nothing.
    for (const hold_case& c : hold_cases) {
        SCOPED_TRACE(c.name);
        com_close();
        settings.xflow = 0;
        settings.ctsrts = 0;
        ASSERT_NE(open(), nullptr);
        hold(c.by);
        EXPECT_EQ(com_putc('d'), 0);
        EXPECT_EQ(fake_line_take_sent(0), "d");
        release(c.by);
        read_all();
    }
}

TEST_F(ComHoldTest, HoldEndsAfterTheFlowTimeOut) {
    for (const hold_case& c : hold_cases) {
        SCOPED_TRACE(c.name);
        com_close();
        settings.xflow = c.xflow;
        settings.ctsrts = c.ctsrts;
        com_state* s = open();
        ASSERT_NE(s, nullptr);
        hold(c.by);
        fake_ticks(3240);
        EXPECT_EQ(com_putc('a'), -1);
        fake_ticks(1);
        EXPECT_EQ(com_putc('b'), 0);
        EXPECT_EQ(s->flow_timeouts, 1);
        EXPECT_EQ(fake_line_take_sent(0), "b");
        release(c.by);
    }
}

TEST_F(ComHoldTest, CtsLowAtOpenHoldsForTheWholeTimeOut) {
    // A hold that already timed out must not shorten the next one.
    fake_line_modem(0, modem_cts_low);
    com_state* s = open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cts_ok, 0);
    fake_ticks(3241);
    EXPECT_EQ(s->cts_ok, 1);

    com_close();
    s = open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cts_ok, 0);
    fake_ticks(3240);
    EXPECT_EQ(com_putc('a'), -1);
    fake_ticks(1);
    EXPECT_EQ(com_putc('a'), 0);
}

TEST_F(ComTest, BreakLastsUntilTheFifthTick) {
    com_state* s = open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(com_send_break(), 0);
    EXPECT_EQ(fake_take_trace(), std::vector<std::string>{out(0x3FB, 0x43)});
    EXPECT_TRUE(fake_line_break(0));
    EXPECT_EQ(com_send_break(), -1);
    EXPECT_EQ(com_putc('x'), -1);

    fake_ticks(4);
    EXPECT_EQ(s->break_on, 1);
    EXPECT_TRUE(fake_take_trace().empty());
    fake_ticks(1);
    EXPECT_EQ(s->break_on, 0);
    EXPECT_EQ(s->lcr, 0x03);
    EXPECT_EQ(fake_take_trace(), std::vector<std::string>{out(0x3FB, 0x03)});
    EXPECT_FALSE(fake_line_break(0));
    EXPECT_EQ(com_putc('x'), 0);
    EXPECT_EQ(com_send_break(), 0);
}

TEST_F(ComTest, PutcGivesUpWhenTheTransmitterStaysBusy) {
    ASSERT_NE(open(), nullptr);
    fake_line_tx_blocked(0, true);
    // The line's buffer fills first; the first byte it cannot take waits 20
    // ticks of fake time, which only passes while the program waits.
    int accepted = 0;
    uint64_t start = fake_now_ms();
    int result = 0;
    while (accepted <= 10000) {
        start = fake_now_ms();
        result = com_putc('x');
        if (result != 0) break;
        accepted++;
    }
    EXPECT_EQ(result, -1);
    uint64_t waited = fake_now_ms() - start;
    EXPECT_GT(waited, 20u * 55);
    EXPECT_LE(waited, 21u * 55);
    EXPECT_EQ(fake_line_take_sent(0), "");

    fake_line_tx_blocked(0, false);
    EXPECT_EQ(fake_line_take_sent(0), std::string(accepted, 'x'));
    EXPECT_EQ(com_putc('y'), 0);
    EXPECT_EQ(fake_line_take_sent(0), "y");
}

// The try never waits longer than a tick: a held line refuses at once, a
// busy transmitter after one status read; a ready one takes the byte.
TEST_F(ComHoldTest, TryPutcWaitsATickAtMost) {
    settings.xflow = 1;
    ASSERT_NE(open(), nullptr);
    hold(hold_by::xoff_byte);
    uint64_t start = fake_now_ms();
    EXPECT_EQ(com_try_putc('a'), -1);
    EXPECT_EQ(fake_now_ms(), start);
    release(hold_by::xoff_byte);

    fake_line_tx_blocked(0, true);
    while (com_putc('x') == 0) {
    }
    start = fake_now_ms();
    EXPECT_EQ(com_try_putc('b'), -1);
    EXPECT_LE(fake_now_ms() - start, 55u);
    fake_line_tx_blocked(0, false);
    fake_line_take_sent(0);
    EXPECT_EQ(com_try_putc('c'), 0);
    EXPECT_EQ(fake_line_take_sent(0), "c");
}

// A run goes as far as the transmitter would take it byte by byte, in one
// status read, and not at all while anything holds the line.
struct write_case {
    const char* name;
    int16_t xflow;
    int16_t ctsrts;
    void (*hold)();  // null: the line is free
    void (*release)();
};

const write_case write_cases[] = {
    {"XOFF received", 1, 0, [] { fake_line_push(0, std::string(1, static_cast<char>(xoff))); },
     [] { fake_line_push(0, std::string(1, static_cast<char>(xon))); }},
    {"CTS low", 0, 1, [] { fake_line_modem(0, modem_cts_low); },
     [] { fake_line_modem(0, modem_all_on); }},
    {"break", 0, 0, [] { com_send_break(); }, [] { fake_ticks(5); }},
};

TEST_F(ComHoldTest, WriteSendsARunUnlessTheLineIsHeld) {
    const std::string run = std::string("run\x10") + "of\x13" + "bytes";
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(run.data());
    const int n = static_cast<int>(run.size());
    EXPECT_EQ(com_write(bytes, n), 0);  // no port open
    for (const write_case& c : write_cases) {
        SCOPED_TRACE(c.name);
        com_close();
        settings.xflow = c.xflow;
        settings.ctsrts = c.ctsrts;
        ASSERT_NE(open(), nullptr);
        c.hold();
        settle();
        uint64_t start = fake_now_ms();
        EXPECT_EQ(com_write(bytes, n), 0);
        EXPECT_EQ(fake_now_ms(), start);  // refused at once, no wait
        EXPECT_EQ(fake_line_take_sent(0), "");
        c.release();
        settle();
        fake_take_trace();
        EXPECT_EQ(com_write(bytes, n), n);
        EXPECT_EQ(fake_line_take_sent(0), run);
        // Each byte is a write of the data register, as com_try_putc's are.
        std::vector<std::string> trace = fake_take_trace();
        ASSERT_EQ(trace.size(), run.size());
        EXPECT_EQ(trace[3], out(0x3F8, 0x10));
        EXPECT_EQ(com_write(bytes, 0), 0);
    }
}

TEST_F(ComHoldTest, WriteStopsAtAnXoffItsStatusReadBrings) {
    // The XOFF is in the chip, not yet serviced: the run's status read
    // delivers it and the run does not go.
    settings.xflow = 1;
    ASSERT_NE(open(), nullptr);
    fake_line_push(0, std::string(1, static_cast<char>(xoff)));
    const uint8_t bytes[] = {'a', 'b', 'c'};
    EXPECT_EQ(com_write(bytes, 3), 0);
    EXPECT_EQ(state->xoff_received, 1);
    EXPECT_EQ(fake_line_take_sent(0), "");
}

TEST_F(ComTest, WriteFillsTheLineAsFarAsPutcWouldThenTheRestGoes) {
    // How far com_try_putc gets one byte at a time on a line that takes
    // nothing.
    ASSERT_NE(open(), nullptr);
    fake_line_tx_blocked(0, true);
    int one_by_one = 0;
    while (one_by_one < 100000 && com_try_putc('x') == 0) one_by_one++;
    fake_line_tx_blocked(0, false);
    ASSERT_EQ(fake_line_take_sent(0), std::string(one_by_one, 'x'));

    std::string run;
    for (int i = 0; i < one_by_one + 1000; ++i) run += static_cast<char>('a' + i % 26);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(run.data());
    const int n = static_cast<int>(run.size());
    fake_line_tx_blocked(0, true);
    EXPECT_EQ(com_write(bytes, n), one_by_one);
    uint64_t start = fake_now_ms();
    EXPECT_EQ(com_write(bytes + one_by_one, n - one_by_one), 0);  // full: a tick's wait at most
    EXPECT_LE(fake_now_ms() - start, 55u);
    fake_line_tx_blocked(0, false);
    EXPECT_EQ(com_write(bytes + one_by_one, n - one_by_one), n - one_by_one);
    EXPECT_EQ(fake_line_take_sent(0), run);
}

// The tick matters only while the driver times something: a peer's hold,
// a break or a wait for the transmitter.
bool tick_saw_need;
void tick_sampling_need() {
    if (com_needs_tick()) tick_saw_need = true;
}

TEST_F(ComHoldTest, NeedsTheTickOnlyWhileItTimesSomething) {
    EXPECT_FALSE(com_needs_tick());  // no port open
    for (const hold_case& c : hold_cases) {
        SCOPED_TRACE(c.name);
        com_close();
        settings.xflow = c.xflow;
        settings.ctsrts = c.ctsrts;
        ASSERT_NE(open(), nullptr);
        EXPECT_FALSE(com_needs_tick());
        hold(c.by);
        EXPECT_TRUE(com_needs_tick());
        release(c.by);
        EXPECT_FALSE(com_needs_tick());
    }

    EXPECT_EQ(com_send_break(), 0);
    EXPECT_TRUE(com_needs_tick());
    fake_ticks(5);
    EXPECT_FALSE(com_needs_tick());

    // com_putc's wait for a busy transmitter is timed by the tick.
    com_close();
    set_vector(0x1C, tick_sampling_need);
    ASSERT_NE(open(), nullptr);
    fake_line_tx_blocked(0, true);
    tick_saw_need = false;
    int result = 0;
    for (int i = 0; i < 10000 && result == 0; ++i) result = com_putc('x');
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(tick_saw_need);
    EXPECT_FALSE(com_needs_tick());
    fake_line_tx_blocked(0, false);
    com_close();
    EXPECT_FALSE(com_needs_tick());
}

TEST_F(ComTest, RtsSwitchesKeepTheShadowAndRegisterTogether) {
    com_state* s = open();
    ASSERT_NE(s, nullptr);
    com_rts_off();
    EXPECT_EQ(s->mcr, 0x09);
    EXPECT_EQ(fake_line_mcr(0) & 0x03, 0x01);
    com_rts_on();
    EXPECT_EQ(s->mcr, 0x0B);
    std::vector<std::string> expected = {out(0x3FC, 0x09), out(0x3FC, 0x0B)};
    EXPECT_EQ(fake_take_trace(), expected);
}

// ---- the modem-control lines the user drives -------------------------------

TEST_F(ComTest, OpenRaisesDtrAndRtsUnlessTheSettingsDropThem) {
    struct lines_case {
        int16_t dtr_off, rts_off;
        uint8_t mcr;
    };
    for (const lines_case& c : {lines_case{0, 0, 0x0B}, lines_case{1, 0, 0x0A},
                                lines_case{0, 1, 0x09}, lines_case{1, 1, 0x08}}) {
        SCOPED_TRACE(testing::Message() << "dtr_off " << c.dtr_off << " rts_off " << c.rts_off);
        com_close();
        settings.dtr_off = c.dtr_off;
        settings.rts_off = c.rts_off;
        com_state* s = open();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->mcr, c.mcr);
        EXPECT_EQ(fake_line_mcr(0), c.mcr);
    }
}

// A pulse drops its line at once; the tick raises it after PULSEMS rounded up
// to whole ticks and at most one tick more, whatever the ticks' phase, so the
// line is down for at least PULSEMS. Nothing else is written between.
TEST_F(ComTest, PulseHoldsTheLineLowForAtLeastItsLength) {
    struct pulse_case {
        uint8_t lines;
        int32_t ms;
        uint64_t phase_ms;  // fake time past a tick when the pulse starts
    };
    const pulse_case cases[] = {{com_mcr_dtr, 100, 0},  {com_mcr_dtr, 100, 54},
                                {com_mcr_rts, 100, 30}, {com_mcr_dtr | com_mcr_rts, 1, 10},
                                {com_mcr_dtr, 55, 0},   {com_mcr_rts, 1000, 40}};
    for (const pulse_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "lines " << int(c.lines) << " ms " << c.ms << " phase " << c.phase_ms);
        com_close();
        fake_line_wired(0, true);  // bytes come with RTS low, as a device's do
        ASSERT_NE(open(), nullptr);
        fake_ticks(1);
        fake_advance_ms(c.phase_ms);
        fake_line_take_mcr_changes(0);
        const uint64_t start = fake_now_ms();
        ASSERT_EQ(com_pulse_modem_lines(c.lines, c.ms), 0);
        EXPECT_TRUE(com_pulse_on());
        EXPECT_TRUE(com_needs_tick());
        EXPECT_EQ(com_pulse_modem_lines(c.lines, c.ms), -1) << "one pulse at a time";
        EXPECT_EQ(fake_line_mcr(0), 0x0B & ~c.lines);
        // Reads of the ring would raise a flow-control RTS: not this one.
        receive("x");
        EXPECT_EQ(com_getc(), 'x');
        fake_advance_ms(static_cast<uint64_t>(c.ms) + 2 * pc_tick_ms);

        const std::vector<fake_mcr_change> changes = fake_line_take_mcr_changes(0);
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[0].ms, start);
        EXPECT_EQ(changes[0].mcr, 0x0B & ~c.lines);
        const uint64_t whole = (static_cast<uint64_t>(c.ms) + pc_tick_ms - 1) / pc_tick_ms;
        EXPECT_GT(changes[1].ms, start + whole * pc_tick_ms);
        EXPECT_LE(changes[1].ms, start + (whole + 1) * pc_tick_ms);
        EXPECT_EQ(changes[1].mcr, 0x0B);
        EXPECT_FALSE(com_pulse_on());
        EXPECT_FALSE(com_needs_tick());
    }
    EXPECT_EQ(com_pulse_modem_lines(0, 100), -1) << "no line named";
    com_close();
    EXPECT_EQ(com_pulse_modem_lines(com_mcr_dtr, 100), -1) << "no port open";
    EXPECT_EQ(com_set_modem_lines(true, true), -1);
}

TEST_F(ComTest, PulseEndsRaisedEvenFromADroppedLineAndBeforeTheClose) {
    settings.dtr_off = 1;
    ASSERT_NE(open(), nullptr);
    ASSERT_EQ(com_pulse_modem_lines(com_mcr_dtr, 100), 0);
    EXPECT_EQ(fake_line_mcr(0), 0x0A);
    fake_ticks(3);
    EXPECT_EQ(fake_line_mcr(0), 0x0B) << "the pulse ends high";

    ASSERT_EQ(com_pulse_modem_lines(com_mcr_dtr | com_mcr_rts, 5000), 0);
    fake_line_take_mcr_changes(0);
    com_close();
    const std::vector<fake_mcr_change> changes = fake_line_take_mcr_changes(0);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].mcr, 0x0B) << "a reset is not left held by a closed port";
}

// The download's hold of RTS while its disk is busy outlasts every other
// reason that would raise it meanwhile, and once it ends RTS follows the
// rest: a pulse ending, the ring going below its mark, flow control
// switched off.
TEST_F(ComTest, DiskWriteHoldOfRtsOutlastsPulseAndFlowControl) {
    enum class during { pulse_ends, ring_drains, flow_off };
    struct rts_hold_case {
        const char* what;
        during event;
    };
    const rts_hold_case cases[] = {{"a pulse ends", during::pulse_ends},
                                   {"the ring goes below its mark", during::ring_drains},
                                   {"CTS/RTS is switched off", during::flow_off}};
    for (const rts_hold_case& c : cases) {
        SCOPED_TRACE(c.what);
        com_close();
        fake_line_wired(0, true);  // bytes still come with RTS low, as a device's
        com_state* s = open();
        ASSERT_NE(s, nullptr);
        if (c.event == during::pulse_ends) {
            ASSERT_EQ(com_pulse_modem_lines(com_mcr_rts, 100), 0);
        } else {
            receive(std::string(com_high_water + 10, 'a'));
            EXPECT_EQ(fake_line_mcr(0) & 0x02, 0) << "flow control dropped it";
        }
        com_rts_off();
        EXPECT_EQ(fake_line_mcr(0), 0x09);
        switch (c.event) {
            case during::pulse_ends:
                fake_ticks(5);
                EXPECT_FALSE(com_pulse_on());
                break;
            case during::ring_drains:
                for (int i = 0; i < 11; ++i) ASSERT_EQ(com_getc(), 'a');
                break;
            case during::flow_off:
                ASSERT_EQ(com_set_flow(0), 0);
                break;
        }
        EXPECT_EQ(s->mcr, 0x09);
        EXPECT_EQ(fake_line_mcr(0), 0x09) << "RTS rose before the disk write ended";
        com_rts_on();
        EXPECT_EQ(fake_line_mcr(0), 0x0B);
    }
    // Ended with the ring still at its mark, the hold leaves RTS to flow control.
    com_close();
    fake_line_wired(0, true);
    com_state* s = open();
    ASSERT_NE(s, nullptr);
    receive(std::string(com_high_water + 10, 'a'));
    com_rts_off();
    com_rts_on();
    EXPECT_EQ(fake_line_mcr(0), 0x09) << "the ring is still at its mark";
    for (int i = 0; i < 11; ++i) ASSERT_EQ(com_getc(), 'a');
    EXPECT_EQ(fake_line_mcr(0), 0x0B);
}

// A dropped RTS stays down through the ring's flow control and the
// download's RTS switch; raised again, flow control still has its say.
TEST_F(ComTest, UserRtsDropOutlastsFlowControl) {
    fake_line_wired(0, true);  // bytes still come with RTS low, as a device's
    com_state* s = open();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(com_set_modem_lines(true, false), 0);
    EXPECT_EQ(fake_line_mcr(0), 0x09);
    receive(std::string(com_high_water + 10, 'a'));
    EXPECT_EQ(s->rx_count, com_high_water + 10);
    com_rts_on();
    EXPECT_EQ(s->mcr & 0x02, 0);
    ASSERT_EQ(com_set_modem_lines(true, true), 0);
    EXPECT_EQ(s->mcr & 0x02, 0) << "the ring is still at its mark";
    for (int i = 0; i < 11; ++i) ASSERT_EQ(com_getc(), 'a');
    EXPECT_EQ(s->mcr, 0x0B);
    EXPECT_EQ(fake_line_mcr(0), 0x0B);

    ASSERT_EQ(com_set_modem_lines(false, true), 0);
    EXPECT_EQ(fake_line_mcr(0), 0x0A);
    com_rts_off();
    com_rts_on();
    EXPECT_EQ(fake_line_mcr(0), 0x0A) << "DTR is the user's alone";
}

}  // namespace
