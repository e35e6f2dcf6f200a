// The scripted machine: in-memory lines, a clock that moves only when told
// (or when the program halts with nothing to do), scripted keys, recorded
// console output and child processes, over the shared PC model.
//
// A halt first moves whatever can move (pushed bytes into a line, sent bytes
// out of it, scripted keys into the keyboard buffer); only when nothing can
// does the clock jump to the halt's deadline. So a program that waits on
// the host or the keyboard sees time pass, and one that streams bytes does
// not.
#include "platform/fake/fake.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "platform/common/machine_internal.h"
#include "platform/dos.h"
#include "platform/hostcode.h"
#include "platform/unicode.h"

namespace {

constexpr int port_count = 4;
constexpr uint64_t default_halt_limit_ms = 10 * 60 * 1000;
constexpr uint32_t day_cs = 24u * 60 * 60 * 100;
constexpr uint32_t clock_of(int hour, int minute, int second) {
    return static_cast<uint32_t>((hour * 3600 + minute * 60 + second) * 100);
}

struct fake_line {
    // The open line, null while closed. A line dialled anew is a new one:
    // the machine opens it before it closes the old.
    line* l = nullptr;
    bool present = true;
    bool tx_blocked = false;
    size_t tx_allowance = 0;  // bytes a blocked line still takes (fake_line_tx_take)
    bool hung_up = false;     // later pushes and sent bytes are dropped
    bool gone = false;        // a device that went away (fake_line_lose)
    std::string pending;      // pushed, not yet in l.in_buf
    std::string sent;         // taken out of l.out_buf, not yet taken by the test
    uint8_t modem = line_cts | line_dsr | line_dcd;
    uint32_t bps = 0;
    uint8_t lcr = 0;
    uint8_t mcr = 0;
    bool brk = false;
    bool wired = false;                    // opens as a device with modem-control wiring
    std::vector<fake_mcr_change> mcr_log;  // every MCR the line was given, with its time
};

struct fake_state {
    fake_line lines[port_count];
    uint64_t now_ms = 0;
    uint64_t idle_ms = 0;  // fake time halted since anything last happened
    uint64_t halt_limit_ms = default_halt_limit_ms;
    std::deque<uint16_t> keys;  // scripted, not yet in the keyboard buffer
    std::vector<std::string> trace;
    int bells = 0;
    // The date and time of day as they stood at clock_base_ms.
    dos_date date = {1994, 3, 15};
    uint32_t time_cs = clock_of(13, 45, 30);
    uint64_t clock_base_ms = 0;
    uint16_t dbcs = 0x9F81;
    int locale_code = host_code_utf8;
    std::string program_path = "TSUBAME.EXE";  // in the current directory
    std::string console[3];
    std::vector<std::string> execs;
    int exec_status = 0;
    critical_handler_fn critical_handler = nullptr;
    uint64_t idle_wake_ms = 0;
    void (*idle_wake)() = nullptr;
    int idle_sleeps = 0;
    int window_cols = 80;  // the user's window (fake_window_size)
    int window_rows = 25;
};

fake_state fake;

fake_line* rec(int port) {
    return port >= 0 && port < port_count ? &fake.lines[port] : nullptr;
}

// ---- lines ----------------------------------------------------------------

// Moves pushed bytes into the line as it has room and collects what the
// UART sent. True when a byte moved.
bool pump_line(fake_line& f) {
    line* l = f.l;
    bool moved = false;
    size_t n = std::min(line_in_room(l), f.pending.size());
    if (n > 0) {
        line_in_put(l, reinterpret_cast<const uint8_t*>(f.pending.data()), n);
        f.pending.erase(0, n);
        moved = true;
    }
    bool dropping = f.hung_up || f.gone;
    if ((!f.tx_blocked || dropping) && l->out_len > 0) {
        if (!dropping) f.sent.append(reinterpret_cast<const char*>(l->out_buf), l->out_len);
        line_out_consumed(l, l->out_len);
        moved = true;
    } else if (f.tx_allowance > 0 && l->out_len > 0) {
        size_t taken = std::min(f.tx_allowance, l->out_len);
        f.sent.append(reinterpret_cast<const char*>(l->out_buf), taken);
        line_out_consumed(l, taken);
        f.tx_allowance -= taken;
        moved = true;
    }
    l->modem_in = f.modem;
    return moved;
}

fake_line& owner(line* l) {
    return *static_cast<fake_line*>(l->impl);
}

void op_pump(line* l) {
    pump_line(owner(l));
}
void op_set_params(line* l, uint32_t bps, uint8_t lcr) {
    owner(l).bps = bps;
    owner(l).lcr = lcr;
}
void op_set_mcr(line* l, uint8_t mcr) {
    owner(l).mcr = mcr;
    owner(l).mcr_log.push_back({fake.now_ms, mcr});
}
void op_set_break(line* l, bool on) {
    owner(l).brk = on;
}
// What the modem buffer still holds goes with the line; the host's unsent
// bytes (pending) stay for the next open.
void op_close(line* l) {
    fake_line& f = owner(l);
    if (f.l == l) {
        pump_line(f);
        f.l = nullptr;
    }
    delete l;
}

constexpr line_ops fake_line_ops = {op_pump, op_set_params, op_set_mcr, op_set_break, op_close};

void move_keys(bool* moved) {
    while (!fake.keys.empty() && kbd_buffer_put(fake.keys.front())) {
        fake.keys.pop_front();
        *moved = true;
    }
}

// Everything that can move now; true when anything did.
bool poll_all() {
    bool moved = false;
    for (fake_line& f : fake.lines) {
        if (f.l != nullptr && pump_line(f)) moved = true;
    }
    move_keys(&moved);
    while (video_take_bell()) ++fake.bells;
    if (moved) fake.idle_ms = 0;
    return moved;
}

void record_port_out(uint16_t port, uint8_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "out %03X %02X", port, value);
    fake.trace.emplace_back(text);
}

