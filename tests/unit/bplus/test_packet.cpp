// The B Plus packet layer over the fake machine: the reception engine in
// both modes, frames as they go out, the send-ahead window, cumulative
// acknowledgements and resends, gaps, and acknowledgements that come late.
//
// The host's frames are built here with a check computed independently of
// the code under test. The host speaks from the user tick: a script of steps,
// each sent once the engine has drained the line and the step's delay has
// passed, and optionally an answer to every ENQ pair TSUBAME sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "bplus/check.h"
#include "bplus/link.h"
#include "bplus/packet.h"
#include "bplus/state.h"
#include "fake_ui.h"
#include "host_frames.h"
#include "line_settings.h"
#include "platform/common/machine_internal.h"
#include "platform/fake/fake.h"
#include "platform/keycodes.h"
#include "platform/pc.h"
#include "program_reset.h"
#include "serial/com.h"

namespace {

constexpr uint16_t space_key = key_space;
constexpr uint8_t vector_user_tick = 0x1C;
const std::string nak = "\x15";
const std::string enq_pair = "\x05\x05";

// ---- the host's side ------------------------------------------------------

using host_frames::ack;
using host_frames::checksum;
using host_frames::crc16;
using host_frames::frame;
using host_frames::mask;
using host_frames::shown;

std::string data_of(char digit) {
    return std::string("N") + digit;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

struct step {
    uint64_t after_ms;  // since the previous step
    std::string bytes;
    uint16_t key;
};

step bytes(const std::string& b, uint64_t after_ms = 0) {
    return {after_ms, b, 0};
}
step key(uint16_t code) {
    return {0, "", code};
}

class PacketTest : public ::testing::Test {
   protected:
    // Beyond this much fake time the host cancels, so that a run that never
    // ends fails its test instead of hanging it.
    static constexpr uint64_t guard_ms = 60 * 60 * 1000;

    inline static isr_fn driver_tick = nullptr;
    inline static std::vector<step> script;
    inline static size_t next_step = 0;
    inline static uint64_t last_step_ms = 0;
    inline static std::string wire;                        // what TSUBAME sent, as the tick saw it
    inline static std::string (*on_enq)(int n) = nullptr;  // the answer to the n-th ENQ pair
    inline static int enqs_answered = 0;

    static bool line_drained() {
        return fake_line_pending(0) == 0 && com_pending() == 0 && fake_keys_pending() == 0;
    }

    static void host_tick() {
        if (driver_tick) driver_tick();
        wire += fake_line_take_sent(0);
        if (fake_now_ms() > guard_ms) {
            if (fake_keys_pending() == 0) fake_key(space_key);
            return;
        }
        if (!line_drained()) return;
        if (on_enq) {
            int pairs = static_cast<int>(count_of(wire, enq_pair));
            while (enqs_answered < pairs) fake_line_push(0, on_enq(++enqs_answered));
        }
        if (next_step < script.size() &&
            fake_now_ms() - last_step_ms >= script[next_step].after_ms) {
            const step& s = script[next_step++];
            if (!s.bytes.empty()) fake_line_push(0, s.bytes);
            if (s.key != 0) fake_key(s.key);
            last_step_ms = fake_now_ms();
        }
    }

    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    // A fresh machine with the line open and an empty pool.
    void start() {
        reset_program_for_tests();
        ASSERT_EQ(com_open(&settings), 0);
        driver_tick = get_vector(vector_user_tick);
        set_vector(vector_user_tick, host_tick);
        crc_mode = 0;
        select_quote_set(1);
        ASSERT_EQ(packet_pool_init(), 0);
        fake_line_take_sent(0);
        script.clear();
        next_step = 0;
        last_step_ms = 0;
        wire.clear();
        on_enq = nullptr;
        enqs_answered = 0;
    }

    void stop() {
        com_close();
        test_program_reset();
    }

    // Everything TSUBAME sent since the last call.
    static std::string sent() {
        std::string s = wire + fake_line_take_sent(0);
        wire.clear();
        return s;
    }

    // Our own packets, outstanding under these digits.
    static void hold(const std::string& digits) {
        for (char d : digits) {
            ASSERT_EQ(get_free_buffer(), 0);
            bplus.current_packet->sequence = static_cast<uint8_t>(d);
            bplus.current_packet->length = 2;
            bplus.current_packet->data[0] = 'N';
            bplus.current_packet->data[1] = static_cast<uint8_t>(d);
        }
    }

    // The digits of the buffers in use, in pool order.
    static std::string held() {
        std::string s;
        for (int i = 0; i < packet_pool_size; ++i)
            if (bplus.packet_pool[i].sequence >= '0')
                s += static_cast<char>(bplus.packet_pool[i].sequence);
        return s;
    }

    static std::string data_in(const packet_buffer* p) {
        return std::string(reinterpret_cast<const char*>(p->data), p->length);
    }

    comm_settings_t settings = default_line_settings();
};

TEST_F(PacketTest, HostFramesAreBuiltRight) {
    EXPECT_EQ(crc16("123456789"), 0x29B1);
    EXPECT_EQ(checksum("abc"), 0xAD);
    EXPECT_EQ(frame('1', "Nx"), std::string("\x10"
                                            "B1Nx\x03\xB6"));
}

// ---- the engine -----------------------------------------------------------

struct engine_case {
    const char* name;
    int mode;  // 1 receiving, 0 sending
    char no, ack;
    const char* ours;  // our packets outstanding
    int16_t ahead;     // send_ahead
    bool crc;
    std::vector<step> host;
    int16_t result;
    std::string sent;
    char no_after, ack_after;
    std::string data;  // result 1: the packet's data
    int retries;
};

const std::string fill_1025(1025, 'a');

const engine_case engine_cases[] = {
    // columns: name, mode, no, ack, ours, ahead, crc, host, result, sent, no_after, ack_after,
    // data,
    //   retries
    {"good packet", 1, '0', '0', "", 0, false, {bytes(frame('1', "Nx"))}, 1, "", '1', '0', "Nx", 0},
    {"repeat of the acknowledged packet",
     1,
     '1',
     '1',
     "",
     0,
     false,
     {bytes(frame('1', "Nx") + frame('2', "Ny"))},
     1,
     ack('1'),
     '2',
     '1',
     "Ny",
     0},
    {"unexpected digit",
     1,
     '1',
     '1',
     "",
     0,
     false,
     {bytes(frame('3', "Nx") + frame('2', "Ny"))},
     1,
     nak,
     '2',
     '1',
     "Ny",
     0},
    {"wait signal",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes("\x10;" + frame('1', "Nx"))},
     1,
     "",
     '1',
     '0',
     "Nx",
     0},
    {"wrong check",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes("\x10"
            "B1Nx\x03" +
            mask(checksum("1Ny\x03")) + frame('1', "Nx"))},
     1,
     nak,
     '1',
     '0',
     "Nx",
     1},
    {"control character inside the data",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes("\x10"
            "B1N\x11x\x03" +
            mask(checksum("1N\x11x\x03")) + frame('1', "Nx"))},
     1,
     nak,
     '1',
     '0',
     "Nx",
     1},
    {"check byte replaced by a control character",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes("\x10"
            "B1Nx\x03\x05" +
            frame('1', "Nx"))},
     1,
     nak,
     '1',
     '0',
     "Nx",
     0},
    {"ENQ between packets",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes("\x05" + frame('1', "Nx"))},
     1,
     ack('0'),
     '1',
     '0',
     "Nx",
     0},
    {"ENQ inside a packet",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes("\x10"
            "B1N\x05" +
            frame('1', "Nx"))},
     1,
     ack('0'),
     '1',
     '0',
     "Nx",
     0},
    {"ETX between packets",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes("\x03" + frame('1', "Nx"))},
     1,
     nak,
     '1',
     '0',
     "Nx",
     0},
    {"NAK while receiving",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes(nak + frame('1', "Nx"))},
     1,
     "",
     '1',
     '0',
     "Nx",
     1},
    {"15 s of silence",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes(frame('1', "Nx"), 15000)},
     1,
     "",
     '1',
     '0',
     "Nx",
     0},
    {"16 s of silence while receiving",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes(frame('1', "Nx"), 17000)},
     1,
     nak,
     '1',
     '0',
     "Nx",
     0},
    {"silence inside a packet",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes("\x10"
            "B1N"),
      bytes(frame('1', "Nx"), 17000)},
     1,
     nak,
     '1',
     '0',
     "Nx",
     0},
    {"cancel between packets",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {key(space_key)},
     code_cancel,
     "",
     '0',
     '0',
     "",
     0},
    {"cancel inside a packet's data",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes("\x10"
            "B1Na"),
      key(space_key), bytes("b\x03" + mask(checksum("1Nab\x03")))},
     code_stop,
     "",
     '0',
     '0',
     "",
     0},
    {"zero-length packet",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes(frame('1', ""))},
     1,
     "",
     '1',
     '0',
     "",
     0},
    {"1026 data bytes",
     1,
     '0',
     '0',
     "",
     0,
     false,
     {bytes(frame('1', "N" + fill_1025))},
     1,
     "",
     '1',
     '0',
     "N" + fill_1025,
     0},
    {"CRC with its high byte masked",
     1,
     '0',
     '0',
     "",
     0,
     true,
     {bytes(frame('1', "N%", true))},
     1,
     "",
     '1',
     '0',
     "N%",
     0},
    {"CRC with its low byte masked",
     1,
     '0',
     '0',
     "",
     0,
     true,
     {bytes(frame('1', "N4", true))},
     1,
     "",
     '1',
     '0',
     "N4",
     0},

    {"acknowledgement while sending",
     0,
     '1',
     '0',
     "1",
     0,
     false,
     {bytes(ack('1'))},
     0,
     "",
     '1',
     '1',
     "",
     0},
    {"acknowledgement outside the window",
     0,
     '3',
     '1',
     "23",
     0,
     false,
     {bytes(ack('5'))},
     0,
     "",
     '3',
     '1',
     "",
     0},
    {"ENQ answers agree",
     0,
     '3',
     '1',
     "23",
     1,
     false,
     {bytes(nak + ack('2') + ack('2'))},
     0,
     enq_pair + frame('2', data_of('2')) + frame('3', data_of('3')),
     '3',
     '1',  // the run ends with the resend; the window wait goes on
     "",
     1},
    {"ENQ answers differ",
     0,
     '3',
     '1',
     "23",
     1,
     false,
     {bytes(nak + ack('2') + ack('3') + ack('2') + ack('2'))},
     0,
     enq_pair + enq_pair + frame('2', data_of('2')) + frame('3', data_of('3')),
     '3',
     '1',
     "",
     1},
    {"16 s of silence while sending",
     0,
     '1',
     '0',
     "1",
     0,
     false,
     {bytes(ack('1') + ack('1'), 17000)},
     0,
     enq_pair + frame('1', data_of('1')),
     '1',
     '0',
     "",
     0},
    {"packet while sending",
     0,
     '1',
     '0',
     "1",
     0,
     false,
     {bytes(frame('2', "Nz"))},
     1,
     "",
     '2',
     '1',  // numbered after ours: the host has it
     "Nz",
     0},
};

