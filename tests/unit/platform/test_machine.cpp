// The PC model over the fake: the 8250 as the driver sees it, the 8259 and
// the interrupt flag gating delivery, the tick, halts and the fake's clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/common/machine_internal.h"
#include "platform/dos.h"
#include "platform/fake/fake.h"

// A receive error as an environment reports it (uart.cpp).
void uart_line_status(int port, uint8_t lsr_bits);

namespace {

constexpr uint16_t com1 = 0x3F8;
constexpr uint16_t com2 = 0x2F8;
constexpr uint16_t reg_data = 0, reg_ier = 1, reg_iir = 2, reg_lcr = 3, reg_mcr = 4, reg_lsr = 5,
                   reg_msr = 6;
constexpr uint16_t pic_command = 0x20, pic_data = 0x21;
constexpr uint8_t mcr_dtr_rts_out2 = 0x0B;

uint8_t in(uint16_t reg, uint16_t base = com1) {
    return port_in(base + reg);
}
void out(uint16_t reg, uint8_t value, uint16_t base = com1) {
    port_out(base + reg, value);
}

// What the handlers saw; reset for every test.
struct probe_state {
    uint16_t base = com1;
    bool send_eoi = true;
    int serial_calls = 0;
    std::string received;
    std::string log;
    std::vector<uint64_t> tick_times;
    bool tick_advances = false;  // the first tick moves the clock from inside
    int fifo_reads = 100;        // bytes rts_dropping_handler takes at most
};
probe_state probe;

// A serial handler in the driver's shape: drains RBR, ends the interrupt.
void serial_handler() {
    ++probe.serial_calls;
    while (in(reg_lsr, probe.base) & 0x01)
        probe.received += static_cast<char>(in(reg_data, probe.base));
    if (probe.send_eoi) port_out(pic_command, 0x20);
}

void tick_handler() {
    probe.tick_times.push_back(fake_now_ms());
}

class Machine : public ::testing::Test {
   protected:
    void SetUp() override {
        fake_reset();
        probe = probe_state{};
    }

