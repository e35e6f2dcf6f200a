// The scripted host (scripted_host.h) for the download and upload tests,
// the packet pool ready with the values a "+" exchange leaves (CRC, quote
// set 1, send-ahead 1).
//
// It sends the packets of its script
// one at a time, each after TSUBAME acknowledged the one before, and reads
// back TSUBAME's frames (checking their block check, computed here apart
// from the code under test). It acknowledges TSUBAME's packets only once
// the line has gone quiet, so that a burst shows how many stood
// unacknowledged. Questions on the screen (a "(Y/N)" window or the file-name
// input) are answered from `answers`, and each question's text is kept.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bplus/check.h"
#include "bplus/link.h"
#include "bplus/names.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/session.h"
#include "bplus/state.h"
#include "bplus/transfer.h"
#include "host_frames.h"
#include "platform/common/machine_internal.h"
#include "platform/dos.h"
#include "platform/fake/fake.h"
#include "platform/keycodes.h"
#include "platform/pc.h"
#include "program_reset.h"
#include "screen/input.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/window.h"
#include "scripted_host.h"
#include "serial/com.h"
#include "xferui/prompts.h"
#include "xferui/transfer_window.h"

namespace xfer {

constexpr uint8_t vector_user_tick = 0x1C;
constexpr uint16_t space_key = key_space;

using host_frames::checksum;
using host_frames::crc16;

// The check of a frame under the mode in force.
inline std::string check_bytes(const std::string& covered) {
    return host_frames::check_bytes(covered, crc_mode);
}

// A frame under quote set 1 and the mode in force.
inline std::string frame(char digit, const std::string& data) {
    return host_frames::frame(digit, data, crc_mode);
}

inline char next_digit(char d) {
    return d >= '9' ? '0' : static_cast<char>(d + 1);
}

// Every byte value once, in order.
inline std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

inline std::string screen_utf8() {
    std::string text;
    for (int row = 0; row < scr.screen_rows; ++row) {
        std::string r = fake_screen_row(row);
        text += sjis_to_utf8(r.data(), r.size()) + "\n";
    }
    return text;
}

inline std::string sjis(const char* utf8) {
    return utf8_to_sjis(utf8, std::strlen(utf8));
}

class TransferTest : public ScriptedHostTest {
   protected:
    // Beyond this much fake time the host cancels, so that a transfer that
    // never ends fails its test instead of hanging it.
    static constexpr uint64_t guard_ms = 30 * 60 * 1000;

    inline static std::vector<std::string> script;  // the host's packets
    inline static size_t next_packet = 0;
    inline static char seq = '0';       // the digit last used on the line, either way
    inline static char host_digit = 0;  // the digit of the host's packet last sent
    inline static int unacked = 0;      // TSUBAME's packets waiting for the host's ACK
    inline static int most_unacked = 0;
    inline static std::vector<std::string> answers;
    inline static size_t next_answer = 0;
    inline static std::vector<std::string> questions;  // the screen at each answer
    inline static void (*on_our_ack)(char digit) = nullptr;
    inline static void (*on_our_packet)(const std::string& data) = nullptr;

    // Each of TSUBAME's acknowledgements of the host's last packet brings the next.
    static void on_ack(char digit) {
        if (on_our_ack) on_our_ack(digit);
        if (digit == host_digit && next_packet < script.size()) send_next();
    }
    static void on_packet(const frame_seen& f) {
        seq = f.digit;
        ++unacked;
        if (on_our_packet) on_our_packet(f.data);
    }
    static void read_wire() { read_frames(on_ack, on_packet); }

    static void send_next() {
        seq = next_digit(seq);
        host_digit = seq;
        fake_line_push(0, frame(seq, script[next_packet++]));
    }

    static void answer_questions() {
        if (fake_keys_pending() != 0 || next_answer >= answers.size()) return;
        std::string screen = screen_utf8();
        if (screen.find("(Y/N)") == std::string::npos &&
            screen.find("ファイル名再入力") == std::string::npos)
            return;
        questions.push_back(screen);
        fake_keys(answers[next_answer++]);
    }

    static void host_tick() {
        if (driver_tick) driver_tick();
        take_sent();
        if (fake_now_ms() > guard_ms) {
            if (fake_keys_pending() == 0) fake_key(space_key);
            return;
        }
        read_wire();
        bool quiet = went_quiet();
        if (quiet && unacked > 0 && parsed == wire.size()) {
            if (unacked > most_unacked) most_unacked = unacked;
            unacked = 0;
            fake_line_push(0, host_frames::ack(seq));
        }
        answer_questions();
    }

    void SetUp() override {
        script.clear();
        next_packet = 0;
        seq = '0';
        host_digit = 0;
        unacked = most_unacked = 0;
        answers.clear();
        next_answer = 0;
        questions.clear();
        on_our_ack = nullptr;
        on_our_packet = nullptr;
        start_host(host_tick, "tsubame-transfer");
        ASSERT_EQ(packet_pool_init(), 0);
        // As a "+" exchange with our offer leaves them.
        crc_mode = 1;
        select_quote_set(1);
        bplus.send_ahead = 1;
        bplus.agreed_block_size = 8;
        bplus.agreed_file_info = 1;
        bplus.fail_state = fail_none;
        fake_take_trace();
    }

    // Sends the script's first packet and gives its buffer as TSUBAME
    // received it, the host's name kept as a T packet's handler keeps it.
    static packet_buffer* first_packet() {
        send_next();
        packet_buffer* p = receive_packet(rx_wait_dle);
        if (p != nullptr && p->length > 3 && p->data[0] == 'T')
            set_t_filename(p->data + 3, p->length - 3);
        return p;
    }

    // Reads what TSUBAME sent after the host's last tick.
    static void settle() {
        take_sent();
        read_wire();
    }

    // TSUBAME's packets in order (their data), and whether every check held.
    static std::vector<std::string> our_packets() {
        settle();
        return packets_seen();
    }
    static bool checks_ok() {
        settle();
        return checks_held();
    }
    static std::string our_acks() {
        settle();
        return acks_seen();
    }
};

}  // namespace xfer
