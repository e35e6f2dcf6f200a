// The transfer status window over the fake machine: its frame and labels,
// the values and how a shorter one replaces a longer one, the speed and
// finish estimate on the fake clock, the display staying silent without its
// window, and a whole session run inside it with XON/XOFF off.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bplus/link.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/session.h"
#include "bplus/transfer.h"
#include "serial/com_record.h"
#include "session_fixture.h"
#include "tsubame_xferui_texts.h"
#include "xferui/transfer_window.h"

namespace {

constexpr int window_top = 16;  // on 25 rows
constexpr int value_col = 1 + 17;
constexpr int field_width = 29;  // columns 18-46 on the screen
const std::string ready_response = {'\x10', '+', '+', '\x10', '0'};

// The value field of an inside row, as the screen shows it.
std::string value_of(int row) {
    return fake_screen_row(window_top + 1 + row).substr(value_col, field_width);
}

// text followed by blanks to the end of the value field.
std::string field(const std::string& text) {
    return text + std::string(field_width - text.size(), ' ');
}

class TransferWindowTest : public SessionTest {
   protected:
    void TearDown() override {
        transfer_window_close();
        SessionTest::TearDown();
    }

    // Fills the window stack with small windows elsewhere on the screen.
    static void fill_window_stack() {
        const screen_rect small = {60, 2, 70, 5};
        while (win_open("x", &small) >= 0) {
        }
    }
};

TEST_F(TransferWindowTest, OpensOverTheBottomRowsWithSixLabelledRows) {
    const screen_text before = screen_now();
    ASSERT_EQ(transfer_window_open(), 0);
    const screen_text s = screen_now();
    EXPECT_EQ(static_cast<uint8_t>(s[16][0]), box_top_left);
    EXPECT_EQ(static_cast<uint8_t>(s[16][48]), box_top_right);
    EXPECT_EQ(static_cast<uint8_t>(s[23][0]), box_bottom_left);
    EXPECT_EQ(static_cast<uint8_t>(s[23][48]), box_bottom_right);
    EXPECT_TRUE(shows(s, 1, 16, "B PLUS"));
    const char* labels[] = {label_file_name, label_file_size, label_processed,
                            label_speed,     label_retries,   label_finish};
    for (int row = 0; row < 6; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(std::strlen(labels[row]), 17u);
        EXPECT_TRUE(shows(s, 1, 17 + row, labels[row]));
        EXPECT_EQ(fake_screen_cell(1, 17 + row).attr, 0x0F);
        EXPECT_EQ(value_of(row), field("")) << "values stay empty until they come";
    }
    EXPECT_EQ(s[24], before[24]);
    EXPECT_EQ(s[15], before[15]);
    transfer_window_close();
    EXPECT_EQ(screen_now(), before);
}

TEST_F(TransferWindowTest, ValuesGoToTheirRowsAndAShorterOneLeavesNothingOfALongerOne) {
    ASSERT_EQ(transfer_window_open(), 0);
    const std::string frame_column = screen_now()[17].substr(47, 2);

    show_file_size(4294967295u);
    EXPECT_EQ(value_of(1), field("4294967295 bytes"));
    show_file_size(0);
    EXPECT_EQ(value_of(1), field("0 bytes"));
    EXPECT_EQ(fake_screen_cell(value_col, 17 + 1).attr, 0x0F);

    show_progress(0, 123456, 5);  // no size: only the bytes processed
    EXPECT_EQ(value_of(2), field("123456 bytes"));
    show_progress(0, 7, 6);
    EXPECT_EQ(value_of(2), field("7 bytes"));
    EXPECT_EQ(value_of(3), field(""));
    EXPECT_EQ(value_of(5), field(""));

    show_estimate(360000, 1234567);
    EXPECT_EQ(value_of(3), field("1234567 bytes/s"));
    EXPECT_EQ(value_of(5), field("100:00:00"));
    show_estimate(59, 9);
    EXPECT_EQ(value_of(3), field("9 bytes/s"));
    EXPECT_EQ(value_of(5), field("00:00:59"));

    show_file_name("a-name-of-forty-bytes-that-goes-on-long.");
    EXPECT_EQ(value_of(0), field("a-name-of-forty-bytes-that-g"));
    show_file_name("x.y");
    EXPECT_EQ(value_of(0), field("x.y"));

    // Nothing ran past the field: the frame and the inside's last column.
    for (int row = 0; row < 6; ++row)
        EXPECT_EQ(screen_now()[17 + row].substr(47, 2), frame_column) << row;
}

// The block check in use is marked on the top edge, ending one column short
// of the corner; a shorter mark leaves nothing of a longer one, the title
// and the rows stay as they are, and nothing is drawn while covered.
TEST_F(TransferWindowTest, CheckInUseIsMarkedOnTheTopEdge) {
    ASSERT_EQ(transfer_window_open(), 0);
    const std::string edge = fake_screen_row(window_top);
    const auto mark_at = [](const char* mark) {
        return static_cast<size_t>(47 - std::strlen(mark));
    };
    show_check(0);
    std::string top = fake_screen_row(window_top);
    EXPECT_EQ(top.substr(mark_at(check_mark_checksum)),
              std::string(check_mark_checksum) + edge.substr(47));
    EXPECT_EQ(top.substr(0, mark_at(check_mark_checksum)),
              edge.substr(0, mark_at(check_mark_checksum)));
    EXPECT_EQ(fake_screen_cell(static_cast<int>(mark_at(check_mark_checksum)), window_top).attr,
              attr_frame);

    show_check(1);
    top = fake_screen_row(window_top);
    EXPECT_EQ(top.substr(mark_at(check_mark_crc)), std::string(check_mark_crc) + edge.substr(47));
    EXPECT_EQ(top.substr(0, mark_at(check_mark_crc)), edge.substr(0, mark_at(check_mark_crc)));
    EXPECT_TRUE(shows(screen_now(), 1, window_top, "B PLUS"));
    for (int row = 0; row < 6; ++row) EXPECT_EQ(value_of(row), field("")) << row;

    transfer_window_covered(1);
    show_check(0);
    EXPECT_EQ(fake_screen_row(window_top), top);
    transfer_window_covered(0);
}

TEST_F(TransferWindowTest, NamesAreCutBeforeAHalfCharacterAndControlBytesStayOnTheRow) {
    ASSERT_EQ(transfer_window_open(), 0);
    // 27 single bytes and a double-byte character at bytes 28-29.
    const std::string name = std::string(27, 'a') + "\x82\xA0" + "b";
    show_file_name(name.c_str());
    EXPECT_EQ(value_of(0), field(std::string(27, 'a')));
    const std::string kana = "\x82\xA0\x82\xA2.txt";
    show_file_name(kana.c_str());
    EXPECT_EQ(value_of(0), field(kana));
    show_file_name("a\rb\nc");
    EXPECT_EQ(value_of(0), field("a?b?c"));
    EXPECT_EQ(value_of(1), field(""));
}

TEST_F(TransferWindowTest, RetriesCountForTheWholeRun) {
    ASSERT_EQ(transfer_window_open(), 0);
    show_retry();
    EXPECT_EQ(value_of(4), field("1"));
    EXPECT_EQ(transfer_retries(), 1);
    transfer_window_close();

    ASSERT_EQ(transfer_window_open(), 0);
    EXPECT_EQ(value_of(4), field(""));
    show_retry();
    EXPECT_EQ(value_of(4), field("2"));
}

TEST_F(TransferWindowTest, HoursMinutesAndSecondsHaveTwoDigitsEach) {
    struct hms_case {
        uint32_t seconds;
        const char* shown;
    };
    ASSERT_EQ(transfer_window_open(), 0);
    for (const hms_case& c :
         {hms_case{3725, "01:02:05"}, hms_case{59, "00:00:59"}, hms_case{1, "00:00:01"},
          hms_case{36000, "10:00:00"}, hms_case{360000, "100:00:00"},
          hms_case{4294967295u, "1193046:28:15"}}) {
        show_estimate(c.seconds, 1);
        EXPECT_EQ(value_of(5), field(c.shown)) << c.seconds;
    }
    // No time left: neither row changes.
    show_estimate(0, 77);
    EXPECT_EQ(value_of(3), field("1 bytes/s"));
    EXPECT_EQ(value_of(5), field("1193046:28:15"));
}

TEST_F(TransferWindowTest, WritersGiveWhatTheyWrote) {
    ASSERT_EQ(transfer_window_open(), 0);
    const screen_pos at = {17, 3};
    struct int_case {
        int16_t value;
        const char* shown;
    };
    for (const int_case& c : {int_case{0, "0"}, int_case{-1, "-1"}, int_case{32767, "32767"},
                              int_case{-32768, "-32768"}}) {
        win_locate(&at);
        EXPECT_EQ(put_int(c.value), static_cast<int>(std::strlen(c.shown)));
        EXPECT_EQ(value_of(3).substr(0, std::strlen(c.shown)), c.shown);
    }
    win_locate(&at);
    EXPECT_EQ(put_decimal(0), 1);
    EXPECT_EQ(value_of(3).substr(0, 1), "0");
}

// A download with a known size: the count given is the number of data
// packets written before this one, one packet a second.
TEST_F(TransferWindowTest, DownloadEstimateAppearsWithTheSeventhPacket) {
    ASSERT_EQ(transfer_window_open(), 0);
    constexpr uint32_t block = 1024, size = 10 * block;
    std::vector<std::string> speeds, times;
    for (uint16_t count = 0; count < 10; ++count) {
        fake_advance_ms(1000);
        show_progress(size, (count + 1) * block, count);
        speeds.push_back(value_of(3));
        times.push_back(value_of(5));
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(speeds[i], field("")) << "packet " << i + 1;
        EXPECT_EQ(times[i], field("")) << "packet " << i + 1;
    }
    // Base at the third packet (3072 bytes), four packets and four seconds on.
    EXPECT_EQ(speeds[6], field("1024 bytes/s"));
    EXPECT_EQ(times[6], field("00:00:03"));
    EXPECT_EQ(speeds[9], speeds[6]) << "the next refresh is due with the 11th";
    EXPECT_EQ(value_of(2), field("10240 bytes"));
}

// An upload counts the packet just sent: the base is the second packet and
// the first figures come with the sixth, then with every fourth.
TEST_F(TransferWindowTest, UploadEstimateRefreshesEveryFourthPacket) {
    ASSERT_EQ(transfer_window_open(), 0);
    constexpr uint32_t size = 100000;
    std::vector<std::string> speeds;
    for (uint16_t count = 1; count <= 10; ++count) {
        fake_advance_ms(2000);
        show_progress(size, count * 1000u, count);
        speeds.push_back(value_of(3));
    }
    EXPECT_EQ(speeds[4], field(""));             // 5th packet
    EXPECT_EQ(speeds[5], field("500 bytes/s"));  // 6th: 4000 bytes in 8 s
    EXPECT_EQ(value_of(5), field("00:03:00"));   // after the 10th: 90000 bytes at 500/s
    EXPECT_EQ(speeds[8], field("500 bytes/s"));
    EXPECT_EQ(speeds[9], field("500 bytes/s"));  // 10th: 8000 bytes in 16 s
}

// Packets far faster than the eye: the processed row is drawn a few dozen
// times, not per packet, yet keeps moving; the whole file shows at once,
// and so does the last figure when a question comes over the window. On a
// slow line every packet is drawn.
TEST_F(TransferWindowTest, ProcessedRowIsDrawnAtAPaceTheEyeCanFollow) {
    ASSERT_EQ(transfer_window_open(), 0);
    constexpr uint32_t block = 100, packets = 3000, size = packets * block;
    const auto shows = [](uint32_t done) {
        return value_of(2) == field(std::to_string(done) + " bytes");
    };
    int drawn = 0;
    for (uint16_t count = 1; count < packets; ++count) {
        if (count % 100 == 0) fake_advance_ms(10);  // 10000 packets a second
        show_progress(size, count * block, count);
        if (shows(count * block)) ++drawn;
    }
    EXPECT_GE(drawn, 3);
    EXPECT_LE(drawn, 40);
    EXPECT_FALSE(shows((packets - 1) * block)) << "the last packet's figure is held back";
    transfer_window_covered(1);
    EXPECT_TRUE(shows((packets - 1) * block)) << "a question finds the last figure";
    transfer_window_covered(0);
    show_progress(size, size, packets);
    EXPECT_TRUE(shows(size));

    transfer_window_close();
    ASSERT_EQ(transfer_window_open(), 0);
    for (uint16_t count = 1; count < 40; ++count) {
        fake_advance_ms(30);
        show_progress(size, count * block, count);
        EXPECT_TRUE(shows(count * block)) << count;
    }
}

TEST_F(TransferWindowTest, NoEstimateWithoutAWholeSecondOrAWholeBytePerSecond) {
    ASSERT_EQ(transfer_window_open(), 0);
    // Four packets within the same second as the base.
    for (uint16_t count = 2; count <= 6; ++count) update_estimate(5000, count * 100u, count);
    EXPECT_EQ(value_of(3), field(""));

    // A real estimate, then a speed below one byte per second leaves it.
    update_estimate(5000, 1000, 2);
    for (uint16_t count = 3; count <= 6; ++count) {
        fake_advance_ms(1000);
        update_estimate(5000, 1000 + (count - 2) * 100u, count);
    }
    EXPECT_EQ(value_of(3), field("100 bytes/s"));
    EXPECT_EQ(value_of(5), field("00:00:36"));
    for (uint16_t count = 7; count <= 10; ++count) {
        fake_advance_ms(100 * 1000);
        update_estimate(5000, 1401, count);
    }
    EXPECT_EQ(value_of(3), field("100 bytes/s"));
    EXPECT_EQ(value_of(5), field("00:00:36"));

    // A size known only after the base count passed: nothing to measure
    // against in this transfer.
    transfer_window_close();
    ASSERT_EQ(transfer_window_open(), 0);
    for (uint16_t count = 3; count <= 10; ++count) {
        fake_advance_ms(1000);
        show_progress(9000, count * 100u, count);
    }
    EXPECT_EQ(value_of(3), field(""));
}

TEST_F(TransferWindowTest, WithoutItsWindowNothingIsDrawn) {
    // Not open at all.
    const screen_text before = screen_now();
    show_file_name("x.y");
    show_file_size(10);
    show_progress(10, 5, 2);
    show_estimate(3725, 10);
    show_retry();
    EXPECT_EQ(put_decimal(5), 0);
    EXPECT_EQ(screen_now(), before);
    EXPECT_EQ(transfer_retries(), 1) << "retries are counted all the same";

    // Could not be opened: another window is on top and stays untouched.
    fill_window_stack();
    const screen_text full = screen_now();
    EXPECT_EQ(transfer_window_open(), -1);
    show_file_name("x.y");
    show_retry();
    show_estimate(10, 10);
    transfer_window_close();
    EXPECT_EQ(screen_now(), full);
    const screen_rect small = {60, 2, 70, 5};
    EXPECT_EQ(win_open("x", &small), -1) << "a window of the stack was closed";
}

TEST_F(TransferWindowTest, QuestionWindowOverItStopsTheDisplay) {
    ASSERT_EQ(transfer_window_open(), 0);
    const screen_rect question = {10, 20, 70, 22};
    ASSERT_GE(win_open(nullptr, &question), 0);
    transfer_window_covered(1);
    const screen_text before = screen_now();
    show_retry();
    show_file_size(99);
    EXPECT_EQ(screen_now(), before);
    transfer_window_covered(0);
    win_close();
    show_retry();
    EXPECT_EQ(value_of(4), field("2"));
}

// ---- a session in the window ------------------------------------------------

struct session_view {
    bool window_shown;
    uint16_t xflow;
};
session_view seen_at_wait;

TEST_F(TransferWindowTest, SessionRunsInTheWindowWithXonXoffOff) {
    com_record_for_tests()->xflow = 1;
    com_record_for_tests()->xoff_sent = 1;  // the host is still held by an XOFF of ours
    fake_line_take_sent(0);
    const screen_text before = screen_now();

    seen_at_wait = {};
    on_wait = [] {
        seen_at_wait.window_shown = shows(screen_now(), 1, window_top, "B PLUS");
        seen_at_wait.xflow = com_record_for_tests()->xflow;
    };
    answers = {" "};  // the cancel key while the line is idle
    EXPECT_EQ(transfer_window(nullptr), -2);
    EXPECT_TRUE(seen_at_wait.window_shown);
    EXPECT_EQ(seen_at_wait.xflow, 0);
    EXPECT_EQ(com_record_for_tests()->xflow, 1) << "restored after the session";
    const std::string sent = fake_line_take_sent(0);
    EXPECT_EQ(sent.substr(0, 1 + ready_response.size()), "\x11" + ready_response);
    EXPECT_EQ(com_record_for_tests()->xoff_sent, 0);
    EXPECT_EQ(screen_now(), before);
}

TEST_F(TransferWindowTest, SessionRunsWhenTheWindowCannotOpen) {
    fill_window_stack();
    const screen_text full = screen_now();
    seen_at_wait = {};
    on_wait = [] { seen_at_wait.window_shown = shows(screen_now(), 1, window_top, "B PLUS"); };
    answers = {" "};
    EXPECT_EQ(transfer_window(nullptr), -2);
    EXPECT_FALSE(seen_at_wait.window_shown);
    EXPECT_EQ(fake_line_take_sent(0).substr(0, ready_response.size()), ready_response);
    EXPECT_EQ(screen_now(), full);
    const screen_rect small = {60, 2, 70, 5};
    EXPECT_EQ(win_open("x", &small), -1) << "a window of the stack was closed";
    EXPECT_EQ(com_record_for_tests()->xflow, 0);  // as it was: the configuration has it off
}

}  // namespace
