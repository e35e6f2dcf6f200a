// Start-up and the terminal loop.
//
// Each turn of the loop sends what the previous turn queued (typed keys, a
// key string, one auto-type byte), shows everything the line delivered, logs
// it, refreshes the status cells and reads the next key. A command key goes
// to command_key and is never sent (with the ANSI terminal, a cursor or
// editing key is sent as a VT terminal sends it). When a turn finds nothing
// to do the loop halts until the next interrupt (a byte, a key, a tick);
// with nothing to time it sleeps past the tick.
//
// The host's text is converted to Shift-JIS before it is shown, and what is
// typed to the host's code before it is sent; the log, auto-type files and
// transfers are bytes and are never converted.
#include "core/startup.h"

#include <cstdlib>
#include <cstring>

#include "bplus/bplus.h"
#include "core/actions.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/console.h"
#include "core/options.h"
#include "core/session.h"
#include "core/status.h"
#include "core/terminal_choice.h"
#include "platform/dos.h"
#include "platform/hostcode.h"
#include "platform/keycodes.h"
#include "platform/pc.h"
#include "screen/ansi.h"
#include "screen/hexview.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "serial/com.h"
#include "tsubame_core_line_texts.h"
#include "tsubame_core_messages.h"
#include "xferui/transfer_window.h"
#include "xproto/xproto.h"