// A test acted: the next delivery pass polls and the idle count restarts.
void world_changed() {
    fake.idle_ms = 0;
    machine_poll_soon();
}

void deliver_now() {
    world_changed();
    machine_deliver();
}

// ---- clock ----------------------------------------------------------------

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

struct clock_now {
    dos_date date;
    uint32_t time_cs;
};

dos_date days_later(dos_date date, uint64_t days) {
    for (; days > 0; --days) {
        if (++date.day > days_in_month(date.year, date.month)) {
            date.day = 1;
            if (++date.month > 12) {
                date.month = 1;
                ++date.year;
            }
        }
    }
    return date;
}

clock_now clock_read() {
    uint64_t total = fake.time_cs + (fake.now_ms - fake.clock_base_ms) / 10;
    return {days_later(fake.date, total / day_cs), static_cast<uint32_t>(total % day_cs)};
}

void clock_set(dos_date date, uint32_t time_cs) {
    fake.date = date;
    fake.time_cs = time_cs;
    fake.clock_base_ms = fake.now_ms;
}

}  // namespace

// ---- the environment's side of machine.h --------------------------------

// The name the program gave the line, else the fake's own.
std::string host_line_name(int port) {
    const char* named = machine_port_line(port);
    return named ? std::string(named) : "fake:COM" + std::to_string(port + 1);
}

line* host_open_line(int port, std::string* reason) {
    fake_line* f = rec(port);
    if (f == nullptr || !f->present || f->gone) {
        // Named as the program named the line, as the real machine's reasons are.
        if (reason != nullptr) *reason = host_line_name(port) + ": no such line";
        return nullptr;
    }
    // A host that hung up answers a new call.
    if (f->hung_up) {
        f->hung_up = false;
        f->modem = line_cts | line_dsr | line_dcd;
    }
    line* l = new line{};
    l->ops = &fake_line_ops;
    l->impl = f;
    l->name = "fake:COM" + std::to_string(port + 1);
    l->wait_fd = -1;
    l->modem_wired = f->wired;
    f->l = l;
    pump_line(*f);
    return l;
}