    // COM1 open, receiving, its IRQ4 unmasked with the handler installed.
    static void open_com1(uint8_t ier = 0x01) {
        ASSERT_EQ(bios_data_word(bda_com_base), com1);
        out(reg_mcr, mcr_dtr_rts_out2);
        out(reg_ier, ier);
        set_vector(0x0C, serial_handler);
        port_out(pic_data, port_in(pic_data) & ~0x10);
    }
};

TEST_F(Machine, BiosDataAreaOpensLinesOnDemand) {
    fake_reset(100, 30);
    fake_line_present(1, false);
    EXPECT_EQ(bios_data_word(bda_screen_cols), 100);
    EXPECT_EQ(bios_data_byte(bda_last_row), 29);

    EXPECT_FALSE(fake_line_open(2));
    EXPECT_EQ(in(reg_lsr, 0x3E8), 0xFF);  // no chip before the line is open
    EXPECT_EQ(bios_data_word(bda_com_base + 4), 0x3E8);
    EXPECT_TRUE(fake_line_open(2));
    EXPECT_EQ(in(reg_lsr, 0x3E8), 0x60);

    EXPECT_EQ(bios_data_word(bda_com_base + 2), 0);
    EXPECT_NE(std::string(bios_com_failure(1)).find("COM2"), std::string::npos);
    EXPECT_FALSE(fake_line_open(1));

    bios_com_release(2);
    EXPECT_TRUE(fake_line_open(2));  // kept for the port's reopening
    EXPECT_EQ(in(reg_lsr, 0x3E8), 0xFF);
}

TEST_F(Machine, ReleasedLineIsTakenUpByItsPortAndClosedOnlyByAnother) {
    ASSERT_EQ(bios_data_word(bda_com_base), com1);
    out(reg_lcr, 0x03);
    fake_line_push(0, "AB");  // waiting in the line, not taken by the chip yet
    fake_line_tx_blocked(0, true);
    out(reg_data, 'x');  // on its way to the host

    bios_com_release(0);
    EXPECT_TRUE(fake_line_open(0)) << "the release hung the line up";
    EXPECT_EQ(in(reg_lsr), 0xFF);  // but the chip is gone

    ASSERT_EQ(bios_data_word(bda_com_base), com1);
    EXPECT_EQ(in(reg_lcr), 0x00);  // a chip in its reset state, to be programmed anew
    out(reg_mcr, 0x03);
    EXPECT_EQ(in(reg_data), 'A');
    EXPECT_EQ(in(reg_data), 'B');
    fake_line_tx_blocked(0, false);
    fake_deliver();
    EXPECT_EQ(fake_line_take_sent(0), "x");

    // A port that cannot be opened leaves the old line to fall back on;
    // one that opens closes it.
    bios_com_release(0);
    fake_line_present(2, false);
    EXPECT_EQ(bios_data_word(bda_com_base + 4), 0);
    EXPECT_TRUE(fake_line_open(0));
    EXPECT_EQ(bios_data_word(bda_com_base + 2), com2);
    EXPECT_FALSE(fake_line_open(0));
    EXPECT_TRUE(fake_line_open(1));

    // The program's end closes what it released.
    bios_com_release(1);
    EXPECT_TRUE(fake_line_open(1));
    machine_close_released_lines();
    EXPECT_FALSE(fake_line_open(1));
}

TEST_F(Machine, IirReportsConditionsInPriorityOrder) {
    open_com1(0x00);
    set_vector(0x0C, nullptr);  // polled here, no handler takes the conditions
    fake_line_push(0, "A");
    uart_line_status(0, 0x04);                // parity error
    fake_line_modem(0, line_dsr | line_dcd);  // CTS drops
    EXPECT_EQ(in(reg_iir), 0x01);             // nothing enabled, nothing reported

    out(reg_ier, 0x0F);  // the transmitter is empty: enabling its interrupt raises it
    EXPECT_EQ(in(reg_iir), 0x06);
    EXPECT_EQ(in(reg_lsr), 0x65);  // parity, data ready, THRE, TEMT
    EXPECT_EQ(in(reg_lsr), 0x61);  // the error bit went with the read
    EXPECT_EQ(in(reg_iir), 0x04);
    EXPECT_EQ(in(reg_data), 'A');
    EXPECT_EQ(in(reg_iir), 0x02);
    EXPECT_EQ(in(reg_iir), 0x00);  // reading 02h cleared it
    EXPECT_EQ(in(reg_msr), 0xA1);  // DSR, DCD, CTS changed
    EXPECT_EQ(in(reg_iir), 0x01);

    out(reg_data, 'x');  // each byte written empties the holding register anew
    EXPECT_EQ(in(reg_iir), 0x02);
}

TEST_F(Machine, ModemStatusDeltasUntilRead) {
    struct row {
        uint8_t from, to, msr;
    } rows[] = {
        {0xB0, 0xA0, 0xA1},  // CTS off: DCTS
        {0xB0, 0x90, 0x92},  // DSR off: DDSR
        {0xB0, 0xF0, 0xF0},  // RI on: no delta, only its trailing edge counts
        {0xF0, 0xB0, 0xB4},  // RI off: TERI
        {0xB0, 0x30, 0x38},  // DCD off: DDCD
        {0x00, 0xB0, 0xBB},  // CTS, DSR, DCD on
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << int(r.from) << " -> " << int(r.to));
        fake_reset();
        fake_line_modem(0, r.from);
        ASSERT_EQ(bios_data_word(bda_com_base), com1);
        EXPECT_EQ(in(reg_msr), r.from);
        fake_line_modem(0, r.to);
        EXPECT_EQ(in(reg_msr), r.msr);
        EXPECT_EQ(in(reg_msr), r.to);
    }
}

TEST_F(Machine, ReceiveBufferIsRefilledOnlyAfterItIsRead) {
    open_com1(0x00);
    fake_line_push(0, "AB");
    EXPECT_EQ(in(reg_lsr)&0x01, 0x01);
    EXPECT_EQ(in(reg_lsr)&0x01, 0x01);
    EXPECT_EQ(fake_line_pending(0), 1u);  // B waits in the line, not overwriting A
    EXPECT_EQ(in(reg_data), 'A');
    EXPECT_EQ(in(reg_lsr)&0x01, 0x01);
    EXPECT_EQ(fake_line_pending(0), 0u);
    EXPECT_EQ(in(reg_data), 'B');
    EXPECT_EQ(in(reg_lsr)&0x01, 0x00);
    in(reg_data);
    EXPECT_EQ(in(reg_lsr)&0x01, 0x00);
}

