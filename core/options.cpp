// The command line the Unix way: short and long options, the configuration
// file's name, and the usage errors with their exit status.
#include "core/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/line_maps.h"
#include "core/stamps.h"
#include "platform/hostcode.h"
#include "platform/text_escape.h"
#include "platform/unicode.h"
#include "serial/speeds.h"

// Command-line words become a command_options record, and the choices in it are kept for later
// readers. options_parse fills the record and stores nothing in the file's state; main then hands
// the values to the setters, which keep them in two file-level records. The getters return them
// singly, while options_apply_console lays the console ones over settings it is given. Choices not
// made are marked throughout by null, 0 or -1, so the setters must run before a reader can see a
// choice.
#define OPTIONS_SYNOPSIS                                           \
    "usage: tsubame [-l LINE] [-b BAUD] [-a] [-c CODE] [CONFIG]\n" \
    "       tsubame --list | --help | --version\n"

// The macro is a string literal joined to the next one, so the short text after a usage error and
// the full help open with the same lines.
const char options_synopsis[] = OPTIONS_SYNOPSIS "tsubame --help tells more.\n";

// The text ends on a colon because main prints the sample configuration's path on the line after
// it.
const char options_usage[] = OPTIONS_SYNOPSIS
    "\n"
    "An interactive serial-line terminal for Japanese hosts: Shift-JIS text,\n"
    "a scroll-back backlog, a log file, auto-type and B Plus file transfers.\n"
    "\n"
    "  -l, --line=LINE   what the configured port is: a device path (/dev/ttyUSB0),\n"
    "                    exec:COMMAND (a program on a pseudo-terminal),\n"
    "                    tcp:HOST:PORT or telnet:HOST:PORT; with it TSUBAME.CNF\n"
    "                    may be missing (the built-in settings hold)\n"
    "  -b, --baud=BAUD   the line speed: 115200, 57600, 38400, 19200, 9600, 4800,\n"
    "                    2400, 1200 or 300\n"
    "  -a, --ansi        the ANSI/VT100 terminal (colour, cursor addressing,\n"
    "                    full-screen programs); the cursor keys go to the host\n"
    "  --no-ansi         the plain terminal, whatever the configuration says\n"
    "  -c, --hostcode=CODE\n"
    "                    the host's text code: SJIS, EUC-JP or UTF-8; what the\n"
    "                    host sends is shown, and what is typed is sent, in it.\n"
    "                    Without it and HOSTCODE an exec: line speaks the\n"
    "                    locale's code (UTF-8 in a UTF-8 locale), any other SJIS\n"
    "  -t, --timestamps=FORMAT\n"
    "                    each received line starts with the moment it came:\n"
    "                    time (HH:MM:SS.mmm), iso (YYYY-MM-DDTHH:MM:SS.mmm),\n"
    "                    delta (+S.mmm since the line before) or off\n"
    "  --imap=LIST       received line ends changed, a comma list of: lfcrlf\n"
    "                    (a bare LF also returns the carriage), crlf (a CR also\n"
    "                    feeds a line), igncr, ignlf, delbs (DEL shown as BS)\n"
    "  --omap=LIST       sent ones: crlf or crcrlf (Enter sends CR LF), lf\n"
    "                    (Enter sends LF), delbs, bsdel; neither map touches a\n"
    "                    transfer\n"
    "  --echo            what is typed also shows, as if the host echoed it\n"
    "  --char-delay=MS   MS (0-10000) milliseconds between two bytes sent\n"
    "  --line-delay=MS   MS milliseconds more after each CR sent\n"
    "  --list            the serial ports: each device with its /dev/serial/by-id\n"
    "                    name, driver, USB vendor:product and product name, and\n"
    "                    the process that holds it\n"
    "  --help            this text\n"
    "  --version         the program's version\n"
    "\n"
    "CONFIG is the configuration file: a name in TSUBAME's home directory\n"
    "(default TSUBAME.CNF), or a path when it holds a \"/\". The home directory\n"
    "is $TSUBAME_HOME, else $XDG_CONFIG_HOME/tsubame, else ~/.config/tsubame.\n"
    "The file must be there, but for TSUBAME.CNF when -l names the line.\n"
    "\n"
    "A port's line comes from -l, else the configuration's COM1 .. COM4 keys,\n"
    "else TSUBAME_COM1 .. TSUBAME_COM4 in the environment, else /dev/ttyS0 ..\n"
    "/dev/ttyS3. The speed comes from -b, else the configuration's BAUD; the\n"
    "terminal and the code from -a, --no-ansi and -c, else ANSI and HOSTCODE.\n"
    "\n"
    "Alt-G receives and Alt-O sends by ZMODEM, YMODEM, XMODEM or Kermit (the\n"
    "programs of the Debian packages lrzsz and gkermit); a host's sz, rz or\n"
    "Kermit sender starts one by itself unless AUTOSTART is 0. Downloads land\n"
    "in DOWNLOADDIR, else the current directory.\n"
    "\n"
    "Alt-H shows the received bytes in hex and back, Alt-N sends bytes typed\n"
    "in hex. Alt-Q quits; F1 opens the menu. Where Alt or F1 do not reach TSUBAME,\n"
    "Ctrl-] and a letter act as Alt and that letter, Ctrl-] 1 as F1, and\n"
    "Ctrl-] twice sends Ctrl-] itself. Alt-M (Ctrl-] m) raises, drops or\n"
    "pulses DTR and RTS.\n"
    "\n"
    "The configuration's keys, one a line as KEY VALUE:\n"
    "  PORT 0-3          the configured port, COM1 to COM4\n"
    "  COM1 COM2 COM3 COM4 LINE\n"
    "                    what each port is, as -l takes it\n"
    "  BAUD BAUD         the line speed, as -b\n"
    "  DATA 7|8, STOP 1|2, PARITY 0|1|3\n"
    "                    data bits, stop bits, parity (none, odd, even)\n"
    "  XFLOW 0|1         XON/XOFF flow control\n"
    "  CTSRTS 0|1        CTS/RTS flow control (1 by default; three wires need 0)\n"
    "  DTR 0|1, RTS 0|1  the lines when the port opens: raised (1) or dropped\n"
    "  PULSEMS MS        how long an Alt-M pulse holds a line low\n"
    "  BUFFERSIZE 0-800  lines the backlog keeps\n"
    "  BACKLOGWIDTH N    the height of the backlog viewer's pane\n"
    "  LOGFILE NAME      a log of what is received, from the start\n"
    "  LOGAPPEND 0|1     the log is emptied first (0) or appended to (1)\n"
    "  COLOR1 COLOR2 COLOR3 COLOR4 ATTR\n"
    "                    the colours (PC attributes, 0-255) of received text, the\n"
    "                    backlog's lines, its bar and the title bar\n"
    "  LFWAIT 0|1        auto-type waits for the host's LF after each CR\n"
    "  ANSI 0|1          the ANSI terminal, as -a and --no-ansi\n"
    "  HOSTCODE CODE     the host's text code, as -c\n"
    "  AMBIWIDTH 1|2     the columns of a UTF-8 host's ambiguous-width characters\n"
    "  BACKSPACE DEL|BS  what Backspace sends in the ANSI terminal\n"
    "  TIMESTAMP FORMAT  as -t\n"
    "  IMAP LIST, OMAP LIST\n"
    "                    as --imap and --omap\n"
    "  ECHO 0|1          as --echo\n"
    "  CHARDELAY MS, LINEDELAY MS\n"
    "                    as --char-delay and --line-delay\n"
    "  AUTOSTART 0|1     a host's sz, rz or Kermit sender starts a transfer\n"
    "  DOWNLOADDIR PATH  where downloads land\n"
    "\n"
    "The manual page tsubame(1) tells the rest (man tsubame). A sample\n"
    "configuration with every key explained, to copy to the home directory:\n";