namespace {

// Room for a Linux path; a name that does not fit cannot be formed.
constexpr int config_name_size = 1024;

constexpr int16_t queue_end = -1;

// The received bytes are taken in runs of this many: one conversion and
// one pass over the log per run.
constexpr int receive_run = 512;

int16_t key_queue[key_queue_size];
char key_buffer[key_buffer_size];

// Characters typed while a send waited for the line, oldest first. The loop
// takes its keys from here before the keyboard, so they go out after what
// was queued before them, in the order they were typed. The ring is taken
// on the heap as it fills, growing to type_ahead_max, and freed once empty:
// a paste into a line that takes nothing must not hide the Alt-Q after it.
constexpr uint32_t type_ahead_first = 256;

struct type_ahead_ring {
    uint16_t* keys;  // null while empty
    uint32_t size;   // a power of two; 0 while empty
    uint32_t head;   // the oldest
    uint32_t count;
};

type_ahead_ring ahead = {};

bool type_ahead_push(uint16_t key) {
    if (ahead.count == ahead.size) {
        if (ahead.size >= type_ahead_max) return false;
        uint32_t size = ahead.size == 0 ? type_ahead_first : ahead.size * 2;
        uint16_t* keys = static_cast<uint16_t*>(std::malloc(size * sizeof(uint16_t)));
        if (keys == nullptr) return false;
        for (uint32_t i = 0; i < ahead.count; ++i)
            keys[i] = ahead.keys[(ahead.head + i) & (ahead.size - 1)];
        std::free(ahead.keys);
        ahead.keys = keys;
        ahead.size = size;
        ahead.head = 0;
    }
    ahead.keys[(ahead.head + ahead.count) & (ahead.size - 1)] = key;
    ++ahead.count;
    return true;
}

uint16_t type_ahead_pop() {
    uint16_t key = ahead.keys[ahead.head];
    ahead.head = (ahead.head + 1) & (ahead.size - 1);
    if (--ahead.count == 0) {
        std::free(ahead.keys);
        ahead = type_ahead_ring{};
    }
    return key;
}

// Each port's line as the configuration file names it, then the command
// line's line and speed for the configured port: the command line wins.
void apply_line_choices() {
    for (int port = 0; port < 4; ++port) bios_com_set_line(port, config_com_line(port));
    if (options_line_override()) bios_com_set_line(comm_settings.port, options_line_override());
    if (options_baud_override() != 0) comm_settings.baud = options_baud_override();
}

// The terminal and the host's code: the command line's, else the file's.
void apply_terminal_choices() {
    if (options_ansi_override() >= 0)
        screen_settings.ansi = static_cast<uint8_t>(options_ansi_override());
    select_host_code();
}

// The next key of the loop: one typed while a send waited, else a waiting key.
uint16_t next_key() {
    return ahead.count > 0 ? type_ahead_pop() : poll_key();
}

// Appends a byte to the queue being filled; `fill` is the next free entry.
void queue_byte(int16_t* queue, int* fill, uint8_t byte) {
    if (*fill < key_queue_size - 1) queue[(*fill)++] = byte;
}

// Appends typed bytes (Shift-JIS) in the host's code. A lead byte without
// its trail waits in the converter for the next key.
void queue_typed(int16_t* queue, int* fill, const uint8_t* typed, int len) {
    uint8_t out[3 * key_buffer_size + 8];
    while (len > 0) {
        int part = len < key_buffer_size ? len : key_buffer_size;
        int n = hostcode_from_sjis(typed, part, out, static_cast<int>(sizeof out));
        for (int i = 0; i < n; ++i) queue_byte(queue, fill, out[i]);
        typed += part;
        len -= part;
    }
}

// Sends what the ANSI terminal answers to the host's questions, as it is.
void send_replies() {
    char replies[64];
    for (int n; (n = ansi_take_replies(replies, static_cast<int>(sizeof replies))) > 0;)
        for (int i = 0; i < n; ++i) send_code(static_cast<uint8_t>(replies[i]));
}

// Shows a run from the line: logged and watched for the auto-type's LF as
// it came, drawn after conversion.
void show_received(const uint8_t* run, int len) {
    if (core.lf_wait && core.lf_wait_pending && std::memchr(run, 0x0A, len) != nullptr)
        core.lf_wait_pending = 0;
    if (console_shapes_received()) {
        console_show_received(run, len);
        return;
    }
    log_write(run, len);
    if (hostcode_selected() == host_code_sjis) {
        term_write(run, len);
        return;
    }
    uint8_t shown[2 * receive_run + 8];
    int n = hostcode_to_sjis(run, len, shown, static_cast<int>(sizeof shown));
    term_write(shown, n);
}

// A host's start sequence, looked for in the raw bytes before they are
// converted or shown.
xproto_detector autostart = {};

// Starts the transfer a start sequence in the run asks for: the bytes before
// it are shown, it and the rest of the run go to the helper. False when the
// run holds none (nothing is shown then).
bool autostart_take(const uint8_t* run, int len) {
    if (!xproto_settings.autostart) return false;
    int end = 0;
    int found = xproto_scan(&autostart, run, len, &end);
    if (found == xproto_found_none) return false;
    // A sequence begun in an earlier run had that part shown already.
    const int start = end - autostart.held_len;
    if (start > 0) show_received(run, start);
    uint8_t first[xproto_header_max + receive_run];
    int n = autostart.held_len;
    std::memcpy(first, autostart.held, static_cast<size_t>(n));
    std::memcpy(first + n, run + end, static_cast<size_t>(len - end));
    n += len - end;
    xproto_detector_reset(&autostart);
    int result = found == xproto_found_zrinit   ? xproto_answer_receiver(first, n)
                 : found == xproto_found_kermit ? xproto_receive(xproto_kermit, first, n, nullptr)
                                                : xproto_receive(xproto_zmodem, first, n, nullptr);
    if (result == xproto_quit) quit_program();
    return true;
}

// What became of the line, told in the terminal on a line of its own, as
// the host's text is shown: the backlog keeps it where it happened.
void show_line_news(int news) {
    const char* text = line_back_notice;
    int len = line_back_notice_len;
    if (news == bios_line_lost) {
        text = line_lost_notice;
        len = line_lost_notice_len;
    } else if (news == bios_line_ended) {
        text = line_ended_notice;
        len = line_ended_notice_len;
    }
    // A character the host cut off before the news is not finished by
    // what comes after it.
    hostcode_select(hostcode_selected());
    console_show_notice(text, len);
}

// Whether the idle loop must still wake on the tick: the line times a hold,
// a break or the transmitter, or auto-type goes on (it types a byte a
// turn, or waits for the host's LF). Everything else the loop shows comes
// with a byte, a key or the line's news, which wake an idle halt too.
bool loop_needs_tick() {
    return com_needs_tick() || core.autotype_file != nullptr || ahead.count > 0;
}

// The open-failure report for a name too long to form, with the name
// formed in a buffer of its size (the report shortens it).
void config_name_too_long_failed(const char* program_path, const char* argument) {
    const size_t size = std::strlen(program_path) + (argument ? std::strlen(argument) : 0) + 1;
    char* name = static_cast<char*>(std::malloc(size));
    if (name != nullptr && make_config_name(program_path, argument, name, static_cast<int>(size)) ==
                               config_name_formed) {
        config_open_failed(name);
    } else {
        config_open_failed(argument ? argument : program_path);
    }
    std::free(name);
}

[[noreturn]] void fail(const char* text, int len, int status) {
    con_write(2, text, len);
    dos_exit(status);
}

}  // namespace

