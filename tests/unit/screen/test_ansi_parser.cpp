// The ANSI terminal's parser on its own: host bytes in, the trace of the
// events it hands on out, one table row per case. Every row is also fed
// one byte per write and cut in two at every point: the trace is the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sjis_class.h"
#include "screen/ansi_parser.h"

namespace {

// The trace: adjacent text (and pieces of one string) joined, so that how
// a write was cut does not show; bytes outside printable ASCII as <XX>.
struct recorder {
    std::vector<std::string> events;
    // The run still being gathered. It becomes one entry only when another event arrives or
    // trace() is called, so "Hel" and "lo" from two calls end up as one "Hello".
    std::string text;
    std::string string_data;
    // Once set it stays set for the life of the recorder, so one bad call anywhere in a parse is
    // enough to show.
    bool split_pair = false;  // a text call ended inside a Shift-JIS pair
    bool string_open = false;

    // Works byte by byte, with no notion of pairs: a trail byte in the printable range shows as
    // itself, so 82 40 gives "<82>@".
    static std::string shown(const uint8_t* bytes, int len) {
        std::string s;
        for (int i = 0; i < len; ++i) {
            if (bytes[i] >= 0x20 && bytes[i] < 0x7F) {
                s += static_cast<char>(bytes[i]);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "<%02X>", bytes[i]);
                s += hex;
            }
        }
        return s;
    }
    // An empty run adds no entry, so two events in a row have nothing between them in the trace.
    void flush_text() {
        if (!text.empty()) events.push_back("text \"" + text + "\"");
        text.clear();
    }
    // The pending text came before this event, so it has to be pushed first for the trace to keep
    // the host's order.
    void add(const std::string& event) {
        flush_text();
        events.push_back(event);
    }
    // Only the first intermediate is spelled out; '+' stands for there being more than one. ESC [
    // 1 $ ! p is therefore traced as "csi $+p 1".
    static std::string intermediates(const ansi_sequence* seq) {
        std::string s;
        if (seq->inter_count > 0) s += static_cast<char>(seq->inter);
        if (seq->inter_count > 1) s += '+';
        return s;
    }
    // Flushes first, or text at the very end of the input would be lost. String pieces whose end
    // was never reported do not appear.
    std::vector<std::string> trace() {
        flush_text();
        return events;
    }
};

void on_text(void* user, const uint8_t* bytes, int len) {
    auto* r = static_cast<recorder*>(user);
    for (int i = 0; i < len; ++i) {
        if (!sjis_lead_byte(bytes[i])) continue;
        // The length test comes first so that bytes[i + 1] is never read past the end of the call.
        if (i + 1 == len || !sjis_trail_byte(bytes[i + 1])) r->split_pair = true;
        // Steps over the trail byte, which may itself lie in the lead range. For 82 82 the second
        // byte would otherwise count as a lead with nothing after it and set the flag wrongly.
        ++i;
    }
    r->text += recorder::shown(bytes, len);
}

void on_control(void* user, uint8_t b) {
    char s[16];
    std::snprintf(s, sizeof s, "ctrl %02X", b);
    static_cast<recorder*>(user)->add(s);
}

void on_escape(void* user, const ansi_sequence* seq, uint8_t final_byte) {
    static_cast<recorder*>(user)->add("esc " + recorder::intermediates(seq) +
                                      static_cast<char>(final_byte));
}

// Private marker, intermediates and final byte come first, the parameters after a space: ESC [ ? 2
// 5 h reads "csi ?h 25".
void on_csi(void* user, const ansi_sequence* seq, uint8_t final_byte) {
    std::string s = "csi ";
    if (seq->private_marker != 0) s += static_cast<char>(seq->private_marker);
    s += recorder::intermediates(seq) + static_cast<char>(final_byte);
    for (int i = 0; i < seq->count; ++i) {
        // colon[i] tells how parameter i was joined to the one before it, so it has no say for the
        // first. "4:3;1" is traced as "4:3,1".
        s += i == 0 ? " " : seq->colon[i] ? ":" : ",";
        s += std::to_string(seq->params[i]);
    }
    static_cast<recorder*>(user)->add(s);
}

// May be called several times for one string. The pieces pile up in string_data, and the single
// event is added on the call that has end set.
void on_string(void* user, uint8_t kind, const uint8_t* bytes, int len, bool end) {
    auto* r = static_cast<recorder*>(user);
    r->flush_text();
    r->string_data += recorder::shown(bytes, len);
    r->string_open = true;
    if (!end) return;
    const char* name = kind == ']'   ? "osc"
                       : kind == 'P' ? "dcs"
                       : kind == 'X' ? "sos"
                       : kind == '^' ? "pm"
                                     : "apc";
    r->add(std::string(name) + " \"" + r->string_data + "\"");
    // One recorder may see several strings in a row, as in the sos_pm_apc row; without this each
    // would begin with the data of the last.
    r->string_data.clear();
    r->string_open = false;
}

