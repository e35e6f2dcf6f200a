// The key decoder: terminal bytes to keyboard BIOS codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/common/machine_internal.h"
#include "platform/hostcode.h"
#include "platform/pc.h"
#include "platform/posix/keys.h"

namespace {

using codes = std::vector<uint16_t>;

class KeysTest : public ::testing::Test {
   protected:
    void SetUp() override {
        machine_reset(80, 25);
        video_clear_dirty();  // nothing for the renderer to show
        // Standard input is an empty pipe, never the terminal the tests run in.
        saved_stdin = dup(STDIN_FILENO);
        ASSERT_EQ(pipe(feed_pipe), 0);
        dup2(feed_pipe[0], STDIN_FILENO);
        keys_reset(tty_codeset_utf8);
        // Far ahead of the real clock, which the keyboard BIOS's own polls use.
        t0 = host_now_ms() + 10'000'000;
    }
    void TearDown() override {
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
        close(feed_pipe[0]);
        if (feed_pipe[1] >= 0) close(feed_pipe[1]);
        keys_reset(tty_codeset_utf8);
    }

    void feed(const std::string& bytes, uint64_t at) {
        keys_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), at);
    }
    // Every key that is due at now, in order.
    codes take(uint64_t now) {
        codes out;
        for (;;) {
            keys_tick(now);
            if (kbd_buffer_count() == 0) return out;
            out.push_back(bios_kbd_read());
        }
    }

    int saved_stdin = -1;
    int feed_pipe[2] = {-1, -1};
    uint64_t t0 = 0;
};

struct key_case {
    const char* name;
    std::string bytes;
    codes keys;
};