uint64_t host_now_ms() {
    return fake.now_ms;
}

void host_poll() {
    poll_all();
}

void host_wait(uint64_t deadline_ms) {
    if (poll_all() || deadline_ms <= fake.now_ms) return;
    if (deadline_ms == UINT64_MAX) {
        ++fake.idle_sleeps;
        void (*wake)() = std::exchange(fake.idle_wake, nullptr);
        if (wake == nullptr) {
            std::fprintf(stderr,
                         "fake machine: the program idled with nothing to wake it (a halt "
                         "without a deadline and no fake_idle_wake)\n");
            std::abort();
        }
        fake.now_ms += fake.idle_wake_ms;
        wake();
        return;
    }
    fake.idle_ms += deadline_ms - fake.now_ms;
    if (fake.idle_ms > fake.halt_limit_ms) {
        std::fprintf(stderr,
                     "fake machine: the program halted for %llu ms of fake time with nothing "
                     "to deliver (waiting for a key or host byte that nobody scripted?)\n",
                     static_cast<unsigned long long>(fake.idle_ms));
        std::abort();
    }
    fake.now_ms = deadline_ms;
}

void host_window_size(int* cols, int* rows) {
    *cols = fake.window_cols;
    *rows = fake.window_rows;
}

void host_shutdown() {}

// fake_reset has switched the machine on already; nothing a test set up is undone.
void pc_power_on() {}

// ---- fake.h -----------------------------------------------------------------

void fake_reset(int cols, int rows) {
    fake.now_ms = 0;
    machine_reset(cols, rows);                   // closes the open lines through op_close
    for (fake_line& f : fake.lines) delete f.l;  // one a test opened itself
    fake = fake_state{};
    fake.window_cols = cols;
    fake.window_rows = rows;
    machine_set_port_out_hook(record_port_out);
    fake_helper_reset();
}

void fake_window_size(int cols, int rows) {
    fake.window_cols = cols;
    fake.window_rows = rows;
}

void fake_line_present(int port, bool present) {
    if (fake_line* f = rec(port)) f->present = present;
}

void fake_line_push(int port, const std::string& bytes) {
    fake_line* f = rec(port);
    if (f == nullptr || f->hung_up || f->gone) return;
    f->pending += bytes;
    world_changed();
    if (f->l) pump_line(*f);
}

size_t fake_line_pending(int port) {
    fake_line* f = rec(port);
    if (f == nullptr) return 0;
    return f->pending.size() + (f->l ? f->l->in_count : 0);
}

std::string fake_line_take_sent(int port) {
    fake_line* f = rec(port);
    if (f == nullptr) return {};
    if (f->l) pump_line(*f);
    return std::exchange(f->sent, {});
}

void fake_line_modem(int port, uint8_t msr_bits) {
    fake_line* f = rec(port);
    if (f == nullptr) return;
    f->modem = msr_bits & 0xF0;
    if (f->l) f->l->modem_in = f->modem;
    world_changed();
}

namespace {

// The far end goes: a hung-up line for the program, counted as a loss.
void lose_line(int port, bool seeks) {
    fake_line* f = rec(port);
    f->tx_blocked = false;
    fake_line_modem(port, line_cts);
    if (f->l) {
        f->l->lost = true;
        f->l->seeks = seeks;
        ++f->l->losses;
    }
    world_changed();
}

}  // namespace

void fake_line_hang_up(int port) {
    fake_line* f = rec(port);
    if (f == nullptr || f->hung_up) return;
    f->hung_up = true;
    lose_line(port, false);
}

void fake_line_lose(int port) {
    fake_line* f = rec(port);
    if (f == nullptr || f->gone) return;
    f->gone = true;
    lose_line(port, true);
}

void fake_line_back(int port) {
    fake_line* f = rec(port);
    if (f == nullptr || !f->gone) return;
    f->gone = false;
    fake_line_modem(port, line_cts | line_dsr | line_dcd);
    if (f->l) f->l->lost = false;
    world_changed();
}

