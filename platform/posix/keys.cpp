// The key decoder: what the terminal sends becomes keyboard BIOS codes, scan
// code in the high byte and character in the low byte, as a US PC keyboard
// gives them. Extended keys (Alt combinations, function and cursor keys)
// have character 0; Japanese characters arrive as their Shift-JIS bytes, one
// key code each, with scan code 0.
#include "platform/posix/keys.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/common/machine_internal.h"
#include "platform/hostcode.h"
#include "platform/keycodes.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/renderer.h"
#include "platform/sjis_class.h"
#include "platform/unicode.h"

namespace {

constexpr size_t pending_max = 32;  // the longest sequence waited for
constexpr size_t slice = 256;       // bytes read and decoded at a time
constexpr int reads_per_call = 8;
// Keys waiting for room in the keyboard buffer. The terminal is read only
// while a whole slice's keys fit (a byte gives at most one key, and a cut-off
// sequence waiting adds at most pending_max), so nothing typed or pasted is
// lost: the rest waits in the kernel, and the terminal writing it is held back.
constexpr size_t queue_size = 4096;
constexpr size_t read_room = slice + pending_max;

constexpr uint8_t esc = 0x1B;

constexpr uint16_t key_command_prefix = key_ctrl_rbracket;

constexpr uint16_t function_key(int n) {
    return n <= 10 ? static_cast<uint16_t>(key_f1 + ((n - 1) << 8)) : n == 11 ? key_f11 : key_f12;
}

struct keys_state {
    uint8_t pending[pending_max];  // a cut-off sequence or character
    size_t pending_len;
    uint64_t pending_since;
    uint16_t queue[queue_size];  // keys the keyboard buffer had no room for
    size_t queue_head;
    size_t queue_count;
    tty_codeset codeset;
    bool codeset_known;
    bool prefix_pending;  // the command prefix came; the next key is a command
    bool input_closed;    // end of input, or the terminal is gone
};

keys_state keys = {};

uint16_t char_key(uint8_t c) {
    return pc_key_of_ascii(c);
}

// A terminal's DEL is its backspace key, and its LF is Ctrl-J.
uint16_t control_key(uint8_t c) {
    if (c == 0x7F) return key_backspace;
    if (c == 0x0A) return key_ctrl_j;
    return pc_key_of_ascii(c);
}

// Alt with a printable character; 0 for those the PC keyboard has no code for.
uint16_t alt_key(uint8_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return static_cast<uint16_t>(pc_key_of_ascii(c) & 0xFF00);
    if (c >= '1' && c <= '9') return static_cast<uint16_t>(key_alt_1 + ((c - '1') << 8));
    if (c == '0') return key_alt_0;
    if (c == '-') return key_alt_minus;
    if (c == '=') return key_alt_equals;
    return 0;
}

// ---- keys out ----------------------------------------------------------------

void move_waiting() {
    while (keys.queue_count > 0 && kbd_buffer_put(keys.queue[keys.queue_head])) {
        keys.queue_head = (keys.queue_head + 1) % queue_size;
        --keys.queue_count;
    }
}

void queue_key(uint16_t code) {
    if (keys.queue_count == 0 && kbd_buffer_put(code)) return;
    if (keys.queue_count == queue_size) return;
    keys.queue[(keys.queue_head + keys.queue_count) % queue_size] = code;
    ++keys.queue_count;
}

// The command prefix: Ctrl-] and a letter is Alt and that letter, Ctrl-] 1 is
// F1, Ctrl-] twice is Ctrl-] itself; any other key after it is just that key.
// Terminals whose Alt is no Meta key, or that keep F1, reach every command so.
void emit(uint16_t code) {
    if (code == 0) return;  // no key has the code 0
    if (!keys.prefix_pending && code == key_command_prefix) {
        keys.prefix_pending = true;
        return;
    }
    if (keys.prefix_pending) {
        keys.prefix_pending = false;
        uint8_t c = static_cast<uint8_t>(code & 0xFF);
        if (code == key_command_prefix) {
            // itself
        } else if (c == '1' && (code >> 8) != 0) {
            code = function_key(1);
        } else if ((code >> 8) != 0 && c >= 0x20 && c < 0x7F && alt_key(c) != 0) {
            code = alt_key(c);
        }
    }
    queue_key(code);
}

// A character converted to Shift-JIS: one key code per byte.
void emit_sjis(const std::string& sjis) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(sjis.data());
    if (sjis.size() == 2 && sjis_lead_byte(s[0]) && sjis_trail_byte(s[1])) {
        emit(s[0]);
        emit(s[1]);
    } else if (sjis.size() == 1 && s[0] >= 0x20 && s[0] < 0x7F && sjis != "?") {
        emit(char_key(s[0]));
    } else if (sjis.size() == 1 && sjis_kana_byte(s[0])) {
        emit(s[0]);  // half-width katakana
    }
    // Anything else has no Shift-JIS form: dropped.
}