void PrintTo(const engine_case& c, std::ostream* os) {
    *os << c.name;
}

class EngineCase : public PacketTest, public ::testing::WithParamInterface<engine_case> {};

TEST_P(EngineCase, Runs) {
    const engine_case& c = GetParam();
    bplus.packet_no = static_cast<uint8_t>(c.no);
    bplus.packet_ack = static_cast<uint8_t>(c.ack);
    bplus.send_ahead = c.ahead;
    crc_mode = c.crc;
    hold(c.ours);
    script = c.host;
    bplus.rx_state = rx_wait_dle;
    EXPECT_EQ(packet_engine(c.mode), c.result);
    EXPECT_EQ(shown(sent()), shown(c.sent));
    EXPECT_EQ(bplus.packet_no, c.no_after);
    EXPECT_EQ(bplus.packet_ack, c.ack_after);
    EXPECT_EQ(fake_ui_retries(), c.retries);
    if (c.result >= 0) {
        EXPECT_EQ(bplus.rx_state, rx_wait_dle);
    }
    if (c.result == 1) {
        ASSERT_NE(bplus.current_packet, nullptr);
        EXPECT_EQ(bplus.current_packet->sequence, c.no_after);
        EXPECT_EQ(data_in(bplus.current_packet), c.data);
    }
}