TEST_F(KeysTest, SequencesGiveTheirKeyCodes) {
    const key_case cases[] = {
        {"letter", "a", {0x1E61}},
        {"capital", "A", {0x1E41}},
        {"digit", "1", {0x0231}},
        {"space", " ", {0x3920}},
        {"punctuation", "~?\\", {0x297E, 0x353F, 0x2B5C}},
        {"enter", "\r", {0x1C0D}},
        {"delete as backspace", "\x7f", {0x0E08}},
        {"backspace", "\x08", {0x0E08}},
        {"tab", "\t", {0x0F09}},
        {"ctrl-w", "\x17", {0x1117}},
        {"ctrl-a and ctrl-z", "\x01\x1a", {0x1E01, 0x2C1A}},
        {"ctrl-@ is never code 0", std::string("\0", 1), {0x0300}},
        {"alt letters",
         "\x1bq\x1bw\x1b"
         "e\x1br\x1bt\x1bu\x1bp",
         {0x1000, 0x1100, 0x1200, 0x1300, 0x1400, 0x1600, 0x1900}},
        {"more alt letters",
         "\x1bs\x1b"
         "d\x1b"
         "f\x1bl\x1bz\x1bx\x1b"
         "c\x1b"
         "b",
         {0x1F00, 0x2000, 0x2100, 0x2600, 0x2C00, 0x2D00, 0x2E00, 0x3000}},
        {"alt with shift", "\x1bQ\x1bX", {0x1000, 0x2D00}},
        {"alt digits",
         "\x1b"
         "1\x1b"
         "9\x1b"
         "0",
         {0x7800, 0x8000, 0x8100}},
        {"alt without a code", "\x1b/", {}},
        {"F1-F4 application form", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
        {"F1 F5 F6 F10 VT form",
         "\x1b[11~\x1b[15~\x1b[17~\x1b[21~",
         {0x3B00, 0x3F00, 0x4000, 0x4400}},
        {"F1 F5 Linux console", "\x1b[[A\x1b[[E", {0x3B00, 0x3F00}},
        {"F1 with modifiers stays F1", "\x1b[1;2P\x1b[1;5P\x1b[11;3~", {0x3B00, 0x3B00, 0x3B00}},
        {"arrows", "\x1b[A\x1b[B\x1b[D\x1b[C", {0x4800, 0x5000, 0x4B00, 0x4D00}},
        {"arrows application form", "\x1bOA\x1bOB\x1bOD\x1bOC", {0x4800, 0x5000, 0x4B00, 0x4D00}},
        {"home end", "\x1b[H\x1b[F\x1bOH\x1bOF", {0x4700, 0x4F00, 0x4700, 0x4F00}},
        {"home end VT form", "\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {0x4700, 0x4F00, 0x4700, 0x4F00}},
        {"pages insert delete", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {0x4900, 0x5100, 0x5200, 0x5300}},
        // Ctrl and Alt with the cursor keys, and every modifier with F2-F12,
        // have the PC's codes; Shift with a cursor key has codes of its own
        // (B2h-B9h); of several modifiers Ctrl counts, then Alt.
        {"shift with the cursor keys",
         "\x1b[1;2A\x1b[1;2B\x1b[1;2C\x1b[1;2D\x1b[1;2H\x1b[1;2F\x1b[2;2~\x1b[3;2~",
         {0xB200, 0xB300, 0xB400, 0xB500, 0xB600, 0xB700, 0xB800, 0xB900}},
        {"ctrl with the cursor keys",
         "\x1b[1;5A\x1b[1;5B\x1b[1;5C\x1b[1;5D\x1b[1;5H\x1b[4;5~\x1b[2;5~\x1b[3;5~",
         {0x8D00, 0x9100, 0x7400, 0x7300, 0x7700, 0x7500, 0x9200, 0x9300}},
        {"alt with the cursor keys",
         "\x1b[1;3A\x1b[1;3D\x1b[1;3H\x1b[3;3~",
         {0x9800, 0x9B00, 0x9700, 0xA300}},
        {"several modifiers", "\x1b[1;6D\x1b[1;8C\x1b[1;4A", {0x7300, 0x7400, 0x9800}},
        {"modified F keys",
         "\x1b[1;2Q\x1b[1;5S\x1b[15;2~\x1b[21;3~\x1b[23;5~\x1b[24;2~",
         {0x5500, 0x6100, 0x5800, 0x7100, 0x8900, 0x8800}},
        {"F2-F12 VT form",
         "\x1b[12~\x1b[13~\x1b[14~\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
         {0x3C00, 0x3D00, 0x3E00, 0x3F00, 0x4000, 0x4100, 0x4200, 0x4300, 0x4400, 0x8500, 0x8600}},
        // Shift-PgUp and Shift-PgDn have codes of their own (B0h, B1h).
        {"shift with the pages", "\x1b[5;2~\x1b[6;2~", {0xB000, 0xB100}},
        {"shift among other modifiers", "\x1b[5;6~\x1b[6;4~\x1b[5;8~", {0xB000, 0xB100, 0xB000}},
        {"rxvt's shifted pages", "\x1b[5$\x1b[6$\x1b[6@", {0xB000, 0xB100, 0xB100}},
        {"ctrl or alt with the pages", "\x1b[5;5~\x1b[6;3~\x1b[5^", {0x8400, 0xA100, 0x8400}},
        {"a modifier with sub-parameters",
         "\x1b[5;2:1~\x1b[1;5:3A\x1b[6:2~",
         {0xB000, 0x8D00, 0x5100}},
        {"alt with an arrow", "\x1b\x1b[A", {0x4800}},
        // The keypad's own sequences give the PC's keypad codes, the
        // characters told apart from the top row's; comma and '=' have none.
        {"keypad digits", "\x1bOp\x1bOq\x1bOu\x1bOy", {0x5230, 0x4F31, 0x4C35, 0x4939}},
        {"keypad signs and enter",
         "\x1bOn\x1bOj\x1bOm\x1bOk\x1bOo\x1bOM\x1bOl\x1bOX",
         {0x532E, 0x372A, 0x4A2D, 0x4E2B, 0xE02F, 0xE00D, 0x332C, 0x0D3D}},
        {"reports give nothing", "\x1b[I\x1b[?1;2c\x1b[99~\x1b[<0;1;1M", {}},
        {"keys between characters", "ab\x1b[Ac", {0x1E61, 0x3062, 0x4800, 0x2E63}},
        {"hiragana", "\xe3\x81\x82", {0x0082, 0x00A0}},
        {"kanji", "\xe6\xbc\xa2", {0x008A, 0x00BF}},
        {"half-width katakana", "\xef\xbd\xb1", {0x00B1}},
        {"no Shift-JIS form", "\xc3\xa9", {}},
        {"broken UTF-8", "\xe3z\x80", {0x2C7A}},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        keys_reset(tty_codeset_utf8);
        feed(c.bytes, t0);
        EXPECT_EQ(take(t0), c.keys);
        EXPECT_EQ(tty_input_deadline(), UINT64_MAX);
    }
}

// For a UTF-8 host a character Shift-JIS lacks, and the yen sign, are typed
// as their marks, a key code a byte; for any other host they are what
// Shift-JIS makes of them, or nothing, but the yen sign, which an EUC-JP
// host gets as its full-width yen.
TEST_F(KeysTest, CharactersShiftJisLacksAreTypedAsMarksForAUtf8Host) {
    struct mark_case {
        uint8_t code;
        std::string bytes;
        codes keys;
    };
    const mark_case cases[] = {
        {host_code_utf8, "\xc3\xa9", {0x00FF, 0x0080, 0x0081, 0x00E9}},
        {host_code_utf8, "\xf0\x9f\x98\x80", {0x00FF, 0x0087, 0x00EC, 0x0080}},
        {host_code_utf8, "\xc2\xa5", {0x00FF, 0x0080, 0x0081, 0x00A5}},
        {host_code_utf8, "\xe3\x81\x82", {0x0082, 0x00A0}},
        {host_code_utf8, "\xcc\x81", {}},      // a lone combining mark
        {host_code_utf8, "\xe0\x83\xa9", {}},  // an overlong form is no character
        {host_code_utf8, "\xed\xa0\x80", {}},  // nor is a surrogate
        {host_code_eucjp, "\xc3\xa9", {}},
        {host_code_sjis, "\xc2\xa5", {0x2B5C}},
        {host_code_eucjp, "\xc2\xa5", {0x0081, 0x008F}},  // full-width, no backslash
    };
    for (const mark_case& c : cases) {
        SCOPED_TRACE(c.bytes);
        hostcode_select(c.code);
        keys_reset(tty_codeset_utf8);
        feed(c.bytes, t0);
        EXPECT_EQ(take(t0), c.keys);
    }
    hostcode_select(host_code_sjis);
}

TEST_F(KeysTest, LoneEscIsTheEscKeyAfterTheDelay) {
    feed("\x1b", t0);
    EXPECT_EQ(tty_input_deadline(), t0 + keys_esc_delay_ms);
    EXPECT_EQ(take(t0 + keys_esc_delay_ms - 1), codes{});
    EXPECT_EQ(take(t0 + keys_esc_delay_ms), codes{0x011B});
    EXPECT_EQ(tty_input_deadline(), UINT64_MAX);

    // Two presses, and ESC O cut off (Alt with capital O).
    feed("\x1b\x1b", t0 + 100);
    EXPECT_EQ(take(t0 + 150), (codes{0x011B, 0x011B}));
    feed("\x1bO", t0 + 200);
    EXPECT_EQ(take(t0 + 250), codes{0x1800});
}

TEST_F(KeysTest, SequenceSplitAcrossReads) {
    feed("\x1b", t0);
    feed("[", t0 + 10);
    feed("A", t0 + 20);
    EXPECT_EQ(take(t0 + 20), codes{0x4800});

    // The deadline counts from the ESC, not from the last byte.
    feed("\x1b[1", t0 + 100);
    feed(";5", t0 + 140);
    EXPECT_EQ(tty_input_deadline(), t0 + 100 + keys_esc_delay_ms);
    EXPECT_EQ(take(t0 + 150), codes{});  // a cut-off sequence is no key
}

TEST_F(KeysTest, LateByteAfterEscIsAKeyOfItsOwn) {
    feed("\x1b", t0);
    feed("a", t0 + 60);
    EXPECT_EQ(take(t0 + 60), (codes{0x011B, 0x1E61}));
}

TEST_F(KeysTest, JapaneseCharacterSplitAcrossReads) {
    feed("x\xe3", t0);
    EXPECT_EQ(take(t0), codes{0x2D78});
    EXPECT_EQ(tty_input_deadline(), t0 + keys_esc_delay_ms);
    feed("\x81", t0 + 5);
    feed("\x82", t0 + 10);
    EXPECT_EQ(take(t0 + 10), (codes{0x0082, 0x00A0}));

    // A character that never gets its last byte is dropped.
    feed("\xe3\x81", t0 + 100);
    EXPECT_EQ(take(t0 + 150), codes{});
    feed("a", t0 + 160);
    EXPECT_EQ(take(t0 + 160), codes{0x1E61});
}

TEST_F(KeysTest, FullBufferKeepsKeysInOrder) {
    std::string typed = "abcdefghijklmnopqrs";
    feed(typed, t0);
    feed("\xe3\x81\x82", t0);  // lead and trail byte land on either side of the full buffer
    EXPECT_EQ(kbd_buffer_count(), 16);
    codes got = take(t0);
    ASSERT_EQ(got.size(), typed.size() + 2);
    for (size_t i = 0; i < typed.size(); ++i) EXPECT_EQ(got[i] & 0xFF, typed[i]) << i;
    EXPECT_EQ(got[typed.size()], 0x0082);
    EXPECT_EQ(got[typed.size() + 1], 0x00A0);
}

TEST_F(KeysTest, MetaBytesOutsideUtf8) {
    keys_reset(tty_codeset_other);
    feed("\xf1\xe4\xb1", t0);  // q, d and 1 with the eighth bit
    EXPECT_EQ(take(t0), (codes{0x1000, 0x2000, 0x7800}));
}

TEST_F(KeysTest, JapaneseInShiftJisAndEucJpLocales) {
    keys_reset(tty_codeset_sjis);
    feed("\x82\xa0\xb1", t0);
    EXPECT_EQ(take(t0), (codes{0x0082, 0x00A0, 0x00B1}));
    feed("\x8a", t0 + 1);  // lead byte waits for its trail byte
    feed("\xbf", t0 + 2);
    EXPECT_EQ(take(t0 + 2), (codes{0x008A, 0x00BF}));

    keys_reset(tty_codeset_eucjp);
    feed("\xa4\xa2\x8e\xb1\x8f\xb0\xa1z", t0);  // JIS X 0212 has no Shift-JIS form
    EXPECT_EQ(take(t0), (codes{0x0082, 0x00A0, 0x00B1, 0x2C7A}));
}

TEST_F(KeysTest, ReadsStandardInputUntilItEnds) {
    EXPECT_EQ(tty_input_fd(), STDIN_FILENO);
    ASSERT_EQ(write(feed_pipe[1], "\x1b[Ax", 4), 4);
    tty_read_input();
    EXPECT_EQ(take(t0), (codes{0x4800, 0x2D78}));

    // An Esc just before the end of input needs no delay: nothing can follow.
    ASSERT_EQ(write(feed_pipe[1], "\x1b", 1), 1);
    close(feed_pipe[1]);
    feed_pipe[1] = -1;
    tty_read_input();
    tty_read_input();
    EXPECT_EQ(take(t0), codes{0x011B});
    EXPECT_EQ(tty_input_fd(), -1);  // a closed input is never waited on
}

TEST_F(KeysTest, CtrlBracketThenAKeyIsACommand) {
    const key_case cases[] = {
        {"Ctrl-] q is Alt-Q", "\x1dq", {0x1000}},
        {"Ctrl-] Q too", "\x1dQ", {0x1000}},
        {"Ctrl-] 1 is F1",
         "\x1d"
         "1",
         {0x3B00}},
        {"Ctrl-] 2 is Alt-2",
         "\x1d"
         "2",
         {0x7900}},
        {"Ctrl-] twice sends Ctrl-]", "\x1d\x1d", {0x1B1D}},
        {"Ctrl-] then a cursor key is that key", "\x1d\x1b[A", {0x4800}},
        {"Ctrl-] then Japanese is the text", "\x1d\xe3\x81\x82", {0x0082, 0x00A0}},
        {"split across reads", "\x1d", {}},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.bytes, t0);
        EXPECT_EQ(take(t0), c.keys);
    }
    feed("d", t0);  // the prefix of the last case waited
    EXPECT_EQ(take(t0), codes{0x2000});
}

TEST_F(KeysTest, APasteFarLargerThanTheQueueArrivesWholeWhileKeysAreReadSlowly) {
    // 256 KiB of printable text; the pipe holds 64 KiB, so the writer is held
    // back while the reader does not make room.
    std::string pasted;
    for (size_t i = 0; pasted.size() < 256 * 1024; ++i) pasted += static_cast<char>('!' + i % 94);
    fcntl(feed_pipe[1], F_SETFL, O_NONBLOCK);
    std::string got;
    size_t written = 0;
    for (int turn = 0; got.size() < pasted.size() && turn < 1'000'000; ++turn) {
        if (written < pasted.size()) {
            ssize_t n = write(feed_pipe[1], pasted.data() + written, pasted.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
        }
        tty_read_input();
        // The program takes a few keys a turn: far fewer than arrive.
        for (int k = 0; k < 8 && kbd_buffer_count() > 0; ++k)
            got += static_cast<char>(bios_kbd_read() & 0xFF);
    }
    ASSERT_EQ(got.size(), pasted.size());
    EXPECT_TRUE(got == pasted) << "the paste changed on the way";
}

}  // namespace