// Filled by position, so the order must match the fields of ansi_parser_callbacks. It holds no
// state: the recorder travels separately as the user pointer.
const ansi_parser_callbacks callbacks = {on_text, on_control, on_escape, on_csi, on_string};

struct parser_case {
    // Also becomes part of the GoogleTest name, so it must be unique and made of letters, digits
    // and underscores only.
    const char* name;
    // A std::string because input may hold a NUL byte; such a row must give its length, as
    // c0_controls does with 13.
    std::string input;
    std::vector<std::string> trace;
};

// GoogleTest finds this by argument type and prints the row's name in place of its raw bytes.
void PrintTo(const parser_case& c, std::ostream* os) {
    *os << c.name;
}

// Builds ESC [ 1;2;...;17m, one parameter more than the 16 its row expects to be kept.
std::string params_17() {
    std::string s = "\x1b[";
    for (int i = 1; i <= 17; ++i) s += std::to_string(i) + (i < 17 ? ";" : "m");
    return s;
}

// Some literals are broken in two because a hex escape takes every hex digit after it: "\x7f"
// followed directly by b would be read as one escape, 7FB.
const parser_case parser_cases[] = {
    // Text: one run of characters, whatever mixes in it.
    {"ascii", "Hello, world", {"text \"Hello, world\""}},
    {"sjis_pairs_and_kana",
     "a\x82\xA0\x88\x9F\xB1\xDF"
     "b",
     {"text \"a<82><A0><88><9F><B1><DF>b\""}},
    {"a_lead_byte_is_a_trail_byte_too", "\x82\x82\x40", {"text \"<82><82>@\""}},
    {"bytes_that_are_no_character", "\x80\xA0\xFD\xFE\xFF", {"text \"?????\""}},
    {"a_lead_without_its_trail",
     "\x82 x\x82\x7F"
     "y",
     {"text \"? x?y\""}},
    {"a_lead_before_a_control", "\x88\r", {"text \"?\"", "ctrl 0D"}},
    {"a_lead_before_escape", "\x88\x1b[m", {"text \"?\"", "csi m"}},
    {"del_is_nothing",
     "a\x7f"
     "b",
     {"text \"ab\""}},
    // Controls, in text and inside sequences.
    {"c0_controls",
     std::string("a\0\x07\x08\t\n\x0b\x0c\r\x0e\x0f\x18\x1a", 13),
     {"text \"a\"", "ctrl 00", "ctrl 07", "ctrl 08", "ctrl 09", "ctrl 0A", "ctrl 0B", "ctrl 0C",
      "ctrl 0D", "ctrl 0E", "ctrl 0F", "ctrl 18", "ctrl 1A"}},
    {"control_inside_csi", "\x1b[1\r2H", {"ctrl 0D", "csi H 12"}},
    {"control_inside_escape", "\x1b(\n0", {"ctrl 0A", "esc (0"}},
    // Control sequences.
    {"csi_with_parameters", "\x1b[1;2H", {"csi H 1,2"}},
    {"csi_without_parameters", "\x1b[H\x1b[m", {"csi H", "csi m"}},
    {"csi_empty_parameters", "\x1b[;5H\x1b[;m", {"csi H 0,5", "csi m 0,0"}},
    {"csi_private_markers", "\x1b[?25h\x1b[>c\x1b[=1c", {"csi ?h 25", "csi >c", "csi =c 1"}},
    {"csi_intermediates", "\x1b[!p\x1b[1$!p", {"csi !p", "csi $+p 1"}},
    {"csi_sub_parameters", "\x1b[38:2::10:20:30;4:3;1m", {"csi m 38:2:0:10:20:30,4:3,1"}},
    {"csi_too_many_parameters", params_17(), {"csi m 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"}},
    {"csi_parameter_too_large", "\x1b[123456;7m", {"csi m 9999,7"}},
    {"csi_marker_after_a_parameter_is_swallowed", "\x1b[1?hx", {"text \"x\""}},
    {"csi_parameter_after_intermediate_is_swallowed", "\x1b[ 1Hx", {"text \"x\""}},
    {"csi_with_a_high_byte_is_swallowed", "\x1b[1\x82\xA0Hx", {"text \"x\""}},
    {"escape_restarts_a_sequence", "\x1b[1\x1b[2H", {"csi H 2"}},
    {"can_and_sub_abort_a_sequence", "\x1b[1;2\x18H\x1b[3\x1aJ", {"text \"HJ\""}},
    // Escape sequences.
    {"esc_plain",
     "\x1b"
     "7\x1b"
     "c\x1b"
     "D",
     {"esc 7", "esc c", "esc D"}},
    {"esc_intermediates", "\x1b(0\x1b#8\x1b()B", {"esc (0", "esc #8", "esc (+B"}},
    {"esc_with_a_high_byte_is_swallowed",
     "\x1b\x82\xA0"
     "Ax",
     {"text \"x\""}},
    {"can_aborts_an_escape",
     "\x1b(\x18"
     "0",
     {"text \"0\""}},
    // Strings: data to their end, never text.
    {"osc_ended_by_bel", "\x1b]0;title\x07x", {"osc \"0;title\"", "text \"x\""}},
    {"osc_ended_by_st", "\x1b]2;t\x82\xA0\x1b\\", {"osc \"2;t<82><A0>\"", "esc \\"}},
    {"dcs_ended_by_st_not_bel", "\x1bP1$q\x07m\x1b\\", {"dcs \"1$q<07>m\"", "esc \\"}},
    {"sos_pm_apc",
     "\x1bXa\x1b\\\x1b^b\x1b\\\x1b_c\x1b\\",
     {"sos \"a\"", "esc \\", "pm \"b\"", "esc \\", "apc \"c\"", "esc \\"}},
    {"can_aborts_a_string",
     "\x1b]0;ab\x18"
     "c\x1bPx\x1a"
     "d",
     {"osc \"0;ab\"", "text \"c\"", "dcs \"x\"", "text \"d\""}},
    {"escape_ends_a_string_and_starts_anew", "\x1b]0;a\x1b[1m", {"osc \"0;a\"", "csi m 1"}},
};