// The keys typed while a send waits: a command key runs at once (Alt-Q
// quits, F1 opens the menu, Alt-P may free the line); a character is kept
// for later while there is room (or memory), else it stays in the keyboard
// buffer.
void keys_while_held() {
    for (;;) {
        uint16_t key = kbd_peek();
        if (key == 0) return;
        // A key that goes to the host waits its turn like a character.
        if (key_is_extended(key) && !command_key_goes_to_host(key_scan(key))) {
            kbd_read();
            command_key(key_scan(key), nullptr);
        } else if (type_ahead_push(key)) {
            kbd_read();
        } else {
            return;
        }
    }
}

int make_config_name(const char* program_path, const char* argument, char* out, int size) {
    size_t path_len = std::strlen(program_path);
    // The directory part ends at the last separator ("\\", or "/", which DOS
    // takes too).
    size_t dir_len = 0;
    for (size_t i = 0; i < path_len; ++i) {
        if (program_path[i] == '\\' || program_path[i] == '/') dir_len = i + 1;
    }

    if (argument == nullptr) {
        if (path_len + 1 > static_cast<size_t>(size)) return config_name_too_long;
        std::memcpy(out, program_path, path_len + 1);
        // Only the file-name part is upper-cased and searched: the file
        // system is case-sensitive, the directory is taken as it stands.
        char* name = out + dir_len;
        for (char* p = name; *p; ++p) {
            if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
        }
        char* exe = std::strstr(name, "EXE");
        if (exe == nullptr) return config_name_without_exe;
        std::memcpy(exe, "CNF", 4);
        return config_name_formed;
    }
    size_t arg_len = std::strlen(argument);
    // A name with a directory part is a path as the user gave it.
    if (std::strchr(argument, '/') != nullptr) dir_len = 0;
    if (dir_len + arg_len + 1 > static_cast<size_t>(size)) return config_name_too_long;
    std::memcpy(out, program_path, dir_len);
    std::memcpy(out + dir_len, argument, arg_len + 1);
    return config_name_formed;
}

uint32_t type_ahead_waiting() {
    return ahead.count;
}

void terminal_loop_reset() {
    std::free(ahead.keys);
    ahead = type_ahead_ring{};
}

uint16_t terminal_pump(const int16_t* list) {
    console_send_list(list);
    // A return is told before what the line brings after it, a loss after
    // what it brought before (the machine tells a loss once the line holds
    // none of those bytes; the ring is drained below).
    int news = com_is_open() ? bios_com_line_event(comm_settings.port) : bios_line_steady;
    if (news == bios_line_back) show_line_news(news);
    // No line at all after a failed reopening: nothing arrives until the
    // user picks a port that opens.
    uint8_t run[receive_run];
    for (;;) {
        // What a host sent straight after a transfer's last frame (or its
        // rest after a cancel) came in with it: it is shown before what the
        // ring holds, and at once after a transfer the host started, which
        // may be all the host says for a while.
        for (int len; (len = link_take_leftover(run, receive_run)) > 0;) show_received(run, len);
        for (int len; (len = xproto_take_leftover(run, receive_run)) > 0;) show_received(run, len);
        if (com_pending() == 0) break;
        int len = com_read(run, receive_run);
        if (len <= 0) break;
        if (!autostart_take(run, len)) show_received(run, len);
    }
    if (ansi_active()) send_replies();
    if (news == bios_line_lost || news == bios_line_ended) show_line_news(news);
    // A window resized while the ANSI terminal runs: the screen follows it
    // and the line tells the host (a pty's size, telnet's NAWS).
    if (screen_follow_window()) {
        status_draw();
        describe_terminal();
    }
    // A command key's window saves the screen as it is now.
    // The hex view keeps the ANSI terminal's screen off the video.
    if (ansi_active() && !hexview_active()) ansi_flush();
    status_refresh();
    return next_key();
}

