// The scripted B Plus host that the session, T-packet, download and upload
// tests share, over the fake machine: the program reset, the screen set up,
// the line open, the current directory a fresh temporary one, and the host
// speaking from the user tick. It reads TSUBAME's frames back off the wire
// (checking their block check, computed here apart from the code under
// test); what it sends and when is the deriving fixture's script.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bplus/check.h"
#include "host_frames.h"
#include "platform/fake/fake.h"
#include "platform/keycodes.h"
#include "platform/pc.h"
#include "program_reset.h"
#include "scratch_files.h"
#include "screen/video.h"
#include "serial/com.h"
#include "serial/comm_settings.h"

// One of TSUBAME's frames as the host read it.
struct frame_seen {
    char kind;  // 'P' packet, 'A' acknowledgement
    char digit;
    std::string data;
    bool check_ok;
};

class ScriptedHostTest : public ::testing::Test {
   protected:
    static constexpr uint8_t vector_user_tick = 0x1C;
    static constexpr uint16_t space_key = key_space;

    inline static isr_fn driver_tick = nullptr;  // the driver's own tick, run first
    inline static std::string wire;              // every byte TSUBAME sent
    inline static size_t parsed = 0;             // how far the host has read the wire
    inline static size_t quiet_mark = 0;         // the wire's length at the last tick
    inline static std::vector<frame_seen> seen;  // TSUBAME's frames in order

    // What the deriving host does with each frame as it is read.
    using ack_hook = void (*)(char digit);
    using packet_hook = void (*)(const frame_seen& frame);

    // The program fresh, the screen set up, COM1 open, tick the host's tick,
    // the current directory a fresh one under /tmp named after scratch.
    void start_host(isr_fn tick, const char* scratch) {
        reset_program_for_tests();
        ASSERT_EQ(screen_setup(), 0);
        ASSERT_EQ(com_open(&comm_settings), 0);
        fake_line_take_sent(0);
        driver_tick = get_vector(vector_user_tick);
        set_vector(vector_user_tick, tick);
        wire.clear();
        parsed = quiet_mark = 0;
        seen.clear();
        ASSERT_TRUE(enter_scratch_directory(scratch, &home, &dir));
    }

    void TearDown() override {
        leave_scratch_directory(home, dir);
        com_close();
        test_program_reset();
    }

    // The bytes TSUBAME sent since the last look, onto the wire.
    static void take_sent() { wire += fake_line_take_sent(0); }
    // Whether nothing came onto the wire since the last call (once a tick).
    static bool went_quiet() {
        bool quiet = wire.size() == quiet_mark;
        quiet_mark = wire.size();
        return quiet;
    }

    static unsigned char unmask(const std::string& w, size_t* i) {
        unsigned char b = static_cast<unsigned char>(w[(*i)++]);
        if (b != 0x10) return b;
        unsigned char d = static_cast<unsigned char>(w[(*i)++]);
        return static_cast<unsigned char>(d < 0x60 ? d - 0x40 : d + 0x20);
    }

    // TSUBAME's complete frames, read off the wire as far as they go; a
    // frame cut short waits for the rest. Other DLE pairs (the keep-alive,
    // the ready response) are passed over.
    static void read_frames(ack_hook on_ack, packet_hook on_packet) {
        for (;;) {
            size_t at = parsed;
            while (at < wire.size() && wire[at] != '\x10') ++at;
            if (at + 1 >= wire.size()) {
                parsed = at;
                return;
            }
            char kind = wire[at + 1];
            if (kind >= '0' && kind <= '9') {
                parsed = at + 2;
                seen.push_back({'A', kind, "", true});
                if (on_ack) on_ack(kind);
                continue;
            }
            if (kind != 'B') {
                parsed = at + 2;
                continue;
            }
            // DLE "B" digit data ETX check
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
            parsed = i;
            seen.push_back({'P', digit, data,
                            check == host_frames::check_bytes(digit + data + '\x03', crc_mode)});
            if (on_packet) on_packet(seen.back());
        }
    }

    // TSUBAME's packets in order (their data), whether every check held,
    // and the digits it acknowledged with, as far as read.
    static std::vector<std::string> packets_seen() {
        std::vector<std::string> out;
        for (const frame_seen& f : seen)
            if (f.kind == 'P') out.push_back(f.data);
        return out;
    }
    static bool checks_held() {
        for (const frame_seen& f : seen)
            if (!f.check_ok) return false;
        return true;
    }
    static std::string acks_seen() {
        std::string s;
        for (const frame_seen& f : seen)
            if (f.kind == 'A') s += f.digit;
        return s;
    }

    std::filesystem::path home;
    std::filesystem::path dir;
};