TEST_F(Machine, RtsLowHoldsALineWithoutModemWiringBack) {
    open_com1(0x00);
    out(reg_mcr, 0x09);  // DTR and OUT2, RTS low
    std::string sent;
    for (int i = 0; i < 10000; ++i) sent += static_cast<char>('a' + i % 26);
    fake_line_push(0, sent);
    fake_advance_ms(5000);
    EXPECT_EQ(in(reg_lsr)&0x01, 0x00);
    EXPECT_EQ(fake_line_pending(0), sent.size());

    // Drop RTS now and then while reading: the byte the chip holds stays
    // readable, nothing more comes, nothing is lost.
    std::string got;
    out(reg_mcr, mcr_dtr_rts_out2);
    for (int guard = 0; got.size() < sent.size() && guard < 100000; ++guard) {
        if (got.size() % 1000 == 999) {
            out(reg_mcr, 0x09);
            if (in(reg_lsr)&0x01) got += static_cast<char>(in(reg_data));
            fake_advance_ms(100);
            ASSERT_EQ(in(reg_lsr)&0x01, 0x00);
            out(reg_mcr, mcr_dtr_rts_out2);
        }
        if (in(reg_lsr)&0x01) {
            got += static_cast<char>(in(reg_data));
        } else {
            fake_deliver();  // the line refills its buffer from the host
        }
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(fake_line_pending(0), 0u);
}

// A handler in the shape of a driver at its high-water mark: it lowers RTS
// at once, then takes what the chip still reports, at most probe.fifo_reads
// bytes.
void rts_dropping_handler() {
    ++probe.serial_calls;
    out(reg_mcr, 0x09);
    for (int n = 0; n < probe.fifo_reads && in(reg_iir) == 0x04; ++n) {
        EXPECT_EQ(in(reg_lsr)&0x01, 0x01);
        probe.received += static_cast<char>(in(reg_data));
    }
    port_out(pic_command, 0x20);
}

TEST_F(Machine, TakenInterruptFillsAFifoThatLoweringRtsDoesNotHoldBack) {
    open_com1();
    set_vector(0x0C, rts_dropping_handler);
    std::string sent;
    for (int i = 0; i < 40; ++i) sent += static_cast<char>('A' + i);
    fake_line_push(0, sent);
    fake_deliver();
    EXPECT_EQ(probe.serial_calls, 1);
    EXPECT_EQ(probe.received, sent.substr(0, 16));
    EXPECT_EQ(fake_line_pending(0), 24u);
    EXPECT_EQ(in(reg_iir), 0x01);
    fake_advance_ms(100);  // RTS low: nothing more comes
    EXPECT_EQ(probe.serial_calls, 1);
    EXPECT_EQ(in(reg_lsr)&0x01, 0x00);

    // What a handler leaves in the FIFO stays readable with RTS low, and no
    // more than the FIFO held.
    probe.fifo_reads = 1;
    out(reg_mcr, mcr_dtr_rts_out2);
    fake_deliver();
    EXPECT_EQ(probe.serial_calls, 2);
    EXPECT_EQ(probe.received, sent.substr(0, 17));
    set_vector(0x0C, nullptr);
    while (in(reg_lsr)&0x01) probe.received += static_cast<char>(in(reg_data));
    EXPECT_EQ(probe.received, sent.substr(0, 32));

    // The last interrupt takes only what the line has.
    set_vector(0x0C, rts_dropping_handler);
    probe.fifo_reads = 100;
    out(reg_mcr, mcr_dtr_rts_out2);
    fake_deliver();
    EXPECT_EQ(probe.serial_calls, 3);
    EXPECT_EQ(probe.received, sent);
    EXPECT_EQ(fake_line_pending(0), 0u);
}

// A string read of the data register takes what the chip may hand over
// now: all the line holds with RTS up, only the taken FIFO with RTS low, and
// never a byte that came with an error before its LSR read.
TEST_F(Machine, StringReadTakesTheRunTheLineMaySend) {
    open_com1(0x00);
    set_vector(0x0C, nullptr);
    std::string sent;
    for (int i = 0; i < 40; ++i) sent += static_cast<char>('A' + i);
    uint8_t buf[64];
    auto take = [&](int n) {
        int got = port_in_string(com1, buf, n);
        return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(got > 0 ? got : 0));
    };

    fake_line_push(0, sent);
    EXPECT_EQ(take(5), sent.substr(0, 5));
    EXPECT_EQ(take(64), sent.substr(5));
    EXPECT_EQ(take(64), "");
    EXPECT_EQ(in(reg_lsr)&0x01, 0x00);

    // RTS low after a taken interrupt: the FIFO's 16 and no more.
    out(reg_ier, 0x01);
    set_vector(0x0C, rts_dropping_handler);
    probe.fifo_reads = 0;
    fake_line_push(0, sent);
    fake_deliver();
    EXPECT_EQ(probe.serial_calls, 1);
    EXPECT_EQ(take(64), sent.substr(0, 16));
    EXPECT_EQ(take(64), "");
    out(reg_mcr, mcr_dtr_rts_out2);
    set_vector(0x0C, nullptr);
    EXPECT_EQ(take(64), sent.substr(16));

    // A byte with a framing error ends the run before it; LSR reports it
    // and the run goes on from it.
    fake_line_push(0, "abc");
    uart_line_status(0, 0x08);  // came with the c
    fake_line_push(0, "def");
    EXPECT_EQ(take(64), "ab");
    EXPECT_EQ(take(64), "");
    EXPECT_EQ(in(reg_lsr)&0x09, 0x09);
    EXPECT_EQ(take(64), "cdef");

    // Other registers, other ports and an open divisor latch give nothing.
    fake_line_push(0, "xy");
    EXPECT_EQ(port_in_string(com1 + reg_lsr, buf, 8), 0);
    EXPECT_EQ(port_in_string(pic_command, buf, 8), 0);
    out(reg_lcr, 0x83);
    EXPECT_EQ(take(8), "");
    out(reg_lcr, 0x03);
    EXPECT_EQ(take(8), "xy");
}

