// The relay: the helper's bytes to the line and the line's to the helper,
// through the serial driver, with the window, the keys that stay live, the
// bounds on a silent host or a hung line, and the cancel.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bplus/bplus.h"
#include "platform/dos.h"
#include "platform/helper.h"
#include "platform/keycodes.h"
#include "platform/pc.h"
#include "platform/sjis_class.h"
#include "platform/unicode.h"
#include "screen/video.h"
#include "screen/window.h"
#include "serial/com.h"
#include "tsubame_bplus_texts.h"
#include "tsubame_xproto_texts.h"
#include "xproto/xfer_window.h"
#include "xproto/xproto.h"
#include "xproto/xproto_inside.h"

xproto_settings_t xproto_settings = xproto_defaults;

namespace {

constexpr int chunk = 4096;
constexpr int max_args = 72;
constexpr int32_t silence_s = 60;        // no byte either way this long ends it
constexpr int32_t hang_up_grace_s = 2;   // a helper whose line hung up may finish
constexpr int32_t drain_quiet_cs = 100;  // the host's rest after a cancel: until this quiet
constexpr int32_t drain_max_s = 5;
constexpr int64_t session_end_wait_cs = 200;  // for the host's "OO" after our ZFIN
constexpr int64_t draw_every_cs = 10;         // the window at most this often: the copy stays cheap
constexpr uint8_t msr_dcd = 0x80;
constexpr int path_max = xproto_dir_size + 64;

struct protocol_def {
    const char* title;
    const char* package;
    const char* receiver;
    const char* sender;
    bool kermit;
};

constexpr protocol_def protocols[] = {
    {"ZMODEM", "lrzsz", "rz", "sz", false},
    {"YMODEM", "lrzsz", "rb", "sb", false},
    {"XMODEM", "lrzsz", "rx", "sx", false},
    {"KERMIT", "gkermit", "gkermit", "gkermit", true},
};

struct relay_state {
    uint8_t to_helper[chunk];
    int th_off, th_len;
    const uint8_t* first;  // the bytes that started it, before the line's
    int first_len;
    uint8_t to_line[chunk];
    int tl_off, tl_len;
    uint32_t relayed;
    xproto_progress progress;
    // A ZMODEM receive: once the helper has answered the host's ZFIN, its
    // files are whole and only the host's "OO" is left. A host on a pty may
    // flush that away, and a shell's prompt may come first; the helper would
    // wait out its time-outs. So the helper is given "OO" itself, and what
    // the line brings from then on is kept for the terminal.
    bool watch_fin;
    int fin_match;      // bytes of the helper's ZFIN header seen so far
    int64_t fin_at_cs;  // when it went out; -1 before
    bool fin_given;     // "OO" given: the line's bytes no longer go to it
};

// ZPAD ZPAD ZDLE 'B' and ZFIN's type: the hex header the helper answers with.
constexpr uint8_t zfin_header[] = {'*', '*', 0x18, 'B', '0', '8'};
constexpr uint8_t session_end[] = {'O', 'O'};

relay_state rs;

// What the line brought that the helper did not take before it ended: the
// host's text after its transfer, for the terminal.
struct leftover_state {
    uint8_t bytes[chunk];
    int off, len;
};

leftover_state leftover;

// The relay's clocks: the machine's monotonic one, so that a wall clock set
// back (daylight saving, a time server) never looks like a silent host.
int64_t clock_cs() {
    return static_cast<int64_t>(pc_clock_ms() / 10);
}
int32_t relay_seconds() {
    return static_cast<int32_t>(pc_clock_ms() / 1000);
}

void tell_missing(const protocol_def& p, const char* program) {
    char text[160];
    std::strcpy(text, missing_head);
    std::strcat(text, program);
    std::strcat(text, missing_middle);
    std::strcat(text, p.package);
    std::strcat(text, missing_tail);
    message_box(text);
}

// The name is cut to what the box holds, never inside a double-byte character.
void tell_no_file(const char* name) {
    char text[160];
    std::strcpy(text, no_file_head);
    size_t n = std::strlen(text);
    for (int i = 0; name[i] != '\0' && i < 60;) {
        const int len =
            sjis_lead_byte(static_cast<uint8_t>(name[i])) && name[i + 1] != '\0' ? 2 : 1;
        if (i + len > 60) break;
        std::memcpy(text + n, name + i, static_cast<size_t>(len));
        n += static_cast<size_t>(len);
        i += len;
    }
    text[n++] = ' ';
    text[n] = '\0';
    message_box(text);
}

// Sends n bytes, waiting for the line at most a few seconds.
void send_all(const uint8_t* bytes, int n) {
    int32_t start = relay_seconds();
    while (n > 0 && com_is_open() && relay_seconds() - start < drain_max_s) {
        int sent = com_write(bytes, n);
        if (sent > 0) {
            bytes += sent;
            n -= sent;
        } else {
            cpu_halt();
        }
    }
}

// A Kermit error packet: the peer gives up at once.
void send_kermit_error() {
    const char data[] = "Cancelled";
    uint8_t packet[32];
    int n = 0;
    const int dlen = static_cast<int>(sizeof data) - 1;
    packet[n++] = 0x01;
    packet[n++] = static_cast<uint8_t>(0x20 + dlen + 3);
    packet[n++] = 0x20;  // sequence 0
    packet[n++] = 'E';
    for (int i = 0; i < dlen; ++i) packet[n++] = static_cast<uint8_t>(data[i]);
    unsigned sum = 0;
    for (int i = 1; i < n; ++i) sum += packet[i];
    packet[n++] = static_cast<uint8_t>(0x20 + ((sum + ((sum & 0xC0) >> 6)) & 0x3F));
    packet[n++] = '\r';
    send_all(packet, n);
}

// The protocol's cancel to the host, then what it still sends is read and
// dropped until it has been quiet for a moment; only the text it ended on
// (a shell's last line and prompt, after its sender ended) is kept for the
// terminal.
void cancel_host(const protocol_def& p) {
    if (p.kermit) {
        send_kermit_error();
    } else {
        static const uint8_t cancel[] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                         0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};
        send_all(cancel, sizeof cancel);
    }
    // The last chunk's worth drained, its newest bytes at the end.
    uint8_t tail[chunk];
    int tail_len = 0;
    const int64_t start = clock_cs();
    int64_t quiet_since = start;
    while (com_is_open()) {
        const int64_t now = clock_cs();
        if (now - quiet_since >= drain_quiet_cs || now - start >= drain_max_s * 100) break;
        uint8_t drop[chunk];
        const int n = com_read(drop, chunk);
        if (n > 0) {
            const int keep = std::min(tail_len, chunk - n);
            std::memmove(tail, tail + tail_len - keep, static_cast<size_t>(keep));
            std::memcpy(tail + keep, drop, static_cast<size_t>(n));
            tail_len = keep + n;
            quiet_since = now;
        } else {
            cpu_halt();
        }
    }
    const int from = xproto_text_tail(tail, tail_len);
    if (from < tail_len && leftover.off == leftover.len) {
        leftover.len = tail_len - from;
        std::memcpy(leftover.bytes, tail + from, static_cast<size_t>(leftover.len));
        leftover.off = 0;
    }
}

