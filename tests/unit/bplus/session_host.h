// The scripted host (scripted_host.h) for the session and T-packet tests.
//
// Its script is a list of steps, each pushed once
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
#include "host_frames.h"
#include "platform/fake/fake.h"
#include "platform/keycodes.h"
#include "platform/pc.h"
#include "program_reset.h"
#include "screen/input.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/window.h"
#include "scripted_host.h"
#include "serial/com.h"

namespace shost {

constexpr uint8_t vector_user_tick = 0x1C;
constexpr uint16_t space_key = key_space;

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

class HostTest : public ScriptedHostTest {
   protected:
    // Beyond this much fake time the host cancels, so that a run that never
    // ends fails its test instead of hanging it (the sending wait's ENQ limit
    // takes longer).
    static constexpr uint64_t guard_ms = 4 * 60 * 1000;

    inline static std::vector<step> script;
    inline static size_t next_step = 0;
    inline static size_t mark = 0;  // the wire's length when the last step went
    inline static bool auto_ack = false;
    inline static int unacked = 0;
    inline static char last_digit = 0;

    static bool line_drained() {
        return fake_line_pending(0) == 0 && com_pending() == 0 && fake_keys_pending() == 0;
    }

    static void on_packet(const frame_seen& f) {
        last_digit = f.digit;
        ++unacked;
    }
    static void read_wire() { read_frames(nullptr, on_packet); }

    static void host_tick() {
        if (driver_tick) driver_tick();
        take_sent();
        if (fake_now_ms() > guard_ms) {
            // The cancel key, and "n" for a question on the screen.
            if (fake_keys_pending() == 0) {
                fake_key(space_key);
                fake_keys("n");
            }
            return;
        }
        read_wire();
        bool quiet = went_quiet();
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
        script.clear();
        next_step = 0;
        mark = 0;
        auto_ack = false;
        unacked = 0;
        last_digit = 0;
        start_host(host_tick, "tsubame-bsession");
    }

    // Everything TSUBAME sent so far, the frames read off it too.
    static std::string sent() {
        take_sent();
        read_wire();
        return wire;
    }

    static std::vector<std::string> our_packets() {
        sent();
        return packets_seen();
    }
    static bool checks_ok() { return checks_held(); }
};

}  // namespace shost