// A delivery pass with no poll and no tick due skips the chips unless
// something may have let a request through; each such thing must bring the
// next pass to them, with the clock standing still.
void one_byte_handler() {
    ++probe.serial_calls;
    if (in(reg_lsr)&0x01) probe.received += static_cast<char>(in(reg_data));
    port_out(pic_command, 0x20);
}

TEST_F(Machine, QuickPassesLoseNoByteAndNoTick) {
    open_com1();
    set_vector(0x0C, one_byte_handler);
    fake_line_push(0, "abc");
    fake_deliver();
    // The next byte moving up into RBR and the EOI are news enough.
    for (int i = 0; i < 10 && probe.received.size() < 3; ++i) cpu_enable();
    EXPECT_EQ(probe.received, "abc");
    EXPECT_EQ(fake_now_ms(), 0u);

    struct row {
        const char* name;
        void (*hold)();
        void (*let_go)();
    } rows[] = {
        {"receive interrupt enabled", [] { out(reg_ier, 0x00); }, [] { out(reg_ier, 0x01); }},
        {"OUT2 raised", [] { out(reg_mcr, 0x03); }, [] { out(reg_mcr, mcr_dtr_rts_out2); }},
        {"IRQ unmasked", [] { port_out(pic_data, 0xFF); }, [] { port_out(pic_data, 0xEF); }},
        {"handler installed", [] { set_vector(0x0C, nullptr); },
         [] { set_vector(0x0C, one_byte_handler); }},
        {"flag set", [] { cpu_disable(); }, [] {}},  // cpu_enable below lets it go
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        probe.received.clear();
        r.hold();
        fake_line_push(0, "x");
        fake_deliver();
        cpu_halt();  // not woken: nothing may be delivered yet
        EXPECT_EQ(probe.received, "");
        r.let_go();
        cpu_enable();
        EXPECT_EQ(probe.received, "x");
    }

    // Ticks come on the clock alone, news or none.
    set_vector(0x1C, tick_handler);
    uint64_t start = fake_now_ms();
    fake_advance_ms(3 * 55);
    EXPECT_EQ(probe.tick_times.size(), 3u);
    EXPECT_EQ(fake_now_ms(), start + 165);
}