// Each element goes in as one write to the same parser, so state has to carry over from one to the
// next. Parser and recorder are new on every call.
std::vector<std::string> parse(const std::vector<std::string>& writes, bool* split_pair) {
    recorder r;
    ansi_parser p;
    ansi_parser_init(&p, &callbacks, &r);
    for (const std::string& w : writes)
        ansi_parser_write(&p, reinterpret_cast<const uint8_t*>(w.data()),
                          static_cast<int>(w.size()));
    *split_pair = r.split_pair;
    return r.trace();
}

class AnsiParserTest : public ::testing::TestWithParam<parser_case> {};

TEST_P(AnsiParserTest, Trace) {
    const parser_case& c = GetParam();
    bool split = false;
    EXPECT_EQ(parse({c.input}, &split), c.trace);
    EXPECT_FALSE(split);

    std::vector<std::string> bytes;
    // The count-and-character constructor keeps a NUL byte as a string of length one.
    for (char b : c.input) bytes.emplace_back(1, b);
    EXPECT_EQ(parse(bytes, &split), c.trace) << "one byte per write";
    EXPECT_FALSE(split) << "one byte per write";

    // Starts at 1 and stops before the size so that neither part is empty; an input of n bytes
    // gets n - 1 cuts.
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
        EXPECT_EQ(parse({c.input.substr(0, cut), c.input.substr(cut)}, &split), c.trace)
            << "cut at " << cut;
        EXPECT_FALSE(split) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, AnsiParserTest, ::testing::ValuesIn(parser_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// Whatever the host left unfinished ends: a lead byte as "?", a string
// ended, a sequence dropped, so the bytes after are text again.
TEST(AnsiParserEnd, EndsWhatIsUnfinished) {
    // Each expected trace includes the "x" written after the end. Had "ESC (" not been dropped,
    // that x would be taken as its final byte and not as text.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"ab\x82", {"text \"ab?x\""}},
        {"\x1b]0;ti", {"osc \"0;ti\"", "text \"x\""}},
        {"\x1b[1;", {"text \"x\""}},
        {"\x1b(", {"text \"x\""}},
    };
    for (const auto& [input, trace] : cases) {
        recorder r;
        ansi_parser p;
        ansi_parser_init(&p, &callbacks, &r);
        ansi_parser_write(&p, reinterpret_cast<const uint8_t*>(input.data()),
                          static_cast<int>(input.size()));
        ansi_parser_end(&p);
        ansi_parser_write(&p, reinterpret_cast<const uint8_t*>("x"), 1);
        EXPECT_EQ(r.trace(), trace) << recorder::shown(
            reinterpret_cast<const uint8_t*>(input.data()), static_cast<int>(input.size()));
    }
}

}  // namespace