INSTANTIATE_TEST_SUITE_P(Packets, EngineCase, ::testing::ValuesIn(engine_cases),
                         [](const ::testing::TestParamInfo<engine_case>& test) {
                             std::string name;
                             for (const char* p = test.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(PacketTest, FailurePacketIsAcknowledgedAndStops) {
    script = {bytes(frame('7', "FAborted"))};
    bplus.rx_state = rx_wait_dle;
    EXPECT_EQ(packet_engine(1), code_stop);
    EXPECT_EQ(shown(sent()), shown(ack('7')));
    EXPECT_EQ(bplus.fail_state, fail_received);
    EXPECT_EQ(bplus.packet_ack, '7');
    ASSERT_NE(bplus.current_packet, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(bplus.current_packet->data), "FAborted");
    EXPECT_EQ(held(), "");

    // Once failed, a NAK is counted but no longer sent.
    bplus.packet_no = bplus.packet_ack = '0';
    script = {bytes(frame('5', "Nx") + frame('1', "Nx"))};
    next_step = 0;
    EXPECT_NE(receive_packet(rx_wait_dle), nullptr);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(bplus.nak_count, 1);
}

// The bytes of a packet come in pieces, cut anywhere (between a DLE and
// its byte, before the ETX, inside the check): the data is read whole and
// checked, in both modes, with nothing sent.
TEST_F(PacketTest, PacketCutAnywhereIsReadWhole) {
    const std::string data = std::string("N\x03\x10\x11\x13\x05\x15plain\x10") +
                             std::string{'\x91', '\0', 'a', 'b', '\x03'};
    for (bool crc : {false, true}) {
        const std::string f = frame('1', data, crc);
        for (size_t cut = 1; cut < f.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "crc " << crc << " cut " << cut);
            start();
            crc_mode = crc ? 1 : 0;
            script = {bytes(f.substr(0, cut)), bytes(f.substr(cut), 10)};
            packet_buffer* p = receive_packet(rx_wait_dle);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(data_in(p), data);
            EXPECT_EQ(sent(), "");
            stop();
        }
    }
}

// Long packets of random bytes in random pieces, several packets in one
// piece too: each is read whole and in order; a piece's bytes after a packet
// wait for the next read.
TEST_F(PacketTest, PacketsInRandomPiecesAreReadInOrder) {
    std::mt19937 rng(7);
    crc_mode = 1;
    std::string pieces_wire;
    std::vector<std::string> datas;
    for (int i = 0; i < 6; ++i) {
        std::string d = "N";
        const size_t n = i == 0 ? packet_max_received - 1 : rng() % 1100;
        for (size_t k = 0; k < n && d.size() < packet_max_received; ++k)
            d += static_cast<char>(rng());
        datas.push_back(d);
        pieces_wire += frame(static_cast<char>('1' + i), d, true);
    }
    for (size_t at = 0; at < pieces_wire.size();) {
        const size_t n = 1 + rng() % 3000;
        script.push_back(bytes(pieces_wire.substr(at, n), rng() % 3 == 0 ? 0 : 5));
        at += n;
    }
    for (const std::string& d : datas) {
        packet_buffer* p = receive_packet(rx_wait_dle);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(data_in(p), d);
        send_ack(p);
    }
    EXPECT_EQ(bplus.packet_no, '6');
    EXPECT_EQ(bplus.nak_count, 0);
}

TEST_F(PacketTest, OverlongPacketIsNakedAndNotStoredPastItsRoom) {
    bplus.packet_pool[0].data[packet_max_received] = 0xEE;
    script = {bytes(frame('1', "N" + fill_1025 + "Z") + frame('1', "Nx"))};
    packet_buffer* p = receive_packet(rx_wait_dle);
    ASSERT_EQ(p, &bplus.packet_pool[0]);
    EXPECT_EQ(data_in(p), "Nx");
    EXPECT_EQ(bplus.packet_pool[0].data[packet_max_received], 0xEE);
    EXPECT_EQ(shown(sent()), shown(nak));
    EXPECT_EQ(fake_ui_retries(), 1);
}

TEST_F(PacketTest, SeventeenthNakEndsAndGoodPacketsForgive) {
    bplus.nak_count = 15;
    script = {bytes(frame('1', "Na") + frame('2', "Nb"))};
    for (int i = 0; i < 2; ++i) {
        packet_buffer* p = receive_packet(rx_wait_dle);
        ASSERT_NE(p, nullptr);
        send_ack(p);
    }
    EXPECT_EQ(bplus.nak_count, 14);
    sent();

    script.push_back(bytes(frame('9', "Nx") + frame('9', "Nx") + frame('9', "Nx")));
    EXPECT_EQ(receive_packet(rx_wait_dle), nullptr);
    EXPECT_EQ(shown(sent()), shown(nak + nak));  // the 15th and 16th; the 17th is not sent
    EXPECT_EQ(bplus.nak_count, 17);
}

// A silent host: NAK every 16 s while receiving, ENQ ENQ while sending; each
// is counted, and the 17th is not sent.
TEST_F(PacketTest, SilenceEndsAfterSixteenAttempts) {
    struct silence_case {
        int mode;
        const char* ours;
        std::string each;
    };
    const silence_case cases[] = {{1, "", nak}, {0, "1", enq_pair}};
    for (const silence_case& c : cases) {
        SCOPED_TRACE(c.mode);
        start();
        if (*c.ours) bplus.packet_no = '1';
        hold(c.ours);
        bplus.rx_state = rx_wait_dle;
        EXPECT_EQ(packet_engine(c.mode), code_too_many_naks);
        std::string expected;
        for (int i = 0; i < 16; ++i) expected += c.each;
        EXPECT_EQ(shown(sent()), shown(expected));
        EXPECT_GE(fake_now_ms(), 17u * 15000);
        EXPECT_LE(fake_now_ms(), 17u * 16000 + 1000);
        stop();
    }
}

// ---- sending --------------------------------------------------------------

TEST_F(PacketTest, FramesGoOutMaskedWithTheirCheck) {
    struct frame_case {
        bool crc;
        char no;
        std::string data;
        const char* must_hold;  // a masked form the frame must show
    };
    const frame_case cases[] = {
        {false, '0', "Nx", ""},
        {false, '9', std::string("N\x03\x91", 3),
         "\x10"
         "C"},  // 91h is not in the set
        {false, '4', "", ""},
        {true, '0', "N%", "\x03\x10Q"},  // CRC 1141h: its high byte masked
        {true, '0', "N4",
         "\x10"
         "C"},
    };
    for (const frame_case& c : cases) {
        SCOPED_TRACE(shown(c.data));
        crc_mode = c.crc;
        bplus.packet_no = bplus.packet_ack = static_cast<uint8_t>(c.no);
        free_all_buffers();
        ASSERT_EQ(get_free_buffer(), 0);
        std::copy(c.data.begin(), c.data.end(), bplus.current_packet->data);
        packet_buffer* p = bplus.current_packet;
        EXPECT_EQ(send_current(static_cast<int>(c.data.size())), 0);
        char digit = static_cast<char>(next_seq(static_cast<uint8_t>(c.no)));
        std::string expected = frame(digit, c.data, c.crc);
        EXPECT_NE(expected.find(c.must_hold), std::string::npos);
        EXPECT_EQ(shown(sent()), shown(expected));
        EXPECT_EQ(bplus.packet_no, digit);
        EXPECT_EQ(p->sequence, digit);
    }
    ASSERT_EQ(get_free_buffer(), 0);
    EXPECT_EQ(send_current(packet_data_size + 1), code_failed);
    EXPECT_EQ(sent(), "");
}

// A whole frame, every byte value in it, goes on the wire as its bytes masked
// one by one would, also when the line takes it in pieces; the parameter
// reply goes with the reply's masking and checksum.
TEST_F(PacketTest, LongFramesGoOutWholeInPieces) {
    std::string data = "N";
    while (data.size() < 1024) data += static_cast<char>(data.size() % 256);
    struct long_case {
        const char* name;
        bool crc;
        bool reply;   // the parameter reply: quote set 3 and the checksum
        size_t room;  // what the line's buffer has left when the frame starts
    };
    const long_case cases[] = {
        {"checksum, line free", false, false, line_out_capacity},
        {"CRC, 100 bytes of room", true, false, 100},
        {"CRC, no room", true, false, 0},
        {"the parameter reply", true, true, 7},
    };
    for (const long_case& c : cases) {
        SCOPED_TRACE(c.name);
        crc_mode = c.crc;
        bplus.packet_no = bplus.packet_ack = '3';
        bplus.parameter_reply = c.reply ? '4' : 0;
        free_all_buffers();
        fake_line_tx_blocked(0, true);
        for (size_t i = c.room; i < line_out_capacity; ++i) ASSERT_EQ(com_putc('.'), 0);
        // The line drains at the next tick: the frame goes in two pieces at
        // least, the first of them the room left.
        set_vector(vector_user_tick, [] {
            host_tick();
            fake_line_tx_blocked(0, false);
        });
        ASSERT_EQ(get_free_buffer(), 0);
        std::copy(data.begin(), data.end(), bplus.current_packet->data);
        EXPECT_EQ(send_current(static_cast<int>(data.size())), 0);
        set_vector(vector_user_tick, host_tick);
        fake_line_tx_blocked(0, false);
        std::string expected = frame('4', data, c.crc && !c.reply, c.reply);
        std::string got = sent();
        EXPECT_EQ(got.substr(0, line_out_capacity - c.room),
                  std::string(line_out_capacity - c.room, '.'));
        EXPECT_EQ(shown(got.substr(line_out_capacity - c.room)), shown(expected));
        EXPECT_EQ(crc_mode, c.crc);
        EXPECT_EQ(bplus.quote_table[0x01], 0);  // set 1 back after the reply
    }
    bplus.parameter_reply = 0;
}

// send_ahead packets may stand unacknowledged when the next goes, up to the
// bound that keeps acknowledgement digits unambiguous; more is taken as it.
TEST_F(PacketTest, SendAheadWindow) {
    struct window_case {
        int16_t ahead;
        int at_once;
    };
    const window_case cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {7, 5}, {-1, 1}};
    for (const window_case& c : cases) {
        SCOPED_TRACE(c.ahead);
        start();
        bplus.send_ahead = c.ahead;
        char digit = '0';
        for (int i = 0; i < c.at_once; ++i) {
            digit = static_cast<char>(digit + 1);
            ASSERT_EQ(get_free_buffer(), 0);
            bplus.current_packet->data[0] = 'N';
            bplus.current_packet->data[1] = static_cast<uint8_t>(digit);
            EXPECT_EQ(send_current(2), 0);
            EXPECT_EQ(shown(sent()), shown(frame(digit, data_of(digit))));
        }
        EXPECT_EQ(fake_now_ms(), 0u);

        digit = static_cast<char>(digit + 1);
        ASSERT_EQ(get_free_buffer(), 0);
        bplus.current_packet->data[0] = 'N';
        bplus.current_packet->data[1] = static_cast<uint8_t>(digit);
        script = {bytes(ack('1'), 5000)};
        EXPECT_EQ(send_current(2), 0);
        EXPECT_GE(fake_now_ms(), 5000u);
        EXPECT_EQ(shown(sent()), shown(frame(digit, data_of(digit))));
        EXPECT_EQ(bplus.packet_ack, '1');
        stop();
    }
}

// The window is full and the next packet waits for room when the host's
// failure packet comes: it must find a buffer, be acknowledged and stop the
// wait, whatever send-ahead was negotiated.
TEST_F(PacketTest, HostsFailurePacketFindsABufferWhileTheWindowIsFull) {
    for (int16_t ahead : {0, 1, 2, 7}) {
        SCOPED_TRACE(ahead);
        start();
        bplus.send_ahead = ahead;
        const int room = std::min<int>(ahead, send_ahead_max) + 1;
        for (int i = 0; i <= room; ++i) {
            ASSERT_EQ(get_free_buffer(), 0);
            bplus.current_packet->data[0] = 'N';
            bplus.current_packet->data[1] = static_cast<uint8_t>('1' + i);
            if (i < room) {
                ASSERT_EQ(send_current(2), 0);
            }
        }
        sent();
        script = {bytes(frame('1', "FATooMany"), 100)};
        EXPECT_EQ(send_current(2), code_stop);
        EXPECT_EQ(bplus.fail_state, fail_received);
        EXPECT_EQ(shown(sent()), shown(ack('1')));
        stop();
    }
}

TEST_F(PacketTest, CumulativeAcknowledgements) {
    struct ack_case {
        char ack, no;
        const char* ours;
        char digit;
        char ack_after;
        const char* held_after;
    };
    const ack_case cases[] = {
        // columns: ack, no, ours, digit, ack_after, held_after
        {'1', '3', "23", '3', '3', ""},   {'1', '3', "23", '2', '2', "3"},
        {'1', '3', "23", '5', '1', "23"}, {'1', '3', "23", '1', '1', "23"},
        {'8', '1', "901", '0', '0', "1"}, {'8', '1', "901", '5', '8', "901"},
        {'3', '3', "", '4', '3', ""},
    };
    for (const ack_case& c : cases) {
        SCOPED_TRACE(std::string(1, c.ack) + c.no + " ack " + c.digit);
        free_all_buffers();
        hold(c.ours);
        bplus.packet_ack = static_cast<uint8_t>(c.ack);
        bplus.packet_no = static_cast<uint8_t>(c.no);
        ack_up_to(static_cast<uint8_t>(c.digit));
        EXPECT_EQ(bplus.packet_ack, c.ack_after);
        EXPECT_EQ(held(), c.held_after);
    }
}

// A resend run costs 3; at 12 the line loses its send-ahead, so the second
// packet waits for the first one's acknowledgement.
TEST_F(PacketTest, ResendRun) {
    struct resend_case {
        int16_t score;
        int16_t ahead_after;
        int16_t score_after;
        bool waited;
    };
    const resend_case cases[] = {{9, 0, 11, true}, {5, 2, 8, false}};
    for (const resend_case& c : cases) {
        SCOPED_TRACE(c.score);
        start();
        bplus.packet_ack = '0';
        bplus.packet_no = '2';
        hold("12");
        bplus.send_ahead = 2;
        bplus.error_score = c.score;
        script = {bytes(ack('1'), 5000)};
        EXPECT_EQ(s_resend_packet(), 0);
        EXPECT_EQ(bplus.send_ahead, c.ahead_after);
        EXPECT_EQ(bplus.error_score, c.score_after);
        EXPECT_EQ(fake_now_ms() >= 5000, c.waited);
        EXPECT_EQ(shown(sent()), shown(frame('1', data_of('1')) + frame('2', data_of('2'))));
        EXPECT_EQ(bplus.packet_no, '2');
        EXPECT_EQ(bplus.rx_state, rx_wait_dle);
        stop();
    }
}

// The widest window, its digits wrapped past "9": after the host's NAK and
// two equal answers to the ENQ pair, all five go again in order under their
// digits, without a wait, and one acknowledgement frees every buffer.
TEST_F(PacketTest, WidestWindowIsResentWholeAfterTheEnqPair) {
    start();
    bplus.packet_ack = '7';
    bplus.packet_no = '2';
    const std::string digits = "89012";
    ASSERT_EQ(digits.size(), static_cast<size_t>(send_ahead_max + 1));
    hold(digits);
    bplus.send_ahead = send_ahead_max;
    script = {bytes("\x15"), bytes(ack('7') + ack('7'), 10), bytes(ack('2'), 10)};
    EXPECT_EQ(wait_ack(0), 0);
    std::string resent;
    for (char d : digits) resent += frame(d, data_of(d));
    EXPECT_EQ(shown(sent()), shown("\x05\x05" + resent));
    EXPECT_EQ(bplus.packet_ack, '2');
    EXPECT_EQ(bplus.packet_no, '2');
    EXPECT_EQ(bplus.send_ahead, send_ahead_max);
    EXPECT_EQ(held(), "");
    stop();
}

// With send-ahead gone, the host's acknowledgement of the second packet,
// which it already holds, arrives while the run waits after the first: it
// covers both, so the second is not sent again and the run ends.
TEST_F(PacketTest, ResendRunTakesAnAcknowledgementBeyondWhatItResent) {
    start();
    bplus.packet_ack = '0';
    bplus.packet_no = '2';
    hold("12");
    bplus.send_ahead = 2;
    bplus.error_score = 9;
    script = {bytes(ack('2'), 100)};
    EXPECT_EQ(s_resend_packet(), 0);
    EXPECT_EQ(shown(sent()), shown(frame('1', data_of('1'))));
    EXPECT_EQ(bplus.packet_ack, '2');
    EXPECT_EQ(bplus.packet_no, '2');
    EXPECT_EQ(held(), "");
    stop();
}

// The host's next packet arrives while a resend waits: it acknowledges
// everything of ours, and the run ends with it held for receive_packet.
TEST_F(PacketTest, ResendRunEndsWithTheHostsNextPacket) {
    start();
    bplus.packet_ack = '0';
    bplus.packet_no = '2';
    hold("12");
    bplus.send_ahead = 0;
    script = {bytes(frame('3', "Tz"), 100)};
    EXPECT_EQ(s_resend_packet(), 1);
    EXPECT_EQ(bplus.packet_ack, '2');
    EXPECT_EQ(bplus.packet_no, '3');
    packet_buffer* p = receive_packet(rx_wait_dle);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(data_in(p), "Tz");
    stop();
}

// ---- one gap, one error ---------------------------------------------------------

// The frame of packet d with a wrong check.
std::string damaged(char d) {
    const std::string covered = std::string(1, d) + data_of(d) + '\x03';
    const std::string start = {'\x10', 'B'};
    return start + covered + mask(static_cast<unsigned char>(checksum(covered) ^ 1));
}
const std::string damaged_1 = damaged('1');

std::string window_from(char first) {
    std::string s;
    for (char d = first; d <= '5'; ++d) s += frame(d, data_of(d));
    return s;
}

// A window of four behind a packet that did not come whole. TSUBAME asks
// for the missing packet with one NAK and drops what follows it quietly
// until it comes or the host shows it heard (its ENQ, a repeat of the last
// packet); the missing one damaged again, or silence, is an error of its own.
TEST_F(PacketTest, GapInAReceivedWindowCostsOneNak) {
    const std::string enqs = "\x05\x05";
    struct gap_case {
        const char* name;
        std::vector<step> host;
        std::string sent;  // before the acknowledgements of "1" to "5"
        int16_t naks;      // counted towards the limit
        int retries;
    };
    const gap_case cases[] = {
        {"a damaged packet",
         {bytes(damaged_1 + window_from('2')), bytes(enqs), bytes(window_from('1'))},
         nak + ack('0') + ack('0'),
         1,
         1},
        {"a packet lost whole",
         {bytes(window_from('2')), bytes(enqs), bytes(window_from('1'))},
         nak + ack('0') + ack('0'),
         1,
         0},
        {"damaged ones and a remnant behind it",
         {bytes(damaged_1 + frame('2', data_of('2')) + damaged('3') + frame('4', data_of('4')) +
                "\x03" + frame('5', data_of('5'))),
          bytes(enqs), bytes(window_from('1'))},
         nak + ack('0') + ack('0'),
         1,
         2},
        {"the host sends again from the last one without asking",
         {bytes(damaged_1 + window_from('2')), bytes(frame('0', "N0") + window_from('1'))},
         nak + ack('0'),
         1,
         1},
        {"the missing one damaged again",
         {bytes(damaged_1 + window_from('2')), bytes(enqs), bytes(damaged_1 + window_from('2')),
          bytes(enqs), bytes(window_from('1'))},
         nak + ack('0') + ack('0') + nak + ack('0') + ack('0'),
         2,
         2},
        {"silence after it",
         {bytes(damaged_1 + window_from('2')), bytes(window_from('1'), 17000)},
         nak + nak,
         2,
         1},
    };
    for (const gap_case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        bplus.nak_count = 10;
        script = c.host;
        for (char d = '1'; d <= '5'; ++d) {
            packet_buffer* p = receive_packet(rx_wait_dle);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(data_in(p), data_of(d));
            send_ack(p);
        }
        std::string acks;
        for (char d = '1'; d <= '5'; ++d) acks += ack(d);
        EXPECT_EQ(shown(sent()), shown(c.sent + acks));
        EXPECT_EQ(bplus.nak_count, 10 + c.naks - 2);  // two forgiven for five packets taken
        EXPECT_EQ(fake_ui_retries(), c.retries);
        stop();
    }
}

// A run the caller starts at DLE B (the session's first packet) follows one
// that ended inside a gap it had asked about (its NAK the last one allowed):
// a damaged start of the new frame (no digit after DLE B) is NAKed, whatever
// digit the earlier run's frame had.
TEST_F(PacketTest, FrameTheCallerStartedOwesNothingToAnEarlierRunsGap) {
    for (char earlier : {'1', '2', '7'}) {
        SCOPED_TRACE(earlier);
        start();
        bplus.nak_count = 16;
        script = {bytes(damaged(earlier))};
        EXPECT_EQ(receive_packet(rx_wait_dle), nullptr);
        EXPECT_EQ(bplus.nak_count, 17);
        sent();

        bplus.nak_count = 0;
        script = {bytes("X\x03"), bytes(frame('1', data_of('1')))};
        next_step = 0;
        packet_buffer* p = receive_packet(rx_dle_b);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(data_in(p), data_of('1'));
        EXPECT_EQ(shown(sent()), shown(nak));
        stop();
    }
}

// A host that NAKs every packet behind a gap while sending: the burst of
// NAKs, before or between the answers to the ENQ pair, costs one ENQ pair,
// one resend run and one retry.
std::string answers_after_two_naks(int) {
    return nak + nak + ack('0') + ack('0');
}
std::string answers_around_naks(int) {
    return ack('0') + nak + nak + ack('0');
}

TEST_F(PacketTest, BurstOfNaksForOneGapCostsOneResend) {
    struct burst_case {
        const char* name;
        std::string (*answers)(int);
    };
    const burst_case cases[] = {
        {"the NAKs before the answers", answers_after_two_naks},
        {"the NAKs between the answers", answers_around_naks},
    };
    for (const burst_case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        bplus.packet_ack = '0';
        bplus.packet_no = '5';
        hold("12345");
        bplus.send_ahead = 4;
        script = {bytes(nak + nak + nak), bytes(ack('5'), 100)};
        on_enq = c.answers;
        EXPECT_EQ(wait_ack(0), 0);
        EXPECT_EQ(shown(sent()), shown(enq_pair + window_from('1')));
        EXPECT_EQ(bplus.error_score, 3 - 1);  // one run, then the acknowledgement
        EXPECT_EQ(bplus.send_ahead, 4);
        EXPECT_EQ(fake_ui_retries(), 1);
        EXPECT_EQ(held(), "");
        stop();
    }
}

std::string agree(int) {
    return ack('0') + ack('0');
}

// A host that answers every ENQ pair with equal digits and never
// acknowledges: the resends nest in each other's waits, and the wait ends
// with a failure once 16 ENQ pairs went unanswered.
TEST_F(PacketTest, DeadLineWithAgreeingAnswersEnds) {
    fake_halt_limit_ms(60 * 1000);
    bplus.packet_ack = '0';
    bplus.packet_no = '3';
    hold("123");
    bplus.send_ahead = 2;
    bplus.error_score = 9;
    on_enq = agree;
    EXPECT_EQ(wait_ack(0), code_too_many_naks);
    std::string s = sent();
    EXPECT_EQ(count_of(s, enq_pair), 16u);
    EXPECT_EQ(bplus.send_ahead, 0);
    EXPECT_LT(fake_now_ms(), guard_ms);
}

// The host slips a packet of its own into each of our resends, so that each
// resend waits inside the one before. A third nested run does not wait: it
// sends the first unacknowledged packet again at once, so from there on each
// ENQ pair brings one frame of "1" and nothing nests deeper, until the limit
// ends the wait.
std::string agree_and_interrupt(int n) {
    if (n == 1) return ack('0') + ack('0') + frame('2', "Nh") + nak;
    if (n == 2) return ack('0') + ack('0') + frame('2', "Ni") + nak;
    return ack('0') + ack('0');
}

TEST_F(PacketTest, NestedResendsAreBounded) {
    fake_halt_limit_ms(60 * 1000);
    bplus.packet_ack = '0';
    bplus.packet_no = '2';
    hold("12");
    bplus.send_ahead = 0;
    script = {bytes(nak)};
    on_enq = agree_and_interrupt;
    EXPECT_EQ(wait_ack(0), code_too_many_naks);
    std::string s = sent();
    EXPECT_EQ(count_of(s, enq_pair), 16u);
    size_t third = s.find(enq_pair, s.find(enq_pair, s.find(enq_pair) + 2) + 2);
    ASSERT_NE(third, std::string::npos);
    const std::string first = frame('1', data_of('1'));
    EXPECT_EQ(count_of(s.substr(0, third),
                       "\x10"
                       "B"),
              2u);  // "1" by each of the two runs
    EXPECT_EQ(count_of(s.substr(third),
                       "\x10"
                       "B"),
              14u);  // one for each pair from the third on
    EXPECT_EQ(count_of(s.substr(third), first), 14u);
    EXPECT_LT(fake_now_ms(), guard_ms);
}

// With send-ahead 0 a resend run waits for the acknowledgement of "1"
// before it sends "2" again. That "1" is lost twice: the host asks again
// with NAK each time, and the second run waits inside the first. The
// host's answers agree a third time; the run at the nesting limit must still
// send "1", or nothing would ever go again. The host acknowledges it, then "2".
std::string agree_after_loss(int n) {
    return ack('0') + ack('0') + (n <= 2 ? nak : "");
}

int acknowledged = 0;

TEST_F(PacketTest, ResendAtTheNestingLimitStillSendsTheFirstPacket) {
    bplus.packet_ack = '0';
    bplus.packet_no = '2';
    hold("12");
    bplus.send_ahead = 0;
    script = {bytes(nak)};
    on_enq = agree_after_loss;
    acknowledged = 0;
    set_vector(vector_user_tick, [] {
        host_tick();
        if (acknowledged == 0 && count_of(wire, frame('1', data_of('1'))) == 3) {
            acknowledged = 1;
            fake_line_push(0, ack('1'));
        }
        if (acknowledged == 1 && count_of(wire, frame('2', data_of('2'))) >= 1) {
            acknowledged = 2;
            fake_line_push(0, ack('2'));
        }
    });
    EXPECT_EQ(wait_ack(0), 0);
    EXPECT_EQ(bplus.packet_ack, '2');
    EXPECT_EQ(held(), "");
    std::string s = sent();
    EXPECT_EQ(count_of(s, enq_pair), 3u) << shown(s);
    EXPECT_LT(fake_now_ms(), 16u * 1000);
}

// ---- acknowledgements late, again and out of order -----------------------------

// A host that takes TSUBAME's packets strictly in order (some are lost on
// the way) but answers as a slow or muddled one may: it holds its
// acknowledgements back, now and then for longer than TSUBAME waits, and
// lets them go later, a few at a time and shuffled; it repeats old ones,
// acknowledges every copy of a packet it already has, and answers each ENQ
// at once, ahead of what it still owes. Whatever it sends names one of the
// window's length of packets up to the newest it has acknowledged, or a
// newer one: what a host may send when the line keeps order. Packets are
// counted from 1 here, so packet k goes under the digit k mod 10.
struct lagging_host {
    std::mt19937 rng{1};
    long window = 1;  // packets that may stand unacknowledged: send_ahead + 1
    long accepted = 0;
    std::vector<long> kept;  // the index each packet taken carried, in order
    long newest = 0;         // the newest packet acknowledged (or answered for)
    std::vector<long> owed;  // acknowledgements held back, oldest first
    size_t parsed = 0;
    int enqs = 0;
    uint64_t stalled_until = 0;  // holds every acknowledgement back until then
    int late = 0;                // acknowledgements sent for a packet acknowledged already
    std::string violation;
};

lagging_host lag;
long packets_issued = 0;  // send_current calls begun by the sender below

char digit_of(long k) {
    return static_cast<char>('0' + k % 10);
}

void lag_send(long k) {
    if (k <= lag.newest) ++lag.late;
    if (k > lag.newest) lag.newest = k;
    fake_line_push(0, ack(digit_of(k)));
}

// TSUBAME's frames off the wire: packets "N" and a six-digit index, with
// the checksum, and ENQs.
void lag_read(const std::string& wire) {
    for (;;) {
        size_t i = lag.parsed;
        while (i < wire.size() && wire[i] != '\x10' && wire[i] != '\x05') ++i;
        lag.parsed = i;
        if (i >= wire.size()) return;
        if (wire[i] == '\x05') {
            lag.parsed = i + 1;
            ++lag.enqs;
            lag.newest = std::max(lag.newest, lag.accepted);
            fake_line_push(0, ack(digit_of(lag.accepted)));
            continue;
        }
        const size_t etx = wire.find('\x03', i);
        if (etx == std::string::npos) return;
        const size_t end = etx + 2 + (etx + 1 < wire.size() && wire[etx + 1] == '\x10' ? 1 : 0);
        if (end > wire.size()) return;
        lag.parsed = end;
        if (i + 2 >= etx || wire[i + 1] != 'B') continue;
        const char d = wire[i + 2];
        const long index = std::stol(wire.substr(i + 4, etx - i - 4));
        if (lag.rng() % 16 == 0) continue;  // lost on the way
        if (d == digit_of(lag.accepted + 1)) {
            lag.kept.push_back(index);
            lag.owed.push_back(++lag.accepted);
            if (lag.rng() % 6 == 0) lag.owed.push_back(lag.accepted);
            // Now and then it stalls long enough for TSUBAME to ask with ENQ
            // and send the window again.
            if (lag.rng() % 12 == 0 && fake_now_ms() >= lag.stalled_until)
                lag.stalled_until = fake_now_ms() + 16000 + lag.rng() % 8000;
        } else {
            // A copy of one it has: acknowledged again, under its own digit.
            for (long back = 0; back < lag.window && back < lag.accepted; ++back)
                if (digit_of(lag.accepted - back) == d) lag.owed.push_back(lag.accepted - back);
        }
    }
}

void lag_tick(const std::string& wire) {
    lag_read(wire);
    // Each packet TSUBAME let go must be one the host has.
    for (long j = lag.accepted; j < packets_issued && lag.violation.empty(); ++j) {
        bool held = false;
        for (int b = 0; b < packet_pool_size; ++b) {
            const packet_buffer& p = bplus.packet_pool[b];
            if (p.sequence >= '0' && p.length == 7 &&
                std::stol(std::string(reinterpret_cast<const char*>(p.data) + 1, 6)) == j)
                held = true;
        }
        if (!held)
            lag.violation = "packet " + std::to_string(j) + " let go, the host has " +
                            std::to_string(lag.accepted);
    }
    if (fake_now_ms() < lag.stalled_until || lag.rng() % 3 == 0) return;
    for (int n = static_cast<int>(lag.rng() % 4); n >= 0 && !lag.owed.empty(); --n) {
        const size_t pick = lag.rng() % std::min<size_t>(3, lag.owed.size());
        const long k = lag.owed[pick];
        lag.owed.erase(lag.owed.begin() + static_cast<long>(pick));
        // Older than a window behind the newest: lost on the way instead.
        if (k > lag.newest - lag.window) lag_send(k);
        // And an old one again along with it.
        if (lag.rng() % 4 == 0)
            lag_send(std::max(1L, lag.newest - static_cast<long>(lag.rng() % lag.window)));
    }
}

// At every window, the acknowledgements of a lagging host move the window
// only over packets the host has, and what it keeps is the data in order.
TEST_F(PacketTest, LateRepeatedAndReorderedAcknowledgementsFreeOnlyWhatTheHostHas) {
    constexpr long count = 60;
    for (int16_t ahead = 0; ahead <= send_ahead_max; ++ahead) {
        int late = 0;
        for (unsigned seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE("send_ahead " + std::to_string(ahead) + ", seed " + std::to_string(seed));
            start();
            bplus.send_ahead = ahead;
            lag = lagging_host{};
            lag.rng.seed(seed);
            lag.window = ahead + 1;
            packets_issued = 0;
            set_vector(vector_user_tick, [] {
                host_tick();
                lag_tick(wire);
            });
            int16_t r = 0;
            for (long i = 0; i < count && r == 0; ++i) {
                ASSERT_EQ(get_free_buffer(), 0);
                char text[8];
                std::snprintf(text, sizeof text, "N%06ld", i);
                std::copy(text, text + 7, bplus.current_packet->data);
                packets_issued = i + 1;
                r = send_current(7);
            }
            if (r == 0) r = wait_ack(0);
            EXPECT_EQ(r, 0);
            EXPECT_EQ(lag.violation, "");
            EXPECT_EQ(lag.accepted, count);
            long out_of_order = -1;  // the first packet the host kept with another's data
            for (size_t k = 0; k < lag.kept.size() && out_of_order < 0; ++k)
                if (lag.kept[k] != static_cast<long>(k)) out_of_order = static_cast<long>(k) + 1;
            EXPECT_EQ(out_of_order, -1);
            EXPECT_LT(fake_now_ms(), guard_ms);
            late += lag.late;
            stop();
        }
        EXPECT_GT(late, 0) << "send_ahead " << ahead << ": no acknowledgement came late";
    }
}

TEST_F(PacketTest, AcknowledgementWhileWaitingResetsTheEnqCount) {
    bplus.packet_ack = '0';
    bplus.packet_no = '1';
    hold("1");
    bplus.enq_count = 10;
    script = {bytes(ack('1'))};
    EXPECT_EQ(wait_ack(0), 0);
    EXPECT_EQ(bplus.enq_count, 0);
    EXPECT_EQ(held(), "");
}

// ---- hostile hosts and dead lines ----------------------------------------------

// The host's failure packet, taken while receiving, moves packet_no to its
// digit as any accepted packet does, so that the host's next packet is heard;
// while sending, packet_no stays the digit of our own last packet.
TEST_F(PacketTest, FailurePacketMovesTheDigitsOnlyWhileReceiving) {
    script = {bytes(frame('1', "FXGives up"))};
    bplus.rx_state = rx_wait_dle;
    EXPECT_EQ(packet_engine(1), code_stop);
    EXPECT_EQ(bplus.packet_no, '1');
    EXPECT_EQ(bplus.packet_ack, '1');
    bplus.fail_state = fail_none;
    script.push_back(bytes(frame('2', "Nnext")));
    packet_buffer* p = receive_packet(rx_wait_dle);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(data_in(p), "Nnext");
    EXPECT_EQ(shown(sent()), shown(ack('1')));

    start();
    bplus.packet_no = '3';
    bplus.packet_ack = '2';
    hold("3");
    script = {bytes(frame('5', "FXGives up"))};
    EXPECT_EQ(wait_ack(0), code_stop);
    EXPECT_EQ(bplus.packet_no, '3');
}

// Bytes that bring nothing count as silence once they exceed four of the
// longest packets on the wire, so a host that never stops sending them meets
// the NAK or ENQ limit as a silent host does, and much sooner.
TEST_F(PacketTest, EndlessBytesThatBringNothingMeetTheLimits) {
    const size_t stray_limit = 4 * 2 * packet_data_size;
    struct stray_case {
        const char* name;
        int mode;
        std::string unit;  // repeated to well past 17 limits
    };
    const stray_case cases[] = {
        {"junk while receiving", 1, "junk"},
        {"junk while sending", 0, "junk"},
        {"one packet again and again", 1, frame('0', "Nx")},
        {"a packet that never ends", 1,
         "\x10"
         "B1N" +
             std::string(4000, 'a')},
    };
    for (const stray_case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        if (c.mode == 0) {
            bplus.packet_no = '1';
            hold("1");
        }
        std::string stream;
        while (stream.size() < 18 * stray_limit) stream += c.unit;
        fake_line_push(0, stream);
        bplus.rx_state = rx_wait_dle;
        EXPECT_EQ(packet_engine(c.mode), code_too_many_naks);
        // NAK or ENQ ENQ for each limit met, the 17th not sent.
        EXPECT_EQ(count_of(sent(), c.mode == 1 ? nak : enq_pair), 16u);
        // Not one of the 16-second waits of silence.
        EXPECT_LT(fake_now_ms(), 16000u);
        stop();
    }
}

// A line that hangs up ends the engine as soon as what came before it is
// read; one that takes nothing ends it after the link's 16 seconds.
TEST_F(PacketTest, DeadLineEndsTheEngine) {
    struct dead_case {
        const char* name;
        bool hang_up;  // else the line stops taking bytes
        int mode;
        int16_t code;
        uint64_t min_ms, max_ms;
    };
    const dead_case cases[] = {
        // columns: name, hang_up, mode, code, min_ms, max_ms
        {"hang-up while receiving", true, 1, code_line_lost, 0, 100},
        {"hang-up while waiting for an acknowledgement", true, 0, code_line_lost, 0, 100},
        // Silence first (16 s), then the NAK or ENQ that cannot go (16 s).
        {"no room for the NAK", false, 1, code_line_stuck, 31000, 34500},
        {"no room for the ENQ", false, 0, code_line_stuck, 31000, 34500},
    };
    for (const dead_case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        link_session_start();
        if (c.mode == 0) {
            bplus.packet_no = '1';
            hold("1");
        }
        fake_line_push(0,
                       "\x10"
                       "B1Nhalf");  // the host's packet cut short
        fake_deliver();
        if (c.hang_up) {
            fake_line_hang_up(0);
        } else {
            fake_line_tx_blocked(0, true);
            while (com_putc('.') == 0) {
            }
        }
        uint64_t start_ms = fake_now_ms();
        bplus.rx_state = rx_wait_dle;
        EXPECT_EQ(packet_engine(c.mode), c.code);
        EXPECT_GE(fake_now_ms() - start_ms, c.min_ms);
        EXPECT_LE(fake_now_ms() - start_ms, c.max_ms);
        stop();
    }

    // A packet sent into a line that takes nothing.
    start();
    fake_line_tx_blocked(0, true);
    while (com_putc('.') == 0) {
    }
    ASSERT_EQ(get_free_buffer(), 0);
    bplus.current_packet->data[0] = 'N';
    uint64_t start_ms = fake_now_ms();
    EXPECT_EQ(send_current(1), code_line_stuck);
    EXPECT_GE(fake_now_ms() - start_ms, 15000u);
    EXPECT_LE(fake_now_ms() - start_ms, 17300u);
}

}  // namespace
