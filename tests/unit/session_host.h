// A B Plus host over the fake machine, for the session and T-packet tests:
// the screen set up, the line open, the current directory a fresh
// temporary one.
//
// The host speaks from the user tick: a script of steps, each pushed once
// the line is drained and what the step waits for has appeared in what
// TSUBAME sent since the step before. It reads TSUBAME's frames back
// (checking their block check, computed here apart from the code under
// test) and, when asked to, acknowledges TSUBAME's packets once the line
// has gone quiet.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bplus/check.h"
#include "bplus/link.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/session.h"
#include "bplus/transfer.h"
#include "core/config.h"
#include "core/status.h"
#include "host_frames.h"
#include "platform/fake/fake.h"
#include "platform/pc.h"
#include "program_reset.h"
#include "screen/input.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/window.h"
#include "serial/com.h"
#include "xferui/transfer_window.h"

namespace shost {

constexpr uint8_t vector_user_tick = 0x1C;
constexpr uint16_t space_key = 0x3920;
const std::string xon = "\x11";

using host_frames::ack;
using host_frames::check_bytes;
using host_frames::checksum;
using host_frames::crc16;
using host_frames::frame;
using host_frames::mask;
using host_frames::shown;

inline std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

struct step {
    std::string after;  // to appear in what TSUBAME sent since the last step
    std::string bytes;
    uint16_t key;
};

inline step send(const std::string& bytes, const std::string& after = "") {
    return {after, bytes, 0};
}
inline step press(uint16_t key, const std::string& after = "") {
    return {after, "", key};
}

// One of TSUBAME's frames as the host read it.
struct frame_seen {
    char kind;  // 'P' packet, 'A' acknowledgement
    char digit;
    std::string data;
    bool check_ok;
};

class HostTest : public ::testing::Test {
   protected:
    // Beyond this much fake time the host cancels, so that a run that never
    // ends fails its test instead of hanging it (the sending wait's ENQ limit
    // takes longer).
    static constexpr uint64_t guard_ms = 4 * 60 * 1000;

    inline static isr_fn driver_tick = nullptr;
    inline static std::vector<step> script;
    inline static size_t next_step = 0;
    inline static std::string wire;  // every byte TSUBAME sent
    inline static size_t mark = 0;   // the wire's length when the last step went
    inline static size_t parsed = 0;
    inline static size_t quiet_mark = 0;
    inline static std::vector<frame_seen> seen;
    inline static bool auto_ack = false;
    inline static int unacked = 0;
    inline static char last_digit = 0;

    static bool line_drained() {
        return fake_line_pending(0) == 0 && com_handle->rx_count == 0 && fake_keys_pending() == 0;
    }

    static unsigned char unmask(const std::string& w, size_t* i) {
        unsigned char b = static_cast<unsigned char>(w[(*i)++]);
        if (b != 0x10) return b;
        unsigned char d = static_cast<unsigned char>(w[(*i)++]);
        return static_cast<unsigned char>(d < 0x60 ? d - 0x40 : d + 0x20);
    }

    // TSUBAME's complete frames, read off the wire as far as they go.
    static void read_wire() {
        for (;;) {
            size_t at = parsed;
            while (at < wire.size() && wire[at] != '\x10') ++at;
            if (at + 1 >= wire.size()) {
                parsed = at;
                return;
            }
            char kind = wire[at + 1];
            if (kind >= '0' && kind <= '9') {
                seen.push_back({'A', kind, "", true});
                parsed = at + 2;
                continue;
            }
            if (kind != 'B') {
                parsed = at + 2;
                continue;
            }
            size_t i = at + 2;
            if (i >= wire.size()) return;
            char digit = wire[i++];
            std::string data;
            bool ended = false;
            while (i < wire.size()) {
                if (wire[i] == '\x03') {
                    ++i;
                    ended = true;
                    break;
                }
                if (wire[i] == '\x10' && i + 1 >= wire.size()) return;
                data += static_cast<char>(unmask(wire, &i));
            }
            if (!ended) return;
            std::string check;
            size_t check_len = crc_mode ? 2 : 1;
            while (check.size() < check_len) {
                if (i >= wire.size() || (wire[i] == '\x10' && i + 1 >= wire.size())) return;
                check += static_cast<char>(unmask(wire, &i));
            }
            seen.push_back(
                {'P', digit, data, check == check_bytes(digit + data + '\x03', crc_mode)});
            parsed = i;
            last_digit = digit;
            ++unacked;
        }
    }

    static void host_tick() {
        if (driver_tick) driver_tick();
        wire += fake_line_take_sent(0);
        if (fake_now_ms() > guard_ms) {
            // The cancel key, and "n" for a question on the screen.
            if (fake_keys_pending() == 0) {
                fake_key(space_key);
                fake_keys("n");
            }
            return;
        }
        read_wire();
        bool quiet = wire.size() == quiet_mark;
        quiet_mark = wire.size();
        if (auto_ack && quiet && unacked > 0 && parsed == wire.size() && line_drained()) {
            unacked = 0;
            fake_line_push(0, ack(last_digit));
        }
        if (!line_drained() || next_step >= script.size()) return;
        const step& s = script[next_step];
        if (!s.after.empty() && wire.find(s.after, mark) == std::string::npos) return;
        ++next_step;
        mark = wire.size();
        if (!s.bytes.empty()) fake_line_push(0, s.bytes);
        if (s.key != 0) fake_key(s.key);
    }

    void SetUp() override {
        reset_program_for_tests();
        ASSERT_EQ(screen_setup(), 0);
        com_handle = com_open(&comm_settings);
        ASSERT_NE(com_handle, nullptr);
        fake_line_take_sent(0);
        driver_tick = get_vector(vector_user_tick);
        set_vector(vector_user_tick, host_tick);
        script.clear();
        next_step = 0;
        wire.clear();
        mark = parsed = quiet_mark = 0;
        seen.clear();
        auto_ack = false;
        unacked = 0;
        last_digit = 0;

        ASSERT_TRUE(enter_scratch_directory("tsubame-bsession", &home, &dir));
    }

    void TearDown() override {
        leave_scratch_directory(home, dir);
        release_transfer_program_for_tests();
    }

    // Everything TSUBAME sent so far, the frames read off it too.
    static std::string sent() {
        wire += fake_line_take_sent(0);
        read_wire();
        return wire;
    }

    static std::vector<std::string> our_packets() {
        sent();
        std::vector<std::string> out;
        for (const frame_seen& f : seen)
            if (f.kind == 'P') out.push_back(f.data);
        return out;
    }
    static bool checks_ok() {
        for (const frame_seen& f : seen)
            if (!f.check_ok) return false;
        return true;
    }

    std::filesystem::path home;
    std::filesystem::path dir;
};

}  // namespace shost