namespace {

// A null line and a baud of 0 mean not given. The other two need -1 for that, since an ansi of 0
// is a real choice, made by --no-ansi.
struct options_state {
    const char* line;
    int32_t baud;
    int8_t ansi;
    int8_t host_code;
};

options_state overrides = {nullptr, 0, -1, -1};

// The fields are signed, and those for the maps wider than the uint8_t sets they hold, so that -1
// stays distinct from every set, the empty one (0) included.
struct console_overrides {
    int8_t stamps;  // -1: none; else a stamp_format
    int16_t imap;   // -1: none; else the map set
    int16_t omap;
    int8_t echo;
    int32_t char_delay;  // -1: none
    int32_t line_delay;
};

console_overrides console_choice = {-1, -1, -1, -1, -1, -1};

// Bytes of the well-formed UTF-8 character at s, other than a C1 control
// (U+0080-U+009F, which some terminals carry out); 0 for none.
int utf8_char_len(const uint8_t* s) {
    const int n = unicode_utf8_length(s[0]);
    // A string that ends inside a character stops the loop: its NUL is no continuation byte, so
    // nothing beyond the end is read.
    for (int i = 1; i < n; ++i)
        if ((s[i] & 0xC0) != 0x80) return 0;
    // C2 80 to C2 9F encode U+0080 to U+009F. C2 9B is thus refused, while C2 A0, the first
    // character after that range, passes.
    if (n == 2 && s[0] == 0xC2 && s[1] < 0xA0) return 0;
    return n;
}

// Printable ASCII and UTF-8 characters.
size_t arg_shown(const uint8_t* p, size_t) {
    return *p >= 0x20 && *p < 0x7F ? 1 : static_cast<size_t>(utf8_char_len(p));
}

// The argument as the usage error shows it, in the user's own encoding:
// printable ASCII and UTF-8 characters as they are, every other byte as
// \xNN, so that an argument can never act on the terminal.
void put_shown(char* out, size_t size, const char* arg) {
    text_escape(out, size, arg, std::strlen(arg), arg_shown);
}

command_options usage_error(command_options o, const char* what, const char* arg) {
    o.action = options_action::usage_error;
    // The space is written only when an argument follows, and n is the length snprintf wanted,
    // which can exceed the buffer. The test below keeps it from being used as an offset past the
    // end; a message that fills the buffer is left cut, without its argument.
    int n = std::snprintf(o.error, sizeof o.error, "tsubame: %s%s", what, arg ? " " : "");
    if (n >= 0 && static_cast<size_t>(n) < sizeof o.error)
        put_shown(o.error + n, sizeof o.error - static_cast<size_t>(n), arg ? arg : "");
    return o;
}

// A speed TSUBAME offers, or 0.
int32_t speed_of(const char* text) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // No digits at all leave end at text, and trailing characters, as in "9600x", leave *end
    // non-zero. The upper bound must be tested before the cast: with a 64-bit long, 4294976896
    // would narrow to 9600 and pass for a real speed.
    if (end == text || *end != 0 || v <= 0 || v > INT32_MAX) return 0;
    return com_speed_valid(static_cast<int32_t>(v)) ? static_cast<int32_t>(v) : 0;
}