// A character typed in UTF-8. One Shift-JIS lacks, and the yen sign (which
// Shift-JIS would make a backslash), goes to a UTF-8 host as its mark, one
// key code a byte; to any other host it has no form and is dropped. The
// yen sign is 5Ch itself to a Shift-JIS host, and to an EUC-JP one, whose
// 5Ch is the backslash, the full-width yen (A1EFh once converted).
void emit_utf8(const uint8_t* p, size_t n) {
    const uint8_t host = hostcode_selected();
    const bool to_utf8_host = host == host_code_utf8;
    const bool yen = n == 2 && p[0] == 0xC2 && p[1] == 0xA5;
    if (!yen) {
        const std::string sjis = utf8_to_sjis(reinterpret_cast<const char*>(p), n);
        if (sjis != "?" || !to_utf8_host) {
            emit_sjis(sjis);
            return;
        }
    } else if (host == host_code_eucjp) {
        emit(0x81);
        emit(0x8F);
        return;
    } else if (!to_utf8_host) {
        emit(char_key('\\'));
        return;
    }
    size_t used = 0;
    const int32_t cp = unicode_from_utf8(p, n, &used);
    // Overlong forms and surrogates, controls and lone marks.
    if (cp < 0 || unicode_width(static_cast<uint32_t>(cp), 1) <= 0) return;
    uint8_t mark[unicode_mark_len];
    unicode_mark_put(static_cast<uint32_t>(cp), mark);
    for (uint8_t b : mark) emit(b);
}

// ---- decoding ------------------------------------------------------------------
//
// Each step decodes what starts at p (n bytes, n > 0) and sets *used (at
// least 1). It returns false when the bytes end before the sequence does and
// more may follow; with final nothing more will, and the step decides on
// what is there.

struct key_form {
    int form;  // a final byte, or the number of ESC [ n ~
    uint16_t key;
};

// Final bytes of ESC [ and ESC O; the lower-case arrows are rxvt's.
constexpr key_form cursor_forms[] = {
    {'A', key_up},          {'a', key_up},          {'B', key_down},        {'b', key_down},
    {'C', key_right},       {'c', key_right},       {'D', key_left},        {'d', key_left},
    {'H', key_home},        {'F', key_end},         {'P', function_key(1)}, {'Q', function_key(2)},
    {'R', function_key(3)}, {'S', function_key(4)},
};

// The VT form ESC [ n ~.
constexpr key_form tilde_forms[] = {
    {1, key_home},         {2, key_insert},        {3, key_delete},       {4, key_end},
    {5, key_page_up},      {6, key_page_down},     {7, key_home},         {8, key_end},
    {11, function_key(1)}, {12, function_key(2)},  {13, function_key(3)}, {14, function_key(4)},
    {15, function_key(5)}, {17, function_key(6)},  {18, function_key(7)}, {19, function_key(8)},
    {20, function_key(9)}, {21, function_key(10)}, {23, key_f11},         {24, key_f12},
};

template <size_t N>
uint16_t look_up(const key_form (&forms)[N], int form) {
    for (const key_form& f : forms)
        if (f.form == form) return f.key;
    return 0;
}

uint16_t cursor_key(uint8_t f) {
    return look_up(cursor_forms, f);
}

uint16_t tilde_key(int n) {
    return look_up(tilde_forms, n);
}