TEST_F(Machine, SerialIrqIsGatedByOut2MaskFlagAndEnable) {
    struct row {
        const char* name;
        uint16_t base;
        uint8_t vector, mask, mcr, ier;
        bool interrupts_on;
        int calls;
    } rows[] = {
        {"COM1 open", com1, 0x0C, 0xEF, 0x0B, 0x01, true, 1},
        {"COM2 on IRQ3", com2, 0x0B, 0xF7, 0x0B, 0x01, true, 1},
        {"COM2 with IRQ4 unmasked", com2, 0x0B, 0xEF, 0x0B, 0x01, true, 0},
        {"OUT2 off", com1, 0x0C, 0xEF, 0x03, 0x01, true, 0},
        {"IRQ4 masked", com1, 0x0C, 0xFF, 0x0B, 0x01, true, 0},
        {"receive interrupt off", com1, 0x0C, 0xEF, 0x0B, 0x0C, true, 0},
        {"interrupt flag clear", com1, 0x0C, 0xEF, 0x0B, 0x01, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_reset();
        probe = probe_state{};
        probe.base = r.base;
        ASSERT_EQ(bios_data_word(bda_com_base + (r.base == com1 ? 0 : 2)), r.base);
        out(reg_mcr, r.mcr, r.base);
        out(reg_ier, r.ier, r.base);
        set_vector(r.vector, serial_handler);
        port_out(pic_data, r.mask);
        if (!r.interrupts_on) cpu_disable();
        fake_line_push(r.base == com1 ? 0 : 1, "x");
        fake_deliver();
        EXPECT_EQ(probe.serial_calls, r.calls);
        if (!r.interrupts_on) {
            cpu_enable();  // delivers what waited
            EXPECT_EQ(probe.serial_calls, 1);
        }
    }
}

TEST_F(Machine, SerialIrqStaysInServiceUntilEndOfInterrupt) {
    open_com1();
    probe.send_eoi = false;
    fake_line_push(0, "a");
    fake_deliver();
    ASSERT_EQ(probe.serial_calls, 1);
    EXPECT_EQ(port_in(pic_command), 0x10);

    fake_line_push(0, "b");
    fake_deliver();
    cpu_halt();
    EXPECT_EQ(probe.serial_calls, 1);

    port_out(pic_command, 0x20);
    EXPECT_EQ(port_in(pic_command), 0x00);
    fake_deliver();
    EXPECT_EQ(probe.serial_calls, 2);
    EXPECT_EQ(probe.received, "ab");
}

// A serial handler that enables interrupts and lets time pass; a tick handler
// that does the same on its first run.
void logging_serial_handler() {
    probe.log += "S<";
    cpu_enable();
    fake_advance_ms(55);
    probe.received += static_cast<char>(in(reg_data));
    cpu_disable();
    port_out(pic_command, 0x20);
    probe.log += "S>";
}

void logging_tick_handler() {
    probe.log += "T<";
    if (probe.tick_advances) {
        probe.tick_advances = false;
        fake_advance_ms(110);
    }
    probe.log += "T>";
}

TEST_F(Machine, TicksNestInSerialHandlersAndNothingNestsInItself) {
    open_com1();
    set_vector(0x0C, logging_serial_handler);
    set_vector(0x1C, logging_tick_handler);
    probe.tick_advances = true;
    fake_line_push(0, "ab");
    fake_deliver();
    // The tick at 55 ms runs inside the serial handler; the two ticks that
    // fall due inside it run after it, one by one; the second byte waits for
    // the next delivery.
    EXPECT_EQ(probe.log, "S<T<T>T<T>T<T>S>");
    EXPECT_EQ(probe.received, "a");
    probe.log.clear();
    fake_deliver();
    EXPECT_EQ(probe.log, "S<T<T>S>");
    EXPECT_EQ(probe.received, "ab");
}

TEST_F(Machine, TicksArriveInOrderAndPiledUpTicksAreAllDelivered) {
    set_vector(0x1C, tick_handler);
    fake_advance_ms(200);
    EXPECT_EQ(probe.tick_times, (std::vector<uint64_t>{55, 110, 165}));

    cpu_disable();
    fake_advance_ms(3000);
    EXPECT_EQ(probe.tick_times.size(), 3u);
    cpu_enable();
    ASSERT_EQ(probe.tick_times.size(), 58u);  // every 55 ms up to 3190
    EXPECT_EQ(probe.tick_times.back(), 3200u);

    fake_ticks(2);
    EXPECT_EQ(probe.tick_times.size(), 60u);
    EXPECT_EQ(probe.tick_times.back(), 3300u);
}

TEST_F(Machine, HaltSleepsToTheNextTickUnlessSomethingIsDue) {
    set_vector(0x1C, tick_handler);
    cpu_halt();
    EXPECT_EQ(fake_now_ms(), 55u);
    fake_advance_ms(20);
    cpu_halt();
    EXPECT_EQ(fake_now_ms(), 110u);
    EXPECT_EQ(probe.tick_times.size(), 2u);

    fake_key(0x1E61);
    cpu_halt();
    EXPECT_EQ(fake_now_ms(), 110u);
    EXPECT_EQ(bios_kbd_read(), 0x1E61);

    // A key looked at and left in the buffer does not keep a halt awake (a
    // loop waiting for the line with its key queue full would spin); the
    // next key does.
    fake_key(0x1E61);
    EXPECT_EQ(bios_kbd_peek(), 0x1E61);
    cpu_halt();
    EXPECT_EQ(fake_now_ms(), 165u);
    fake_key(0x3062);
    cpu_halt();
    EXPECT_EQ(fake_now_ms(), 165u);
    EXPECT_EQ(bios_kbd_read(), 0x1E61);
    EXPECT_EQ(bios_kbd_read(), 0x3062);

    open_com1();
    fake_line_push(0, "z");
    cpu_halt();
    EXPECT_EQ(probe.received, "z");
    EXPECT_EQ(fake_now_ms(), 165u);

    // With the flag clear the overdue tick cannot wake a halt: it sleeps a
    // tick's length each time instead of returning at once.
    cpu_disable();
    cpu_halt();
    cpu_halt();
    EXPECT_EQ(fake_now_ms(), 275u);
    EXPECT_EQ(probe.tick_times.size(), 3u);
    cpu_enable();
    EXPECT_EQ(probe.tick_times.size(), 5u);
}

// cpu_idle sleeps without the tick: it wakes for a byte or a key, and the
// ticks that fell due meanwhile run at the wake, each once, in order.
void wake_with_byte() {
    fake_line_push(0, "z");
}
void wake_with_key() {
    fake_key(0x1E61);
}

TEST_F(Machine, IdleSleepsPastTheTickAndDeliversTheDueTicksAtTheWake) {
    open_com1();
    set_vector(0x1C, tick_handler);
    fake_idle_wake(1000, wake_with_byte);
    cpu_idle();
    EXPECT_EQ(fake_idle_sleeps(), 1);
    EXPECT_EQ(fake_now_ms(), 1000u);
    EXPECT_EQ(probe.received, "z");
    EXPECT_EQ(probe.tick_times, std::vector<uint64_t>(18, 1000));  // 55 ... 990
    EXPECT_EQ(machine_next_tick_ms(), 19u * 55);

    fake_idle_wake(500, wake_with_key);
    cpu_idle();
    EXPECT_EQ(fake_idle_sleeps(), 2);
    EXPECT_EQ(bios_kbd_peek(), 0x1E61);
    EXPECT_EQ(probe.tick_times.size(), 27u);  // to 1485

    // Something waiting: no sleep.
    cpu_idle();
    EXPECT_EQ(fake_idle_sleeps(), 2);
    EXPECT_EQ(bios_kbd_read(), 0x1E61);
    fake_line_push(0, "y");
    cpu_idle();
    EXPECT_EQ(fake_idle_sleeps(), 2);
    EXPECT_EQ(probe.received, "zy");

    // With the flag clear it is a halt that keeps its tick.
    cpu_disable();
    cpu_idle();
    EXPECT_EQ(fake_idle_sleeps(), 2);
    EXPECT_EQ(fake_now_ms(), 1540u);
    cpu_enable();
    EXPECT_EQ(probe.tick_times.size(), 28u);
}

TEST_F(Machine, IdleWithNothingToWakeItEndsTheTest) {
    EXPECT_DEATH(cpu_idle(), "nothing to wake it");
}

TEST_F(Machine, HaltWithNothingScriptedEndsTheTest) {
    fake_halt_limit_ms(1000);
    EXPECT_DEATH(bios_kbd_read(), "nobody scripted");
}

TEST_F(Machine, TransmitterTakesTheReserveBeyondNotReady) {
    ASSERT_EQ(bios_data_word(bda_com_base), com1);
    fake_line_tx_blocked(0, true);
    std::string bytes;
    for (size_t i = 0; i < line_out_capacity + line_out_reserve; ++i) {
        bytes += static_cast<char>(i % 251);
    }
    for (size_t i = 0; i < line_out_capacity; ++i) out(reg_data, bytes[i]);

    // Not ready: the read sleeps until the next tick instead of spinning.
    EXPECT_EQ(in(reg_lsr)&0x60, 0x00);
    EXPECT_EQ(fake_now_ms(), 55u);

    for (size_t i = line_out_capacity; i < bytes.size(); ++i) out(reg_data, bytes[i]);
    out(reg_data, '!');  // beyond the reserve: dropped
    fake_line_tx_blocked(0, false);
    EXPECT_EQ(fake_line_take_sent(0), bytes);

    // A full buffer on a line that takes it drains during the wait, with no
    // time passing.
    for (size_t i = 0; i < line_out_capacity; ++i) out(reg_data, 'y');
    EXPECT_EQ(in(reg_lsr)&0x60, 0x60);
    EXPECT_EQ(fake_now_ms(), 55u);
    EXPECT_EQ(fake_line_take_sent(0), std::string(line_out_capacity, 'y'));
}

// A string write of THR takes what the line's buffer has room for below the
// ready mark (the reserve stays for the interrupt's bytes), each byte in the
// trace as a byte write would be; a busy transmitter, a break, an open
// divisor latch, another register or port take nothing.
TEST_F(Machine, StringWriteTakesWhatTheTransmitterHasRoomFor) {
    ASSERT_EQ(bios_data_word(bda_com_base), com1);
    fake_take_trace();
    fake_line_tx_blocked(0, true);
    std::string bytes;
    for (size_t i = 0; i < line_out_capacity + 100; ++i) bytes += static_cast<char>(i % 253);
    const uint8_t* run = reinterpret_cast<const uint8_t*>(bytes.data());

    EXPECT_EQ(port_out_string(com1, run, 3), 3);
    EXPECT_EQ(fake_take_trace(),
              (std::vector<std::string>{"out 3F8 00", "out 3F8 01", "out 3F8 02"}));
    EXPECT_EQ(port_out_string(com1, run + 3, static_cast<int>(bytes.size()) - 3),
              static_cast<int>(line_out_capacity) - 3);
    EXPECT_EQ(fake_take_trace().size(), line_out_capacity - 3);
    EXPECT_EQ(port_out_string(com1, run, 10), 0);  // the holding register stays full
    EXPECT_EQ(in(reg_lsr)&0x60, 0x00);
    out(reg_data, '!');  // the interrupt's reserve is still there
    fake_line_tx_blocked(0, false);
    EXPECT_EQ(fake_line_take_sent(0), bytes.substr(0, line_out_capacity) + "!");

    out(reg_lcr, 0x43);  // a break
    EXPECT_EQ(port_out_string(com1, run, 4), 0);
    out(reg_lcr, 0x83);  // the divisor latch
    EXPECT_EQ(port_out_string(com1, run, 4), 0);
    out(reg_lcr, 0x03);
    EXPECT_EQ(port_out_string(com1 + reg_lsr, run, 4), 0);
    EXPECT_EQ(port_out_string(pic_data, run, 4), 0);
    EXPECT_EQ(port_out_string(com2 + reg_data, run, 4), 0);  // no chip: the line is not open
    EXPECT_EQ(port_out_string(com1, run, 0), 0);
    EXPECT_EQ(fake_line_take_sent(0), "");
    EXPECT_EQ(port_out_string(com1, run, 4), 4);
    EXPECT_EQ(fake_line_take_sent(0), bytes.substr(0, 4));
}

TEST_F(Machine, LineHearsSpeedFramingModemControlAndBreak) {
    ASSERT_EQ(bios_data_word(bda_com_base), com1);
    fake_take_trace();
    out(reg_lcr, 0x83);
    out(reg_ier, 0x00);               // divisor high byte
    out(reg_data, 12);                // divisor low byte
    EXPECT_EQ(fake_line_bps(0), 0u);  // not while the latch is open
    EXPECT_EQ(in(reg_data), 12);
    out(reg_lcr, 0x1B);
    EXPECT_EQ(fake_line_bps(0), 9600u);
    EXPECT_EQ(fake_line_lcr(0), 0x1B);

    out(reg_lcr, 0x5B);
    EXPECT_TRUE(fake_line_break(0));
    out(reg_lcr, 0x1B);
    EXPECT_FALSE(fake_line_break(0));
    out(reg_mcr, 0x0B);
    EXPECT_EQ(fake_line_mcr(0), 0x0B);
    port_out(pic_command, 0x20);

    EXPECT_EQ(fake_take_trace(),
              (std::vector<std::string>{"out 3FB 83", "out 3F9 00", "out 3F8 0C", "out 3FB 1B",
                                        "out 3FB 5B", "out 3FB 1B", "out 3FC 0B", "out 020 20"}));
}

// What the program hears of its line, one answer per '?' in the steps:
// L the device goes, B it is back, H the peer hangs up for good, P the host
// sends a byte, R the chip's byte is read.
TEST_F(Machine, LineEventsTellEachLossAndReturnOnce) {
    struct event_case {
        const char* what;
        const char* steps;
        const char* told;  // - steady, l lost, e ended, b back
    };
    const event_case cases[] = {
        {"lost, then back, each once", "L??B??", "l-b-"},
        {"gone and back between two questions", "LB??", "lb"},
        {"back and gone again between two questions", "L?BL???", "lbl-"},
        {"a peer that ends", "H??", "e-"},
        {"the bytes before the loss come first", "PL?R??", "-l-"},
        {"nothing happens", "P?R?", "--"},
    };
    for (const event_case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_reset();
        ASSERT_EQ(bios_data_word(bda_com_base), com1);
        out(reg_mcr, 0x03);  // RTS: the host may send
        std::string told;
        for (const char* step = c.steps; *step; ++step) {
            switch (*step) {
                case 'L':
                    fake_line_lose(0);
                    break;
                case 'B':
                    fake_line_back(0);
                    break;
                case 'H':
                    fake_line_hang_up(0);
                    break;
                case 'P':
                    fake_line_push(0, "x");
                    break;
                case 'R':
                    EXPECT_EQ(in(reg_data), 'x');
                    break;
                case '?':
                    told += "-leb"[bios_com_line_event(0)];
                    break;
            }
        }
        EXPECT_EQ(told, c.told);
    }
    EXPECT_EQ(bios_com_line_event(1), bios_line_steady);  // no line open there
}

TEST_F(Machine, LostLineReadsAsHungUpAndDropsWhatIsSent) {
    open_com1();
    fake_line_lose(0);
    EXPECT_EQ(in(reg_msr)&0xF0, line_cts);  // DSR and DCD off; CTS on, so sends go
    fake_line_push(0, "late");
    for (int i = 0; i < 5000; ++i) out(reg_data, 'z');  // more than the line holds
    fake_deliver();
    EXPECT_EQ(in(reg_lsr)&0x61, 0x60);  // nothing came, the transmitter empties
    EXPECT_EQ(fake_line_take_sent(0), "");
    EXPECT_EQ(probe.received, "");

    fake_line_back(0);
    EXPECT_EQ(in(reg_msr)&0xF0, line_cts | line_dsr | line_dcd);
    fake_line_push(0, "again");
    fake_deliver();
    out(reg_data, 'y');
    EXPECT_EQ(probe.received, "again");
    EXPECT_EQ(fake_line_take_sent(0), "y");
}

// Opening the port again keeps a lost device (it comes back by itself) and
// dials an ended peer anew; when that fails, the next opening falls back on
// the ended line.
TEST_F(Machine, ReopenedPortKeepsALostDeviceAndDialsAnEndedPeerAnew) {
    ASSERT_EQ(bios_data_word(bda_com_base), com1);
    fake_line_lose(0);
    EXPECT_EQ(bios_com_line_event(0), bios_line_lost);
    bios_com_release(0);
    ASSERT_EQ(bios_data_word(bda_com_base), com1);
    EXPECT_TRUE(machine_line(0)->lost);
    EXPECT_EQ(bios_com_line_event(0), bios_line_steady);  // told already
    fake_line_back(0);
    EXPECT_EQ(bios_com_line_event(0), bios_line_back);

    fake_line_hang_up(0);
    EXPECT_EQ(bios_com_line_event(0), bios_line_ended);
    fake_line_present(0, false);  // the host does not answer
    bios_com_release(0);
    EXPECT_EQ(bios_data_word(bda_com_base), 0);
    EXPECT_NE(std::string(bios_com_failure(0)).find("no such line"), std::string::npos);
    ASSERT_EQ(bios_data_word(bda_com_base), com1);  // the fall-back: the ended line
    EXPECT_TRUE(machine_line(0)->lost);
    EXPECT_EQ(bios_com_line_event(0), bios_line_steady);

    fake_line_present(0, true);
    bios_com_release(0);
    ASSERT_EQ(bios_data_word(bda_com_base), com1);
    EXPECT_FALSE(machine_line(0)->lost);
    EXPECT_EQ(bios_com_line_event(0), bios_line_back);
    out(reg_mcr, 0x03);
    fake_line_push(0, "hello");
    EXPECT_EQ(in(reg_data), 'h');  // the new call carries bytes
    out(reg_data, '!');
    EXPECT_EQ(fake_line_take_sent(0), "!");
}

TEST_F(Machine, KeyboardBufferTakesSixteenScriptedKeysAtATime) {
    fake_keys("a!A1 \r\x1b\x03\bqrstuvwxyz");
    EXPECT_EQ(kbd_buffer_count(), 16);
    EXPECT_EQ(fake_keys_pending(), 19u);
    EXPECT_EQ(bios_kbd_peek(), 0x1E61);
    EXPECT_EQ(bios_kbd_peek(), 0x1E61);  // peeking leaves it there

    std::vector<uint16_t> codes;
    while (fake_keys_pending() > 0) codes.push_back(bios_kbd_read());
    EXPECT_EQ(codes, (std::vector<uint16_t>{0x1E61, 0x0221, 0x1E41, 0x0231, 0x3920, 0x1C0D, 0x011B,
                                            0x2E03, 0x0E08, 0x1071, 0x1372, 0x1F73, 0x1474, 0x1675,
                                            0x2F76, 0x1177, 0x2D78, 0x1579, 0x2C7A}));
    EXPECT_EQ(fake_now_ms(), 0u);  // the keys were there: no halt slept
    EXPECT_EQ(bios_kbd_peek(), 0);
    EXPECT_FALSE(kbd_buffer_put(0));
}

TEST(FakeDos, ClockConsoleChildrenAndExit) {
    fake_reset();
    dos_time_of_day t = dos_get_time();
    EXPECT_EQ((std::vector<int>{t.hour, t.minute, t.second, t.hundredths}),
              (std::vector<int>{13, 45, 30, 0}));
    fake_advance_ms(1234);
    EXPECT_EQ(dos_get_time().second, 31);
    EXPECT_EQ(dos_get_time().hundredths, 23);

    fake_set_date(1996, 2, 28);
    fake_set_time(23, 59, 59);
    fake_advance_ms(1500);
    t = dos_get_time();
    dos_date d = dos_get_date();
    EXPECT_EQ((std::vector<int>{d.year, d.month, d.day, t.hour, t.minute, t.second, t.hundredths}),
              (std::vector<int>{1996, 2, 29, 0, 0, 0, 50}));

    con_puts(1, "ab");
    con_write(2, "xyz", 2);
    EXPECT_EQ(fake_take_console(1), "ab");
    EXPECT_EQ(fake_take_console(2), "xy");
    EXPECT_EQ(fake_take_console(2), "");

    const char* argv[] = {"COMMAND", "-c", "ls", nullptr};
    fake_exec_status(3);
    EXPECT_EQ(dos_exec("/bin/sh", argv), 3);
    EXPECT_EQ(fake_take_execs(), (std::vector<std::string>{"/bin/sh -c ls"}));

    static int critical_code;
    dos_set_critical_handler([](int code) { critical_code = code; });
    dos_critical_error(2);
    EXPECT_EQ(critical_code, 2);

    try {
        dos_exit(5);
        FAIL() << "dos_exit returned";
    } catch (const fake_exit& e) {
        EXPECT_EQ(e.status, 5);
    }
}

}  // namespace