// The value of an option at argv[*i]: after "=" in its long form, else the
// next argument. Null when it has none.
const char* value_of(int argc, char** argv, int* i, size_t name_len) {
    // name_len counts the option's name without "=", 2 for "-b" and 6 for "--baud". A wrong count
    // would look at the wrong byte for the "=" or the end.
    const char* arg = argv[*i];
    // "--baud=9600" gives the text from offset 7. "--baud=" gives an empty string, not null, so
    // the caller has to judge an empty value itself.
    if (arg[1] == '-' && arg[name_len] == '=') return arg + name_len + 1;
    if (arg[name_len] != 0) return nullptr;
    if (*i + 1 >= argc) return nullptr;
    // Moving the caller's index on keeps its loop from reading the value again as an option or a
    // file name. The word is taken whatever it looks like: "-l --list" makes "--list" the line.
    return argv[++*i];
}

bool is_option(const char* arg, const char* short_form, const char* long_form) {
    // The byte after the name must be its end or "=", else "--line-delay" would be taken for
    // "--line". The short form has to stand alone, so "-b9600" is an unknown option.
    size_t n = std::strlen(long_form);
    return std::strcmp(arg, short_form) == 0 ||
           (std::strncmp(arg, long_form, n) == 0 && (arg[n] == 0 || arg[n] == '='));
}

}  // namespace