// Follows the helper's output for its ZFIN header (helper's bytes, trusted:
// only headers, no file data).
void watch_helper_fin(const uint8_t* bytes, int n) {
    for (int i = 0; i < n && rs.fin_at_cs < 0; ++i) {
        const uint8_t b = bytes[i];
        if (b == zfin_header[rs.fin_match])
            ++rs.fin_match;
        else if (b == '*')
            rs.fin_match = rs.fin_match == 2 ? 2 : 1;
        else
            rs.fin_match = 0;
        if (rs.fin_match == static_cast<int>(sizeof zfin_header)) rs.fin_at_cs = clock_cs();
    }
}

void give_session_end() {
    rs.first = session_end;
    rs.first_len = static_cast<int>(sizeof session_end);
    rs.fin_given = true;
}

bool carrier_dropped(bool* seen) {
    const bool carrier = (com_modem_status() & msr_dcd) != 0;
    if (carrier) *seen = true;
    return *seen && !carrier && com_pending() == 0;
}

// One turn's moves; true when anything moved.
bool relay_turn(bool* out_closed) {
    bool moved = false;
    if (rs.th_off == rs.th_len && rs.first_len == 0 && !rs.fin_given) {
        rs.th_off = rs.th_len = 0;
        int n = com_read(rs.to_helper, chunk);
        if (n > 0) {
            rs.th_len = n;
            moved = true;
            if (rs.fin_at_cs >= 0) {
                // After our ZFIN: the host's "OO" alone goes on as it is;
                // anything else is the host past its transfer, and so is what
                // follows the "OO" in the same read (a loaded line brings both
                // at once): the helper gets its "OO" from us, the rest waits
                // for the terminal.
                int os = 0;
                while (os < n && os < 2 && rs.to_helper[os] == 'O') ++os;
                if (os == n) {
                    rs.watch_fin = false;
                    rs.fin_at_cs = -1;
                } else {
                    rs.th_off = os;
                    give_session_end();
                }
            }
        }
    }
    if (rs.watch_fin && rs.fin_at_cs >= 0 && !rs.fin_given &&
        clock_cs() - rs.fin_at_cs >= session_end_wait_cs)
        give_session_end();
    if (rs.first_len > 0) {
        int w = helper_write(rs.first, rs.first_len);
        if (w > 0) {
            rs.first += w;
            rs.first_len -= w;
            moved = true;
        } else if (w < 0) {
            rs.first_len = 0;
        }
    } else if (rs.th_off < rs.th_len && !rs.fin_given) {
        int w = helper_write(rs.to_helper + rs.th_off, rs.th_len - rs.th_off);
        if (w > 0) {
            rs.th_off += w;
            if (rs.progress.have_done == false) rs.relayed += static_cast<uint32_t>(w);
            moved = true;
        } else if (w < 0) {
            rs.th_off = rs.th_len;  // it reads no more: the bytes have nowhere to go
        }
    }
    if (rs.tl_off == rs.tl_len && !*out_closed) {
        rs.tl_off = rs.tl_len = 0;
        int n = helper_read(rs.to_line, chunk);
        if (n > 0) {
            rs.tl_len = n;
            moved = true;
            if (rs.watch_fin) watch_helper_fin(rs.to_line, n);
        } else if (n < 0) {
            *out_closed = true;
        }
    }
    if (rs.tl_off < rs.tl_len) {
        int w = com_write(rs.to_line + rs.tl_off, rs.tl_len - rs.tl_off);
        if (w > 0) {
            rs.tl_off += w;
            moved = true;
        }
    }
    uint8_t err[512];
    int n = helper_read_err(err, sizeof err);
    if (n > 0) {
        xproto_progress_take(&rs.progress, err, n);
        moved = true;
    }
    return moved;
}