// ESC [ ...: parameters, intermediates, a final byte. Modifiers (ESC [ 1;5A,
// the second parameter: 1 + Shift 1, Alt 2, Ctrl 4 ...) give the modified
// key's code where it has one (key_with_modifiers), else the plain key;
// replies, mouse and focus reports give nothing.
bool decode_csi(const uint8_t* p, size_t n, bool final, size_t* used) {
    if (n < 3) {
        if (!final) return false;
        *used = n;  // Alt-[: no code
        return true;
    }
    if (p[2] == '[') {  // the Linux console's F1-F5: ESC [ [ A..E
        if (n < 4) {
            if (!final) return false;
            *used = n;
            return true;
        }
        if (p[3] >= 'A' && p[3] <= 'E') emit(function_key(p[3] - 'A' + 1));
        *used = 4;
        return true;
    }
    bool private_form = p[2] >= 0x3C && p[2] <= 0x3F;
    int params[2] = {0, 0};  // the key's number and its modifier
    int field = 0;
    bool sub_field = false;  // after ':' and the like: digits that mean nothing here
    for (size_t i = 2; i < n; ++i) {
        uint8_t c = p[i];
        if (c >= '0' && c <= '9') {
            if (!sub_field && field < 2 && params[field] < 1000)
                params[field] = params[field] * 10 + (c - '0');
        } else if (c == ';') {
            ++field;
            sub_field = false;
        } else if (c >= 0x3A && c <= 0x3F) {
            sub_field = true;
        } else if (c == '$' || (c >= 0x40 && c <= 0x7E)) {  // '$': rxvt's shifted keys
            uint16_t key = 0;
            if (!private_form) {
                if (c == '~' || c == '^' || c == '@' || c == '$')
                    key = tilde_key(params[0]);
                else if (c == 'Z')
                    key = key_back_tab;
                else
                    key = cursor_key(c);
            }
            // rxvt's '$' is Shift, its '^' Ctrl and its '@' Ctrl-Shift.
            uint8_t mods = params[1] >= 2 ? static_cast<uint8_t>((params[1] - 1) & 7) : 0;
            if (c == '$') mods = key_mod_shift;
            if (c == '^') mods = key_mod_ctrl;
            if (c == '@') mods = key_mod_ctrl | key_mod_shift;
            emit(key_with_modifiers(key, mods));
            *used = i + 1;
            return true;
        } else if (c < 0x20 || c > 0x2F) {
            *used = i;  // broken off: the odd byte is decoded by itself
            return true;
        }
        if (i + 1 >= pending_max) {
            *used = i + 1;  // far too long for a key: dropped
            return true;
        }
    }
    if (!final) return false;
    *used = n;
    return true;
}

// The keypad's keys (ESC O p for 0 ...) have the PC's keypad codes: their
// characters, told apart from the top row's for a host that asks for the
// keypad's own sequences. Comma and '=' have no keypad key on the PC.
uint16_t ss3_key(uint8_t f) {
    for (const key_pad_row& r : key_pad_rows)
        if (r.final_byte == static_cast<char>(f)) return r.code;
    if (f == 'X') return char_key('=');
    if (f == 'l') return char_key(',');
    return cursor_key(f);
}

// ESC O x: function keys 1-4 and cursor keys in the terminal's application
// mode, and the keypad.
bool decode_ss3(const uint8_t* p, size_t n, bool final, size_t* used) {
    size_t i = 2;
    while (i < n && i < 8 && ((p[i] >= '0' && p[i] <= '9') || p[i] == ';')) ++i;
    if (i == n) {
        if (!final) return false;
        if (n == 2) emit(alt_key('O'));
        *used = n;
        return true;
    }
    uint8_t f = p[i];
    uint16_t key = ss3_key(f);
    if (i == 2 && key == 0) {  // Alt-O, then another key
        emit(alt_key('O'));
        *used = 2;
        return true;
    }
    emit(key);
    *used = f >= 0x40 && f <= 0x7E ? i + 1 : i;
    return true;
}

bool decode_escape(const uint8_t* p, size_t n, bool final, size_t* used) {
    if (n == 1) {
        if (!final) return false;
        emit(key_esc);
        *used = 1;
        return true;
    }
    uint8_t b = p[1];
    if (b == '[') return decode_csi(p, n, final, used);
    if (b == 'O') return decode_ss3(p, n, final, used);
    if (b == esc) {
        if (n == 2 && !final) return false;
        if (n > 2 && (p[2] == '[' || p[2] == 'O')) {
            // Alt with a cursor or function key: the key itself.
            if (!decode_escape(p + 1, n - 1, final, used)) return false;
            ++*used;
            return true;
        }
        emit(key_esc);  // Esc, then whatever the second ESC begins
        *used = 1;
        return true;
    }
    if (b >= 0x20 && b < 0x7F) {
        emit(alt_key(b));
        *used = 2;
        return true;
    }
    emit(key_esc);  // Esc, then a control key or a character
    *used = 1;
    return true;
}