command_options options_parse(int argc, char** argv) {
    // Value-initialisation leaves config and line null, baud 0 and error empty. Only the fields
    // where 0 is a valid choice need the -1 set below.
    command_options o{};
    o.action = options_action::run;
    o.ansi = -1;
    o.host_code = -1;
    o.stamps = o.echo = -1;
    o.imap = o.omap = -1;
    o.char_delay = o.line_delay = -1;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" does not count as an option and is taken as the configuration's name; after
        // "--" so is a word such as "-x".
        if (!options_end && arg[0] == '-' && arg[1] != 0) {
            if (std::strcmp(arg, "--") == 0) {
                options_end = true;
            } else if (std::strcmp(arg, "--help") == 0) {
                // Returning at once leaves the later words unread: "--help --bogus" shows the
                // help, but "--bogus --help" is a usage error because the bad word comes first.
                o.action = options_action::help;
                return o;
            } else if (std::strcmp(arg, "--version") == 0) {
                o.action = options_action::version;
                return o;
            } else if (std::strcmp(arg, "--list") == 0) {
                o.action = options_action::list;
                return o;
            } else if (is_option(arg, "-l", "--line")) {
                const char* v = value_of(argc, argv, &i, arg[1] == '-' ? 6 : 2);
                // The empty value is refused here because no parser follows to do it, unlike for
                // the other options that take a value.
                if (!v || !*v) return usage_error(o, "a line is missing after", arg);
                o.line = v;
            } else if (is_option(arg, "-b", "--baud")) {
                const char* v = value_of(argc, argv, &i, arg[1] == '-' ? 6 : 2);
                if (!v) return usage_error(o, "a speed is missing after", arg);
                // A repeated option replaces the earlier value: "-b 9600 -b 1200" leaves 1200.
                // Both still have to be valid, as each is checked when it is met.
                o.baud = speed_of(v);
                if (o.baud == 0) return usage_error(o, "not a speed TSUBAME offers:", v);
            } else if (std::strcmp(arg, "-a") == 0 || std::strcmp(arg, "--ansi") == 0) {
                o.ansi = 1;
            } else if (std::strcmp(arg, "--no-ansi") == 0) {
                o.ansi = 0;
            } else if (is_option(arg, "-c", "--hostcode")) {
                const char* v = value_of(argc, argv, &i, arg[1] == '-' ? 10 : 2);
                if (!v) return usage_error(o, "a text code is missing after", arg);
                int code = hostcode_by_name(v);
                if (code < 0) return usage_error(o, "not a text code (SJIS, EUC-JP, UTF-8):", v);
                o.host_code = static_cast<int8_t>(code);
            } else if (is_option(arg, "-t", "--timestamps")) {
                const char* v = value_of(argc, argv, &i, arg[1] == '-' ? 12 : 2);
                if (!v) return usage_error(o, "a stamp format is missing after", arg);
                stamp_format f = stamp_format::off;
                if (stamp_format_parse(v, &f) < 0)
                    return usage_error(o, "not a stamp format (time, iso, delta, off):", v);
                // "off" is stored as a choice like the other formats. A format's value must fit
                // int8_t and not be negative, or options_apply_console would take it for no
                // choice.
                o.stamps = static_cast<int8_t>(f);
            } else if (is_option(arg, "--imap", "--imap") || is_option(arg, "--omap", "--omap")) {
                const bool in = arg[2] == 'i';
                const char* v = value_of(argc, argv, &i, 6);
                if (!v) return usage_error(o, "a list of maps is missing after", arg);
                // The parsers write a uint8_t, while the field is wider to hold its -1. A second
                // list replaces the first rather than adding to it: "--imap=crlf --imap=delbs"
                // leaves delbs alone.
                uint8_t maps = 0;
                if ((in ? imap_parse(v, &maps) : omap_parse(v, &maps)) < 0)
                    return usage_error(o,
                                       in ? "not a list of lfcrlf, crlf, igncr, ignlf, delbs:"
                                          : "not a list of crlf, crcrlf, lf, delbs, bsdel:",
                                       v);
                (in ? o.imap : o.omap) = maps;
            } else if (std::strcmp(arg, "--echo") == 0) {
                o.echo = 1;
            } else if (is_option(arg, "--char-delay", "--char-delay") ||
                       is_option(arg, "--line-delay", "--line-delay")) {
                const bool chars = arg[2] == 'c';
                // 12 is the length of both "--char-delay" and "--line-delay", so one call serves
                // the two.
                const char* v = value_of(argc, argv, &i, 12);
                if (!v) return usage_error(o, "a delay in ms is missing after", arg);
                // 0 is a delay in its own right: "--char-delay=0" clears one already in the
                // settings that options_apply_console is given.
                int32_t ms = console_delay_of(v);
                if (ms < 0) return usage_error(o, "not a delay of 0-10000 ms:", v);
                (chars ? o.char_delay : o.line_delay) = ms;
            } else {
                return usage_error(o, "unknown option", arg);
            }
            continue;
        }
        // Only words that are not options get here, as the branch above ends in continue.
        if (o.config) return usage_error(o, "one configuration file only; also given:", arg);
        o.config = arg;
    }
    return o;
}