// What a key does while the transfer runs: 1 cancel, 2 quit, 0 nothing.
int transfer_key() {
    uint16_t key = kbd_peek();
    if (key == 0) return 0;
    kbd_read();
    if (key == key_alt_q) return 2;
    const uint8_t c = static_cast<uint8_t>(key & 0xFF);
    return c == ' ' || c == 0x1B ? 1 : 0;
}

// Runs the helper over the line until it ends, the user ends it, the line
// hangs up or both go silent.
int relay(const protocol_def& p, const char* dir, const char* const* argv, const uint8_t* first,
          int first_len, bool zmodem_receive) {
    if (!com_is_open()) return xproto_failed;
    int started = helper_start(dir, argv);
    if (started == helper_missing) {
        tell_missing(p, argv[0]);
        if (first_len > 0) cancel_host(p);
        return xproto_missing;
    }
    if (started != helper_started) return xproto_failed;

    const int saved_flow = com_flow();
    if (saved_flow >= 0) com_set_flow(saved_flow & ~com_flow_xon_xoff);
    std::memset(&rs, 0, sizeof rs);
    xproto_progress_reset(&rs.progress);
    rs.first = first;
    rs.first_len = first_len > 0 ? first_len : 0;
    rs.watch_fin = zmodem_receive;
    rs.fin_at_cs = -1;
    xwin_open(p.title);

    const int32_t start = relay_seconds();
    int32_t last_heard = start;
    int32_t hung_up_at = -1;
    bool carrier_seen = false;
    bool out_closed = false;
    int result = xproto_ok;
    int since_draw = 0;
    int64_t drawn_cs = -draw_every_cs;
    for (;;) {
        const bool moved = relay_turn(&out_closed);
        if (out_closed && rs.tl_off == rs.tl_len) {
            // Its output is over: its end and its last words.
            uint8_t err[512];
            int n;
            while ((n = helper_read_err(err, sizeof err)) > 0)
                xproto_progress_take(&rs.progress, err, n);
            if (n < 0 || !moved) {
                int status = helper_status();
                if (status >= 0) {
                    if (status != 0) result = xproto_failed;
                    break;
                }
            }
        }
        const int key = transfer_key();
        if (key != 0) {
            helper_stop();
            cancel_host(p);
            result = key == 2 ? xproto_quit : xproto_cancelled;
            break;
        }
        if (moved) {
            if (++since_draw < 64) continue;
            since_draw = 0;
        }
        const int32_t now = relay_seconds();
        if (moved) last_heard = now;
        const int64_t now_cs = clock_cs();
        if (now_cs - drawn_cs >= draw_every_cs) {
            xwin_show(&rs.progress, rs.relayed, now - start);
            drawn_cs = now_cs;
        }
        if (hung_up_at < 0 && carrier_dropped(&carrier_seen)) {
            // Nothing more comes: the helper reads the end of its input and
            // may finish what it has.
            helper_close_input();
            hung_up_at = now;
        }
        if (hung_up_at >= 0 && now - hung_up_at > hang_up_grace_s) {
            helper_stop();
            message_box(line_lost_box);
            result = xproto_failed;
            break;
        }
        if (now - last_heard > silence_s) {
            helper_stop();
            cancel_host(p);
            message_box(silent_box);
            result = xproto_failed;
            break;
        }
        if (!moved) cpu_halt();
    }
    helper_stop();
    if (result == xproto_ok && rs.th_off < rs.th_len) {
        leftover.len = rs.th_len - rs.th_off;
        std::memcpy(leftover.bytes, rs.to_helper + rs.th_off, static_cast<size_t>(leftover.len));
        leftover.off = 0;
    }
    xwin_show(&rs.progress, rs.relayed, relay_seconds() - start);
    xwin_close();
    if (saved_flow >= 0 && com_is_open())
        com_set_flow((com_flow() & ~com_flow_xon_xoff) | (saved_flow & com_flow_xon_xoff));
    return result;
}