// Bytes 80h-FFh: characters of the terminal's codeset, or meta keys where the
// codeset has no such characters.
bool decode_high(const uint8_t* p, size_t n, bool final, size_t* used) {
    uint8_t b = p[0];
    *used = 1;
    auto cut_off = [&](size_t need) {
        if (n >= need) return false;
        *used = n;  // with final: dropped
        return true;
    };
    switch (keys.codeset) {
        case tty_codeset_utf8: {
            const size_t need = static_cast<size_t>(unicode_utf8_length(b));
            if (need == 0) return true;  // not the start of a character
            for (size_t k = 1; k < need; ++k) {
                if (k == n) {
                    *used = n;
                    return final;
                }
                if ((p[k] & 0xC0) != 0x80) {
                    *used = k;  // broken off: the odd byte is decoded by itself
                    return true;
                }
            }
            emit_utf8(p, need);
            *used = need;
            return true;
        }
        case tty_codeset_sjis:
            if (sjis_kana_byte(b)) {
                emit(b);
            } else if (sjis_lead_byte(b)) {
                if (cut_off(2)) return final;
                if (sjis_trail_byte(p[1])) {
                    emit(b);
                    emit(p[1]);
                    *used = 2;
                }
            }
            return true;
        case tty_codeset_eucjp: {
            auto euc_byte = [](uint8_t c) { return c >= 0xA1 && c <= 0xFE; };
            if (b == 0x8E) {  // half-width katakana
                if (cut_off(2)) return final;
                if (sjis_kana_byte(p[1])) {  // the same byte as in Shift-JIS
                    emit(p[1]);
                    *used = 2;
                }
            } else if (b == 0x8F) {  // JIS X 0212: no Shift-JIS form
                if (cut_off(3)) return final;
                if (euc_byte(p[1]) && euc_byte(p[2])) *used = 3;
            } else if (euc_byte(b)) {
                if (cut_off(2)) return final;
                uint8_t lead = 0;
                uint8_t trail = 0;
                if (tty_euc_to_sjis(b, p[1], &lead, &trail)) {
                    emit(lead);
                    emit(trail);
                    *used = 2;
                }
            }
            return true;
        }
        default: {
            uint8_t c = b & 0x7F;  // a meta key
            if (c >= 0x20 && c < 0x7F) emit(alt_key(c));
            return true;
        }
    }
}

// Decodes p[0..n) and gives the bytes used; the rest is a cut-off sequence
// waiting for more (nothing is left with final).
size_t decode(const uint8_t* p, size_t n, bool final) {
    size_t i = 0;
    while (i < n) {
        size_t used = 1;
        uint8_t b = p[i];
        bool done = true;
        if (b == esc)
            done = decode_escape(p + i, n - i, final, &used);
        else if (b < 0x20 || b == 0x7F)
            emit(control_key(b));
        else if (b < 0x7F)
            emit(char_key(b));
        else
            done = decode_high(p + i, n - i, final, &used);
        if (!done) break;
        i += std::max<size_t>(used, 1);
    }
    return std::min(i, n);
}

// What waited is decided by itself: nothing more came in time.
void decide_pending() {
    decode(keys.pending, keys.pending_len, true);
    keys.pending_len = 0;
}

void ensure_codeset() {
    if (keys.codeset_known) return;
    keys.codeset = tty_locale_codeset();
    keys.codeset_known = true;
}

}  // namespace

void keys_reset(tty_codeset cs) {
    keys = keys_state{};
    keys.codeset = cs;
    keys.codeset_known = true;
}

void keys_decode(const uint8_t* bytes, size_t len, uint64_t now) {
    ensure_codeset();
    move_waiting();
    if (keys.pending_len > 0 && now >= keys.pending_since + keys_esc_delay_ms) decide_pending();
    size_t offset = 0;
    while (offset < len) {
        uint8_t work[pending_max + slice];
        size_t had = keys.pending_len;
        size_t take = std::min(slice, len - offset);
        memcpy(work, keys.pending, had);
        memcpy(work + had, bytes + offset, take);
        offset += take;
        size_t n = had + take;
        size_t used = decode(work, n, false);
        if (n - used > pending_max) {  // cannot be: every cut-off sequence is shorter
            decode(work + used, n - used, true);
            used = n;
        }
        size_t left = n - used;
        memcpy(keys.pending, work + used, left);
        if (left > 0 && (had == 0 || used > 0)) keys.pending_since = now;
        keys.pending_len = left;
    }
}

void keys_tick(uint64_t now) {
    move_waiting();
    if (keys.pending_len > 0 && now >= keys.pending_since + keys_esc_delay_ms) decide_pending();
}

int tty_input_fd() {
    return tty_released() || keys.input_closed ? -1 : STDIN_FILENO;
}

void tty_read_input() {
    if (tty_released()) return;
    ensure_codeset();
    uint64_t now = host_now_ms();
    move_waiting();
    for (int reads = 0; reads < reads_per_call && !keys.input_closed && tty_input_room(); ++reads) {
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&pfd, 1, 0);
        if (ready == 0 || (ready < 0 && errno != EINTR)) break;
        if (ready < 0) continue;
        uint8_t buf[slice];
        ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got > 0) {
            keys_decode(buf, static_cast<size_t>(got), now);
            if (static_cast<size_t>(got) < sizeof buf) break;
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // End of input, or the terminal went away: nothing will follow.
        keys.input_closed = true;
        decide_pending();
    }
    keys_tick(now);
}

bool tty_input_room() {
    return queue_size - keys.queue_count >= read_room;
}

uint64_t tty_input_deadline() {
    if (keys.pending_len > 0) return keys.pending_since + keys_esc_delay_ms;
    if (keys.queue_count > 0 && kbd_buffer_count() < 16) return 0;  // room for a waiting key
    return UINT64_MAX;
}