void fake_line_tx_blocked(int port, bool blocked) {
    fake_line* f = rec(port);
    if (f == nullptr) return;
    f->tx_blocked = blocked;
    world_changed();
    if (f->l) pump_line(*f);
}

void fake_line_tx_take(int port, size_t n) {
    fake_line* f = rec(port);
    if (f == nullptr) return;
    f->tx_allowance += n;
    world_changed();
    if (f->l) pump_line(*f);
}

uint32_t fake_line_bps(int port) {
    return rec(port) ? rec(port)->bps : 0;
}
uint8_t fake_line_lcr(int port) {
    return rec(port) ? rec(port)->lcr : 0;
}
uint8_t fake_line_mcr(int port) {
    return rec(port) ? rec(port)->mcr : 0;
}
std::vector<fake_mcr_change> fake_line_take_mcr_changes(int port) {
    std::vector<fake_mcr_change> changes;
    if (rec(port)) changes.swap(rec(port)->mcr_log);
    return changes;
}
void fake_line_wired(int port, bool wired) {
    if (fake_line* f = rec(port)) {
        f->wired = wired;
        if (f->l) f->l->modem_wired = wired;
    }
}
bool fake_line_break(int port) {
    return rec(port) ? rec(port)->brk : false;
}
bool fake_line_open(int port) {
    return rec(port) ? rec(port)->l != nullptr : false;
}

std::vector<std::string> fake_take_trace() {
    return std::exchange(fake.trace, {});
}

void fake_ticks(int n) {
    if (n > 0) fake_advance_ms(static_cast<uint64_t>(n) * pc_tick_ms);
}

void fake_advance_ms(uint64_t ms) {
    uint64_t target = fake.now_ms + ms;
    for (;;) {
        uint64_t due = machine_next_tick_ms();
        if (due > target) break;
        if (due > fake.now_ms) fake.now_ms = due;
        deliver_now();
        if (machine_next_tick_ms() == due) break;  // interrupts off: the ticks pile up
    }
    if (target > fake.now_ms) fake.now_ms = target;
    deliver_now();
}

uint64_t fake_now_ms() {
    return fake.now_ms;
}

void fake_deliver() {
    deliver_now();
}

void fake_set_time(uint8_t hour, uint8_t minute, uint8_t second) {
    clock_set(clock_read().date, clock_of(hour, minute, second));
}

void fake_set_date(uint16_t year, uint8_t month, uint8_t day) {
    clock_set({year, month, day}, clock_read().time_cs);
}

void fake_halt_limit_ms(uint64_t ms) {
    fake.halt_limit_ms = ms;
}

void fake_key(uint16_t code) {
    if (code != 0) fake.keys.push_back(code);  // 0 is no key
    world_changed();
    bool moved = false;
    move_keys(&moved);
}

void fake_keys(const std::string& ascii) {
    for (char c : ascii) fake_key(pc_key_of_ascii(static_cast<uint8_t>(c)));
}

void fake_idle_wake(uint64_t ms, void (*wake)()) {
    fake.idle_wake_ms = ms;
    fake.idle_wake = wake;
}

int fake_idle_sleeps() {
    return fake.idle_sleeps;
}

size_t fake_keys_pending() {
    return fake.keys.size() + static_cast<size_t>(kbd_buffer_count());
}

std::string fake_screen_row(int row) {
    if (row < 0 || row >= video_rows()) return {};
    const screen_cell* cells = video_cells() + row * video_cols();
    std::string text(static_cast<size_t>(video_cols()), ' ');
    for (int col = 0; col < video_cols(); ++col) text[col] = static_cast<char>(cells[col].ch);
    return text;
}

