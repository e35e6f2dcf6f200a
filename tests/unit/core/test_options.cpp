// The command line: options, the configuration file's name, usage errors.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/console.h"
#include "core/line_maps.h"
#include "core/options.h"
#include "platform/hostcode.h"

namespace {

// One row of the table below. The last two fields default to -1, which stands for "not given on
// the command line", so rows that are not about the terminal or the host's code can leave them
// off.
struct options_case {
    std::vector<std::string> args;  // after the program's name
    options_action action;
    const char* config;
    const char* line;
    int32_t baud;
    const char* error;  // the start of the message, for usage errors
    int8_t ansi = -1;
    int8_t host_code = -1;
};

TEST(OptionsTest, CommandLinesGiveTheirOptionsOrAUsageError) {
    using a = options_action;
    // The fields before a fault or a help request are checked too: "-b 9600 --help" keeps 9600,
    // and a second file name leaves A.CNF in config. With "--list --help" the action asked for
    // first holds.
    const options_case cases[] = {
        {{}, a::run, nullptr, nullptr, 0, nullptr},
        {{"HOST.CNF"}, a::run, "HOST.CNF", nullptr, 0, nullptr},
        {{"-b", "115200", "-l", "/dev/ttyUSB0"}, a::run, nullptr, "/dev/ttyUSB0", 115200, nullptr},
        {{"--baud=57600", "--line=exec:cat", "X.CNF"}, a::run, "X.CNF", "exec:cat", 57600, nullptr},
        {{"--line", "tcp:h:23", "--baud", "300"}, a::run, nullptr, "tcp:h:23", 300, nullptr},
        {{"-l", "-b"}, a::run, nullptr, "-b", 0, nullptr},  // a value may look like an option
        {{"--", "-odd.cnf"}, a::run, "-odd.cnf", nullptr, 0, nullptr},
        {{"./here/X.CNF"}, a::run, "./here/X.CNF", nullptr, 0, nullptr},
        {{"-b", "9600", "--help"}, a::help, nullptr, nullptr, 9600, nullptr},
        {{"--version"}, a::version, nullptr, nullptr, 0, nullptr},
        {{"--list", "--help"}, a::list, nullptr, nullptr, 0, nullptr},
        {{"NO.CNF", "--list"}, a::list, "NO.CNF", nullptr, 0, nullptr},  // never read
        {{"--list=x"}, a::usage_error, nullptr, nullptr, 0, "tsubame: unknown option --list=x"},
        {{"-x"}, a::usage_error, nullptr, nullptr, 0, "tsubame: unknown option -x"},
        {{"--lines=x"}, a::usage_error, nullptr, nullptr, 0, "tsubame: unknown option --lines=x"},
        {{"A.CNF", "B.CNF"},
         a::usage_error,
         "A.CNF",
         nullptr,
         0,
         "tsubame: one configuration file only; also given: B.CNF"},
        {{"-b", "14400"},
         a::usage_error,
         nullptr,
         nullptr,
         0,
         "tsubame: not a speed TSUBAME offers: 14400"},
        {{"--baud=96OO"},
         a::usage_error,
         nullptr,
         nullptr,
         0,
         "tsubame: not a speed TSUBAME offers: 96OO"},
        {{"-b"}, a::usage_error, nullptr, nullptr, 0, "tsubame: a speed is missing after -b"},
        {{"--line="},
         a::usage_error,
         nullptr,
         nullptr,
         0,
         "tsubame: a line is missing after --line="},
        // The terminal and the host's code.
        {{"-a", "X.CNF"}, a::run, "X.CNF", nullptr, 0, nullptr, 1},
        {{"--ansi", "--no-ansi"}, a::run, nullptr, nullptr, 0, nullptr, 0},
        {{"-c", "utf8", "--ansi"}, a::run, nullptr, nullptr, 0, nullptr, 1, host_code_utf8},
        {{"--hostcode=EUC-JP"}, a::run, nullptr, nullptr, 0, nullptr, -1, host_code_eucjp},
        {{"--hostcode", "sjis"}, a::run, nullptr, nullptr, 0, nullptr, -1, host_code_sjis},
        {{"--ansi=1"}, a::usage_error, nullptr, nullptr, 0, "tsubame: unknown option --ansi=1"},
        {{"-c", "JIS"},
         a::usage_error,
         nullptr,
         nullptr,
         0,
         "tsubame: not a text code (SJIS, EUC-JP, UTF-8): JIS"},
        {{"--hostcode"},
         a::usage_error,
         nullptr,
         nullptr,
         0,
         "tsubame: a text code is missing after --hostcode"},
    };
    for (const options_case& c : cases) {
        // argv borrows the strings of c.args, which live as long as the table, so a pointer into
        // them stays good through the checks. No null follows the last entry: the count passed to
        // options_parse is the only bound.
        std::vector<char*> argv{const_cast<char*>("tsubame")};
        std::string shown;
        for (const std::string& s : c.args) {
            argv.push_back(const_cast<char*>(s.c_str()));
            shown += s + " ";
        }
        SCOPED_TRACE(shown);
        command_options o = options_parse(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(o.action, c.action);
        // EXPECT_STREQ takes null pointers: two nulls are equal and a null differs from any
        // string, so a nullptr in a row asserts that the option was not given.
        EXPECT_STREQ(o.config, c.config);
        EXPECT_STREQ(o.line, c.line);
        EXPECT_EQ(o.baud, c.baud);
        // Only rows that run have these two compared; for help, list, version and usage errors a
        // row's -1 says nothing about them.
        if (o.action == a::run) {
            EXPECT_EQ(o.ansi, c.ansi);
            EXPECT_EQ(o.host_code, c.host_code);
        }
        if (c.error) {
            // The comparison is of whole strings, so a row has to spell out the full message,
            // argument included.
            EXPECT_STREQ(o.error, c.error);
        }
    }
}

// Each row goes through the three steps in order: options_parse reads the arguments,
// options_set_console_overrides keeps what was given, and options_apply_console lays that over a
// settings struct.
TEST(OptionsTest, DeviceConsoleOptions) {
    // What a configuration set: the command line changes only what it gives.
    const console_settings_t configured = {stamp_format::iso, imap_delbs, omap_lf, 0, 7, 9};
    struct row {
        std::vector<std::string> args;
        const char* error;  // null: it runs, and lays want over configured
        // Rows with an error leave this empty, as the loop goes on to the next row before it looks
        // at it.
        console_settings_t want;
    } rows[] = {
        {{}, nullptr, configured},
        {{"-t", "time", "--imap", "lfcrlf,igncr", "--omap=crlf", "--echo", "--char-delay", "5",
          "--line-delay=100"},
         nullptr,
         {stamp_format::time, imap_lfcrlf | imap_igncr, omap_crlf, 1, 5, 100}},
        {{"--timestamps=delta", "--omap", "bsdel"},
         nullptr,
         {stamp_format::delta, imap_delbs, omap_bsdel, 0, 7, 9}},
        {{"--timestamps", "off", "--char-delay=0"},
         nullptr,
         {stamp_format::off, imap_delbs, omap_lf, 0, 0, 9}},
        {{"-t", "hh:mm"}, "tsubame: not a stamp format (time, iso, delta, off): hh:mm", {}},
        {{"-t"}, "tsubame: a stamp format is missing after -t", {}},
        {{"--imap", "crlf,bsdel"},
         "tsubame: not a list of lfcrlf, crlf, igncr, ignlf, delbs: crlf,bsdel",
         {}},
        {{"--omap=igncr"}, "tsubame: not a list of crlf, crcrlf, lf, delbs, bsdel: igncr", {}},
        {{"--char-delay", "-1"}, "tsubame: not a delay of 0-10000 ms: -1", {}},
        {{"--line-delay=10001"}, "tsubame: not a delay of 0-10000 ms: 10001", {}},
        {{"--line-delay=2s"}, "tsubame: not a delay of 0-10000 ms: 2s", {}},
        {{"--char-delay"}, "tsubame: a delay in ms is missing after --char-delay", {}},
        {{"--echo=1"}, "tsubame: unknown option --echo=1", {}},
    };
    for (const row& r : rows) {
        std::vector<char*> argv{const_cast<char*>("tsubame")};
        std::string shown;
        for (const std::string& s : r.args) {
            argv.push_back(const_cast<char*>(s.c_str()));
            shown += s + " ";
        }
        SCOPED_TRACE(shown);
        command_options o = options_parse(static_cast<int>(argv.size()), argv.data());
        if (r.error) {
            EXPECT_EQ(o.action, options_action::usage_error);
            EXPECT_STREQ(o.error, r.error);
            // A refused command line never reaches the overrides, so those of the row before stay
            // set until the next good row replaces them.
            continue;
        }
        ASSERT_EQ(o.action, options_action::run) << o.error;
        // A fresh copy for each row, so nothing carries over. With "--timestamps=delta --omap
        // bsdel", stamps go from iso to delta and omap from lf to bsdel, while imap stays delbs
        // and the delays stay 7 and 9.
        console_settings_t s = configured;
        // This must come before the apply call, which is handed only the settings and so depends
        // on what was stored here.
        options_set_console_overrides(o);
        options_apply_console(&s);
        const console_settings_t& want = r.want;
        EXPECT_EQ(static_cast<int>(s.stamps), static_cast<int>(want.stamps));
        EXPECT_EQ(s.imap, want.imap);
        EXPECT_EQ(s.omap, want.omap);
        EXPECT_EQ(s.echo, want.echo);
        EXPECT_EQ(s.char_delay, want.char_delay);
        EXPECT_EQ(s.line_delay, want.line_delay);
    }
    // The overrides outlast the call that sets them. Parsing a bare program name and storing the
    // result replaces the last row's, so that tests run later in the same process do not inherit
    // them.
    char* none[] = {const_cast<char*>("tsubame"), nullptr};
    options_set_console_overrides(options_parse(1, none));
}

// A usage error names the argument it is about in the user's own encoding;
// nothing in it may act on the terminal (a title, a colour, a cursor move).
TEST(OptionsTest, UsageErrorsShowTheArgumentEscaped) {
    // The doubled backslashes in error stand for the visible text: one ESC byte is expected as the
    // four characters \x1b, while printable bytes such as "]0;" stay as they are. A hex escape in
    // a literal takes every hex digit after it, which is why the row with \x9b is split into
    // pieces: joined, "31" would become part of the escape.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"-b", "\x1b]0;pwned\x07"}, "tsubame: not a speed TSUBAME offers: \\x1b]0;pwned\\x07"},
        {{"A.CNF", "\x1b[2J\x1b[31mB"},
         "tsubame: one configuration file only; also given: \\x1b[2J\\x1b[31mB"},
        // An 8-bit CSI, raw or as the UTF-8 of U+009B; a DEL and a CR.
        {{"-c",
          "\x9b"
          "31m\xc2\x9b"
          "0m\x7f\r"},
         "tsubame: not a text code (SJIS, EUC-JP, UTF-8): \\x9b31m\\xc2\\x9b0m\\x7f\\x0d"},
        // UTF-8 text stays readable; a broken sequence does not.
        {{"A.CNF", "\xe8\xa8\xad\xe5\xae\x9a.CNF"},
         "tsubame: one configuration file only; also given: \xe8\xa8\xad\xe5\xae\x9a.CNF"},
        {{"A.CNF", "\xe8\xa8.CNF"},
         "tsubame: one configuration file only; also given: \\xe8\\xa8.CNF"},
        {{"-\x1b]2;x\x07"}, "tsubame: unknown option -\\x1b]2;x\\x07"},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("tsubame")};
        for (const std::string& s : c.args) argv.push_back(const_cast<char*>(s.c_str()));
        // The trace shows the expected message and not the arguments, because the raw arguments
        // hold control bytes that would act on the terminal of whoever reads the failure.
        SCOPED_TRACE(c.error);
        command_options o = options_parse(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(o.action, options_action::usage_error);
        EXPECT_STREQ(o.error, c.error);
    }
    // A long argument is cut to the message's room, not written past it.
    std::string long_arg(400, '\x1b');
    std::vector<char*> argv{const_cast<char*>("tsubame"), const_cast<char*>("-b"),
                            const_cast<char*>(long_arg.c_str())};
    // Escaped in full, the 400 ESC bytes would take 1600 characters. The two checks below want the
    // text and its closing null to fit in o.error, and no raw ESC to be left where it was cut.
    command_options o = options_parse(3, argv.data());
    EXPECT_LT(std::string(o.error).size(), sizeof o.error);
    EXPECT_EQ(std::string(o.error).find('\x1b'), std::string::npos);
}

// Whether text holds word on its own: no letter, digit, "_" or "-" touching it.
bool holds_word(const std::string& text, const std::string& word) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // holds for bytes above 0x7F where char is signed. Counting "-" keeps "--line" from being
    // found inside "--line-delay".
    auto part_of_word = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    };
    // A rejected place does not end the search. For "-t" in "--timestamps -t", the match at 1 has
    // a "-" before it and is passed over; the one at 13 follows a space and ends the text, so it
    // counts.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || !part_of_word(text[at - 1])) &&
            (end == text.size() || !part_of_word(text[end])))
            return true;
    }
    return false;
}

