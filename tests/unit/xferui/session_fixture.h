// A running session over the fake machine, for the tests of the command keys
// and the session actions: the screen set up, the line open, the current
// directory a fresh temporary one.
//
// Whatever waits for a key is answered from `answers`, one string of keys
// per wait, and the screen as it stood at each wait is kept in `screens`: a
// wait halts the machine, the halt brings the next tick, and the tick
// handler below looks at the screen and types.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/fake/fake.h"
#include "platform/pc.h"
#include "program_reset.h"
#include "scratch_files.h"
#include "screen/input.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"
#include "screen/window.h"
#include "serial/com.h"
#include "serial/comm_settings.h"

using screen_text = std::vector<std::string>;

inline screen_text screen_now() {
    screen_text rows;
    for (int row = 0; row < scr.screen_rows; ++row) rows.push_back(fake_screen_row(row));
    return rows;
}

// Whether text stands on the screen at (col, row).
inline bool shows(const screen_text& s, int col, int row, const char* text) {
    size_t n = std::strlen(text);
    return row >= 0 && row < static_cast<int>(s.size()) &&
           s[row].compare(static_cast<size_t>(col), n, text) == 0;
}

inline bool shows_anywhere(const screen_text& s, const char* text) {
    for (const std::string& row : s)
        if (row.find(text) != std::string::npos) return true;
    return false;
}

class SessionTest : public ::testing::Test {
   protected:
    static constexpr uint8_t vector_user_tick = 0x1C;

    inline static std::vector<std::string> answers;
    inline static size_t next_answer = 0;
    inline static std::vector<screen_text> screens;
    inline static void (*on_wait)() = nullptr;  // runs at each wait before the answer
    inline static isr_fn driver_tick = nullptr;

    static void watch_tick() {
        if (driver_tick) driver_tick();
        if (fake_keys_pending() != 0 || next_answer >= answers.size()) return;
        screens.push_back(screen_now());
        if (on_wait) on_wait();
        fake_keys(answers[next_answer++]);
    }

    void SetUp() override {
        reset_program_for_tests();
        ASSERT_EQ(screen_setup(), 0);
        ASSERT_EQ(com_open(&comm_settings), 0);
        fake_line_take_sent(0);
        driver_tick = get_vector(vector_user_tick);
        set_vector(vector_user_tick, watch_tick);
        answers.clear();
        next_answer = 0;
        screens.clear();
        on_wait = nullptr;

        ASSERT_TRUE(enter_scratch_directory("tsubame-session", &home, &dir));
    }

    void TearDown() override {
        std::filesystem::current_path(home);
        com_close();
        test_program_reset();
        std::filesystem::remove_all(dir);
    }

    // Received lines, so that the viewer has something to show.
    static void receive_lines(int count) {
        for (int i = 0; i < count; ++i) {
            for (char c : "line " + std::to_string(i)) term_putc(static_cast<uint8_t>(c));
            term_putc('\r');
        }
    }

    std::filesystem::path home;
    std::filesystem::path dir;
};