std::string fake_screen_text(int row) {
    if (row < 0 || row >= video_rows()) return {};
    const int cols = video_cols();
    const screen_cell* cells = video_cells() + row * cols;
    const uint32_t* codes = video_codes() + row * cols;
    std::string text;
    std::string sjis;
    for (int col = 0; col < cols; ++col) {
        if (codes[col] == 0) {
            sjis.push_back(static_cast<char>(cells[col].ch));
            continue;
        }
        text += sjis_to_utf8(sjis.data(), sjis.size());
        sjis.clear();
        uint8_t utf8[4];
        text.append(reinterpret_cast<const char*>(utf8),
                    static_cast<size_t>(unicode_to_utf8(codes[col], utf8)));
        if (col + 1 < cols && codes[col + 1] == codes[col] && cells[col].ch == 0x81) ++col;
    }
    text += sjis_to_utf8(sjis.data(), sjis.size());
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

uint32_t fake_screen_code(int col, int row) {
    if (col < 0 || col >= video_cols() || row < 0 || row >= video_rows()) return 0;
    return video_codes()[row * video_cols() + col];
}

screen_cell fake_screen_cell(int col, int row) {
    if (col < 0 || col >= video_cols() || row < 0 || row >= video_rows()) return {0, 0};
    return video_cells()[row * video_cols() + col];
}

screen_pos fake_cursor() {
    return video_cursor();
}

bool fake_cursor_shown() {
    return video_cursor_shown();
}

int fake_bells() {
    while (video_take_bell()) ++fake.bells;
    return fake.bells;
}

void fake_set_dbcs(uint16_t first_word) {
    fake.dbcs = first_word;
}

void fake_set_program_path(const std::string& dos_path) {
    fake.program_path = dos_path;
}

std::string fake_take_console(int stream) {
    if (stream != 1 && stream != 2) return {};
    return std::exchange(fake.console[stream], {});
}

std::vector<std::string> fake_take_execs() {
    return std::exchange(fake.execs, {});
}

void fake_exec_status(int status) {
    fake.exec_status = status;
}

// ---- DOS system services ----------------------------------------------------

dos_time_of_day dos_get_time() {
    uint32_t cs = clock_read().time_cs;
    return {static_cast<uint8_t>(cs / 360000), static_cast<uint8_t>(cs / 6000 % 60),
            static_cast<uint8_t>(cs / 100 % 60), static_cast<uint8_t>(cs % 100)};
}

dos_date dos_get_date() {
    return clock_read().date;
}

void fake_set_locale_code(int code) {
    fake.locale_code = code;
}

int hostcode_of_locale() {
    return fake.locale_code;
}

dos_clock_ms dos_get_clock_ms() {
    constexpr uint64_t day_ms = uint64_t{day_cs} * 10;
    uint64_t total = uint64_t{fake.time_cs} * 10 + (fake.now_ms - fake.clock_base_ms);
    return {days_later(fake.date, total / day_ms), static_cast<uint32_t>(total % day_ms)};
}

uint16_t dos_dbcs_first_word() {
    return fake.dbcs;
}

const char* dos_program_path() {
    return fake.program_path.c_str();
}

char dos_switch_char() {
    return '-';
}

const char* dos_getenv(const char* name) {
    return std::getenv(name);
}

// The child takes no time; argv[0] (the interpreter's own name) is not recorded.
int dos_exec(const char* program, const char* const* argv) {
    std::string run = program;
    if (argv != nullptr && argv[0] != nullptr) {
        for (const char* const* a = argv + 1; *a != nullptr; ++a) run += std::string(" ") + *a;
    }
    fake.execs.push_back(run);
    machine_deliver();
    return fake.exec_status;
}

void dos_set_critical_handler(critical_handler_fn handler) {
    fake.critical_handler = handler;
}

void dos_critical_error(int code) {
    if (fake.critical_handler != nullptr) fake.critical_handler(code);
}

void dos_exit(int status) {
    throw fake_exit{status};
}

void con_write(int stream, const char* text, int len) {
    if ((stream != 1 && stream != 2) || text == nullptr || len <= 0) return;
    fake.console[stream] += console_text(text, static_cast<size_t>(len));
}

void con_clear(int stream) {
    if (stream == 1 || stream == 2) fake.console[stream] += "\x1b[2J";
}

void con_puts(int stream, const char* text) {
    if (text != nullptr) con_write(stream, text, static_cast<int>(std::strlen(text)));
}