bool main_loop_turn(uint16_t key, int16_t* queue) {
    int fill = 0;
    if (key_is_extended(key)) {
        // A key the host takes may be the one that sends NUL: its count
        // says so where the string is empty. An empty key string sends
        // nothing.
        const bool to_host = command_key_goes_to_host(key_scan(key));
        int n = command_key(key_scan(key), key_buffer);
        int len = static_cast<int>(std::strlen(key_buffer));
        if (to_host && n > 0 && len == 0) len = 1;
        if (n != 0 && len > 0)
            queue_typed(queue, &fill, reinterpret_cast<const uint8_t*>(key_buffer), len);
    } else if (key != 0) {
        char pad[ansi_key_bytes_max];
        const int n = ansi_active() ? ansi_keypad_bytes(key, pad) : 0;
        uint8_t c = key == key_backspace ? backspace_byte() : key_char(key);
        if (n > 0)
            queue_typed(queue, &fill, reinterpret_cast<const uint8_t*>(pad), n);
        else
            queue_typed(queue, &fill, &c, 1);
    }

    bool autotype_read = false;
    if (core.autotype_file && !(core.lf_wait && core.lf_wait_pending)) {
        autotype_read = true;
        int b = dos_getc(core.autotype_file);
        if (b < 0) {
            // End of the file (or a read that failed): auto-type is over.
            dos_close(core.autotype_file);
            core.autotype_file = nullptr;
        } else {
            if (b == 0x0D && core.lf_wait) core.lf_wait_pending = 1;
            if (b != 0x0A && b != 0x1A) queue_byte(queue, &fill, static_cast<uint8_t>(b));
        }
    }
    queue[fill] = queue_end;
    return fill > 0 || autotype_read;
}

int tsubame_main(int argc, char** argv) {
    session_set_held_keys(keys_while_held);
    if (dbcs_first_range() == 0) fail(text_not_japanese, text_not_japanese_len, 1);

    char* config_name = static_cast<char*>(std::malloc(config_name_size));
    if (config_name == nullptr) fail(text_no_memory, text_no_memory_len, 1);
    const char* argument = argc > 1 ? argv[1] : nullptr;
    int formed = make_config_name(dos_program_path(), argument, config_name, config_name_size);
    if (formed != config_name_formed) {
        std::free(config_name);
        if (formed == config_name_without_exe) dos_exit(255);
        // Named as it would be, like a file that is not there: the user
        // sees which name, and which home, is too long.
        config_name_too_long_failed(dos_program_path(), argument);
        dos_exit(1);
    }
    screen_measure();
    // With the line on the command line the default file may be missing:
    // the built-in settings are enough for a first start. A file named on
    // the command line must be there.
    int read = options_line_override() != nullptr && argument == nullptr
                   ? config_read_if_there(config_name)
                   : config_read(config_name);
    std::free(config_name);
    if (read < 0) dos_exit(1);
    apply_line_choices();
    apply_terminal_choices();
    options_apply_console(&console_settings);
    if (screen_setup() < 0) fail(text_no_memory, text_no_memory_len, 1);
    describe_terminal();

    if (com_open(&comm_settings) != 0) {
        con_write(2, text_port_failed, text_port_failed_len);
        const char* reason = bios_com_failure(comm_settings.port);
        if (reason && *reason) {
            con_puts(2, reason);
            con_puts(2, "\n");
        }
        dos_exit(1);
    }

    dos_set_critical_handler(critical_error_handler);

    status_set_template(status_template);
    status_refresh();
    // A transfer keeps the status cells true while it waits for the line.
    transfer_ui_install(status_refresh);

    key_queue[0] = queue_end;
    for (;;) {
        uint16_t key = terminal_pump(key_queue);
        bool busy = main_loop_turn(key, key_queue);
        if (!busy && key == 0 && com_pending() == 0) {
            // The line is quiet: the log catches up before the loop sleeps.
            log_catch_up();
            if (loop_needs_tick())
                cpu_halt();
            else
                cpu_idle();
        }
    }
}