void add_arg(const char** argv, int* argc, const char* arg) {
    if (*argc < max_args - 1) argv[(*argc)++] = arg;
    argv[*argc] = nullptr;
}

// The typed names split at blanks, wildcards expanded through the DOS
// search (its names keep the directory part typed).
struct name_list {
    char pool[8192];
    int used;
};

name_list names_pool;

// A name that starts with "-" goes as "./-…", so that the helper takes it
// for a file and never for one of its options.
const char* pool_add(const char* dir_part, int dir_len, const char* name) {
    const bool dash = (dir_len > 0 ? dir_part[0] : name[0]) == '-';
    const int len = (dash ? 2 : 0) + dir_len + static_cast<int>(std::strlen(name));
    if (names_pool.used + len + 1 > static_cast<int>(sizeof names_pool.pool)) return nullptr;
    char* at = names_pool.pool + names_pool.used;
    if (dash) std::memcpy(at, "./", 2);
    std::memcpy(at + (dash ? 2 : 0), dir_part, static_cast<size_t>(dir_len));
    std::strcpy(at + (dash ? 2 : 0) + dir_len, name);
    names_pool.used += len + 1;
    return at;
}

void expand_names(const char* typed, const char** argv, int* argc) {
    names_pool.used = 0;
    const char* s = typed;
    while (*s != '\0') {
        while (*s == ' ') ++s;
        if (*s == '\0') break;
        const char* e = s;
        while (*e != '\0' && *e != ' ') ++e;
        char word[512];
        int n = static_cast<int>(e - s) < 511 ? static_cast<int>(e - s) : 511;
        std::memcpy(word, s, static_cast<size_t>(n));
        word[n] = '\0';
        s = e;
        if (std::strpbrk(word, "*?") == nullptr) {
            if (const char* kept = pool_add("", 0, word)) add_arg(argv, argc, kept);
            continue;
        }
        int dir_len = 0;
        for (int i = 0; i < n; ++i)
            if (word[i] == '/' || word[i] == '\\') dir_len = i + 1;
        dos_find_block block{};
        for (int r = dos_find_first(word, &block); r == 0; r = dos_find_next(&block))
            if (const char* kept = pool_add(word, dir_len, block.name)) add_arg(argv, argc, kept);
        dos_find_close(&block);
    }
}

const char* download_dir() {
    return xproto_settings.download_dir[0] != '\0' ? xproto_settings.download_dir : ".";
}

}  // namespace