void options_set_overrides(const char* line, int32_t baud) {
    // The pointer is kept, not the text. It points into argv when it comes from options_parse;
    // another caller must keep its string alive as long as options_line_override may be used.
    overrides.line = line;
    overrides.baud = baud;
}

void options_set_terminal_overrides(int8_t ansi, int8_t host_code) {
    overrides.ansi = ansi;
    overrides.host_code = host_code;
}

int8_t options_ansi_override() {
    return overrides.ansi;
}

int8_t options_host_code_override() {
    return overrides.host_code;
}

const char* options_line_override() {
    return overrides.line;
}

int32_t options_baud_override() {
    return overrides.baud;
}

void options_set_console_overrides(const command_options& o) {
    // The values go in by position, so their order must match the fields of console_overrides. The
    // record should come from options_parse: one merely zero-filled would count as six choices and
    // clear the settings.
    console_choice = {o.stamps, o.imap, o.omap, o.echo, o.char_delay, o.line_delay};
}

// Call this after the settings have their other values, since whatever writes them later wins.
// With char_delay at 20, a choice of -1 leaves 20 and a choice of 0 makes it 0.
void options_apply_console(console_settings_t* settings) {
    const console_overrides& c = console_choice;
    if (c.stamps >= 0) settings->stamps = static_cast<stamp_format>(c.stamps);
    if (c.imap >= 0) settings->imap = static_cast<uint8_t>(c.imap);
    if (c.omap >= 0) settings->omap = static_cast<uint8_t>(c.omap);
    if (c.echo >= 0) settings->echo = static_cast<uint8_t>(c.echo);
    // The cast loses nothing for a delay that options_parse accepted, as console_delay_of stops at
    // 10000.
    if (c.char_delay >= 0) settings->char_delay = static_cast<uint16_t>(c.char_delay);
    if (c.line_delay >= 0) settings->line_delay = static_cast<uint16_t>(c.line_delay);
}