// The path is built from this source file's own place, three directories up and into docs, so
// moving the file breaks it. A file that cannot be opened gives an empty string, not an error.
std::string doc_text(const char* name) {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "../../../docs" / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a manual page's section, troff's font changes taken out and
// "\-" made "-".
std::vector<std::string> man_section(const std::string& page, const std::string& section) {
    std::vector<std::string> lines;
    std::istringstream in(page);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // Each .SH line switches the state again, so the section ends at the next heading. The
        // name must match the whole rest of the line, and the heading itself is among the lines
        // returned.
        if (line.rfind(".SH ", 0) == 0) inside = line == ".SH " + section;
        if (!inside) continue;
        // A space, not nothing, takes the place of a font change, so that words on either side
        // stay apart: "\fB\-b\fR" ends up as " -b ", which the option pattern below can match.
        line = std::regex_replace(line, std::regex(R"(\\f[A-Z])"), " ");
        line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
        lines.push_back(line);
    }
    return lines;
}

// Every key the parser takes, and every key and option the manual page and
// the sample configuration describe, has its line in --help: a key or an
// option added without one fails here.
TEST(OptionsTest, HelpNamesEveryKeyAndOption) {
    const std::string help = options_usage;
    // The keys' own lines, not a word such as PORT in tcp:HOST:PORT.
    const size_t keys_from = help.find("The configuration's keys");
    ASSERT_NE(keys_from, std::string::npos);
    // The block runs to the first blank line. If there is none, find gives npos and substr simply
    // takes the rest of the text.
    const std::string key_lines = help.substr(keys_from, help.find("\n\n", keys_from) - keys_from);
    std::set<std::string> keys;
    for (int i = 0; config_key_name(i) != nullptr; ++i) keys.insert(config_key_name(i));
    // A floor on the count: with an empty or broken key list the loop below would pass without
    // checking anything.
    ASSERT_GT(keys.size(), 30u);
    for (const std::string& key : keys) EXPECT_TRUE(holds_word(key_lines, key)) << key;

    const std::string page = doc_text("tsubame.1");
    ASSERT_FALSE(page.empty());
    const std::regex key_word(R"(\b[A-Z][A-Z0-9]+\b)");
    std::set<std::string> described;
    for (const std::string& line : man_section(page, "CONFIGURATION")) {
        // rfind with position 0 is a test for a prefix. The macro is then cut off, or its own "BI"
        // would be taken for a key. Every word in capitals left on such a line counts as one, so a
        // placeholder written in capitals there fails the test.
        if (line.rfind(".BI ", 0) != 0) continue;
        const std::string args = line.substr(4);
        for (std::sregex_iterator m(args.begin(), args.end(), key_word), end; m != end; ++m)
            described.insert(m->str());
    }
    std::istringstream sample(doc_text("TSUBAME.CNF.sample"));
    // The optional "#" lets settings that are commented out count as described. Prose after "# "
    // does not match, since the key must follow the "#" directly.
    const std::regex sample_key(R"(^#?([A-Z][A-Z0-9]+)[ =])");
    for (std::string line; std::getline(sample, line);) {
        std::smatch m;
        if (std::regex_search(line, m, sample_key)) described.insert(m[1]);
    }
    EXPECT_GT(described.size(), 30u);
    for (const std::string& key : described) {
        // Described keys must be among the parser's, and the parser's were found in the help
        // above, so together these cover the described ones in the help. A key missing from both
        // documents is not noticed here.
        EXPECT_EQ(keys.count(key), 1u) << key << " is described but the parser does not take it";
    }

    std::set<std::string> options;
    // The first group is the character before the option and only the second is kept. Matching
    // stops at "=", so "--baud=9600" gives "--baud".
    const std::regex option_word(R"((^|[ ",(=])(--?[a-z][a-z-]*))");
    for (const std::string& line : man_section(page, "OPTIONS")) {
        // Only macro lines are scanned, so options mentioned in running text are left out. An
        // empty line is fine: line[0] is then the null character.
        if (line[0] != '.') continue;
        for (std::sregex_iterator m(line.begin(), line.end(), option_word), end; m != end; ++m)
            options.insert((*m)[2]);
    }
    EXPECT_GT(options.size(), 12u);
    // The options are looked for in the whole help text, unlike the keys, which have to stand in
    // their own block.
    for (const std::string& option : options) EXPECT_TRUE(holds_word(help, option)) << option;
}

}  // namespace