int xproto_receive(int protocol, const uint8_t* first, int len, const char* name) {
    if (protocol < 0 || protocol > xproto_kermit) return xproto_failed;
    const protocol_def& p = protocols[protocol];
    const char* argv[max_args];
    int argc = 0;
    add_arg(argv, &argc, p.receiver);
    char xname[256] = "";
    if (p.kermit) {
        // Binary, on its standard input and output; names stripped of paths.
        add_arg(argv, &argc, "-X");
        add_arg(argv, &argc, "-i");
        add_arg(argv, &argc, "-q");
        add_arg(argv, &argc, "-r");
    } else {
        add_arg(argv, &argc, "-vv");
        add_arg(argv, &argc, "-R");  // restricted: no paths, no commands of the host's
        add_arg(argv, &argc, "-b");
        if (protocol == xproto_xmodem) {
            std::snprintf(xname, sizeof xname, "%s", name ? name : "");
            xproto_clean_name(xname);
            add_arg(argv, &argc, xname);
        }
    }
    if (!helper_exists(argv[0])) {
        tell_missing(p, argv[0]);
        if (len > 0) cancel_host(p);  // a host's sender that started it ends
        return xproto_missing;
    }
    char quarantine[path_max];
    if (quarantine_make(download_dir(), quarantine, sizeof quarantine) != 0) {
        message_box(failed_box);
        return xproto_failed;
    }
    int result = relay(p, quarantine, argv, first, len, protocol == xproto_zmodem);
    // What did not arrive whole is the B Plus download's question.
    bool keep = true;
    if (result != xproto_ok) {
        void* cursor = nullptr;
        quarantine_entry e;
        bool any = false;
        while (!any && quarantine_list(quarantine, &cursor, &e) == 0) any = e.regular;
        quarantine_list_end(&cursor);
        if (any && result != xproto_quit) keep = xproto_ask_yes_no(delete_partial_question) == 0;
    }
    if (keep)
        xproto_move_out(quarantine, xproto_settings.download_dir);
    else
        quarantine_remove(quarantine);
    return result;
}

int xproto_send(int protocol, const char* names, const uint8_t* first, int len) {
    if (protocol < 0 || protocol > xproto_kermit) return xproto_failed;
    const protocol_def& p = protocols[protocol];
    const char* argv[max_args];
    int argc = 0;
    add_arg(argv, &argc, p.sender);
    if (p.kermit) {
        add_arg(argv, &argc, "-X");
        add_arg(argv, &argc, "-i");
        add_arg(argv, &argc, "-q");
        add_arg(argv, &argc, "-s");
    } else {
        add_arg(argv, &argc, "-vv");
        add_arg(argv, &argc, "-b");
    }
    const int fixed = argc;
    expand_names(names ? names : "", argv, &argc);
    if (protocol == xproto_xmodem && argc > fixed + 1) argv[argc = fixed + 1] = nullptr;
    if (argc == fixed) {
        if (len > 0) cancel_host(p);
        return xproto_refused;
    }
    // A name that is no file here is told, not left to the helper: it would
    // end with its word in a window that closes at once, and a host's
    // receiver would wait for the files until its time-outs.
    for (int i = fixed; i < argc; ++i) {
        const int attributes = dos_get_attributes(argv[i]);
        if (attributes >= 0 && (attributes & dos_attr_directory) == 0) continue;
        tell_no_file(argv[i]);
        if (len > 0) cancel_host(p);
        return xproto_refused;
    }
    return relay(p, "", argv, first, len, false);
}

// Text: printable ASCII, CR, LF and TAB, ESC (a prompt's colours) and whole
// UTF-8 characters; not BS, which ends the protocols' cancel strings. A run of it only counts from
// a line end on: protocol data ends in a few printable bytes by chance, not in a new line.
int xproto_text_tail(const uint8_t* bytes, int n) {
    int run = 0;
    for (int i = 0; i < n;) {
        const uint8_t b = bytes[i];
        size_t used = 1;
        const bool text =
            (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\t' || b == 0x1B ||
            (b >= 0x80 && unicode_from_utf8(bytes + i, static_cast<size_t>(n - i), &used) >= 0);
        if (!text) run = i + 1;
        i += static_cast<int>(used);
    }
    for (int i = run; i < n; ++i)
        if (bytes[i] == '\r' || bytes[i] == '\n') return i;
    return n;
}

int xproto_take_leftover(uint8_t* buf, int n) {
    int k = leftover.len - leftover.off;
    if (k > n) k = n;
    if (k <= 0) return 0;
    std::memcpy(buf, leftover.bytes + leftover.off, static_cast<size_t>(k));
    leftover.off += k;
    if (leftover.off == leftover.len) leftover.off = leftover.len = 0;
    return k;
}

int xproto_cancel_host(int protocol) {
    if (protocol < 0 || protocol > xproto_kermit) return xproto_failed;
    cancel_host(protocols[protocol]);
    return xproto_cancelled;
}
