// The PC model: I/O port dispatch, the 8259, the vectors, the interrupt
// flag, the tick, serial interrupt delivery and the BIOS data area.
//
// Delivery happens only at the entry points (cpu_halt, cpu_enable, port_in
// on a UART register, the keyboard BIOS, and whatever an environment runs
// machine_deliver from). A hardware interrupt runs its handler with the
// interrupt flag clear and restores the flag afterwards, as INT and IRET do.
// Priorities follow the 8259: the timer (IRQ0) is above the serial IRQs, so
// a tick may run inside a serial handler that enabled interrupts, never the
// reverse; a tick never runs inside a tick, and a serial handler never runs
// inside a serial handler.
//
// The 8259 mask starts at B8h, a PC's usual state after boot: the timer,
// keyboard, cascade and floppy unmasked, the serial IRQs 3 and 4 masked until
// a program unmasks them. The tick is not gated by the mask. Port 20h reads
// back the in-service bits.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/common/machine_internal.h"

namespace {

constexpr int port_count = 4;
constexpr uint16_t uart_bases[port_count] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr uint16_t uart_span = 8;
constexpr int uart_lsr = 5;

constexpr uint8_t pic_specific_eoi = 0x60;  // + IRQ number
constexpr uint8_t pic_boot_mask = 0xB8;
constexpr uint8_t irq_timer_bit = 0x01;

constexpr int serial_irqs[] = {3, 4};  // in priority order

constexpr char terminal_type_default[] = "DUMB";
constexpr size_t terminal_type_max = 40;  // telnet's subnegotiation has room for this
constexpr int terminal_default_cols = 80;
constexpr int terminal_side_max = 255;  // as large as the screen can be
constexpr int video_side_max = 255;     // screen positions are bytes

// Busy paths run a delivery pass every few dozen instructions. Where the
// exact clock is dear, a pass glances at the cheap one every
// passes_per_glance passes and reads the exact one when that has moved, or
// after passes_per_read passes: a busy path's clock is a few passes old, and
// older than the cheap clock's step only when passes are that far apart.
constexpr int passes_per_glance = 4;
constexpr int passes_per_read = 64;

struct line_news {
    bool lost_told;        // the program was told of a loss and not yet of a return
    uint32_t losses_told;  // the line's losses as last told
};

struct machine_state {
    isr_fn vectors[256] = {};
    bool interrupts_on = true;
    uint8_t pic_mask = pic_boot_mask;
    uint8_t in_service = 0;       // 8259 in-service bits
    bool serial_running = false;  // a serial handler is on the stack
    int handler_depth = 0;        // interrupt handlers on the stack
    uint64_t next_tick_ms = pc_tick_ms;
    uint64_t last_poll_ms = 0;
    bool poll_due = true;
    // Something may have made a chip request its IRQ, or made a request
    // deliverable, since the chips were last asked (machine_serial_news).
    bool serial_news = true;
    uint64_t uart_reads = 0;   // port_in and port_in_string calls at a UART
    uint64_t clock_ms = 0;     // host_now_ms as a delivery pass last read it
    uint64_t cheap_clock = 0;  // the cheap clock at that read
    int passes_on_clock = 0;   // passes since
    int cols = 80;
    int rows = 25;
    line* lines[port_count] = {};
    // Lines the program released and may open again: no chip, not pumped.
    line* parked[port_count] = {};
    std::string failures[port_count];
    std::string named[port_count];       // the line the program named for each port
    std::string line_names[port_count];  // what bios_com_line_name last gave
    // What bios_com_line_event told of each port's line.
    line_news news[port_count];
    // A port whose ended line could not be dialled anew: its next opening
    // takes that line up as it is, so that the program falls back on it.
    bool redial_failed[port_count] = {};
    // The terminal the lines describe (bios_com_set_terminal); 0 for a side
    // not given, which follows the screen.
    std::string terminal_type = terminal_type_default;
    int terminal_cols = 0;
    int terminal_rows = 0;
    uint8_t terminal_erase = 0x7F;  // bios_com_set_erase
};

machine_state machine;

// Set by the environment (machine_set_port_out_hook, machine_set_cheap_clock);
// machine_reset keeps them.
machine_port_out_fn port_out_hook = nullptr;
machine_cheap_clock_fn cheap_clock_source = nullptr;

// The COM port whose UART answers at io, with the register in *reg; -1 if none.
int uart_at(uint16_t io, int* reg) {
    static_assert((uart_span & (uart_span - 1)) == 0, "the bases are multiples of the span");
    uint16_t base = static_cast<uint16_t>(io & ~(uart_span - 1));
    for (int port = 0; port < port_count; ++port) {
        if (base == uart_bases[port]) {
            *reg = io - base;
            return port;
        }
    }
    return -1;
}

// Runs a hardware interrupt's handler as the CPU would: flag clear inside,
// restored by the return.
void run_handler(isr_fn handler) {
    bool flag = machine.interrupts_on;
    machine.interrupts_on = false;
    ++machine.handler_depth;
    handler();
    --machine.handler_depth;
    machine.interrupts_on = flag;
}

// Every tick that is due, one handler run each, oldest first. A loop, not
// recursion: a tick handler that reaches an entry point finds IRQ0 in
// service and delivers no tick.
bool deliver_ticks(uint64_t now) {
    bool any = false;
    while (machine.interrupts_on && !(machine.in_service & irq_timer_bit) &&
           now >= machine.next_tick_ms) {
        machine.next_tick_ms += pc_tick_ms;
        any = true;
        isr_fn handler = machine.vectors[pc_vector_user_tick];
        if (handler == nullptr) continue;
        machine.in_service |= irq_timer_bit;
        run_handler(handler);
        machine.in_service &= ~irq_timer_bit;
    }
    return any;
}

// Whether a chip requests the IRQ; each chip that does sees its request taken.
bool take_irq_requests(int irq) {
    bool any = false;
    for (int port = 0; port < port_count; ++port) {
        // A port without a line has no chip to ask.
        if (machine.lines[port] != nullptr && pc_com_irq(port) == irq && uart_irq_request(port)) {
            uart_irq_taken(port);
            any = true;
        }
    }
    return any;
}

// Each serial IRQ at most once per pass: a handler that leaves its chip
// requesting cannot hold the machine in a loop.
bool deliver_serial() {
    bool any = false;
    // A full look at the chips: until new news none of them can ask. A
    // handler run below brings its own news (its register reads, its EOI).
    if (machine.interrupts_on && !machine.serial_running) machine.serial_news = false;
    for (int irq : serial_irqs) {
        uint8_t bit = static_cast<uint8_t>(1 << irq);
        uint8_t same_or_higher = static_cast<uint8_t>((bit << 1) - 1);
        if (!machine.interrupts_on || machine.serial_running) break;
        if ((machine.pic_mask & bit) || (machine.in_service & same_or_higher)) continue;
        isr_fn handler = machine.vectors[pc_vector_irq0 + irq];
        if (handler == nullptr || !take_irq_requests(irq)) continue;
        machine.in_service |= bit;  // until the program's end of interrupt
        machine.serial_running = true;
        run_handler(handler);
        machine.serial_running = false;
        any = true;
    }
    return any;
}

void end_of_interrupt(uint8_t command) {
    if (command == pc_pic_eoi) {
        machine.in_service &= static_cast<uint8_t>(machine.in_service - 1);  // highest priority
    } else if ((command & 0xF8) == pic_specific_eoi) {
        machine.in_service &= static_cast<uint8_t>(~(1 << (command & 7)));
    }
    machine.serial_news = true;  // a request held back by the one in service may go now
}

// How long a halt sleeps: to the next tick; a tick already overdue (held by
// a clear flag or a running tick) would wake it at once, so then one tick on.
uint64_t halt_deadline() {
    uint64_t now = host_now_ms();
    return machine.next_tick_ms > now ? machine.next_tick_ms : now + pc_tick_ms;
}

// Whether a released line is taken up again when its port is opened anew.
// A line that is there is: the far end must not see a reopening of the same
// port (a command killed, a connection dropped). So is a lost one that looks
// for its far end itself (a device). One whose peer has ended is dialled
// afresh, unless that has just failed: then the program falls back on it.
bool parked_line_kept(int port, const line* l) {
    return !l->lost || l->seeks || machine.redial_failed[port];
}

void close_parked(int port) {
    line* l = machine.parked[port];
    machine.parked[port] = nullptr;
    if (l != nullptr) l->ops->close(l);
}

// The program names the line: a parked line of another name goes.
void set_port_line(int port, const char* name) {
    machine.named[port] = name ? name : "";
    if (machine.parked[port] != nullptr && machine.parked[port]->name != machine.named[port])
        close_parked(port);
}

uint16_t com_base_word(int port) {
    if (machine.lines[port] == nullptr) {
        line* l = machine.parked[port];
        machine.parked[port] = nullptr;
        bool redial = l != nullptr && !parked_line_kept(port, l);
        machine.redial_failed[port] = false;
        if (l == nullptr || redial) {
            std::string reason;
            line* fresh = host_open_line(port, &reason);
            if (fresh == nullptr) {
                machine.failures[port] = reason;
                machine.parked[port] = l;  // the ended line, if any, to fall back on
                machine.redial_failed[port] = redial;
                return 0;
            }
            if (redial) {
                // The new line answers the loss the program was told of.
                l->ops->close(l);
                machine.news[port].losses_told = 0;
            } else {
                machine.news[port] = line_news{};
            }
            l = fresh;
        }
        machine.failures[port].clear();
        machine.lines[port] = l;
        uart_attach(port, l);
        // The program has moved to this port: the others it left go now.
        // Not before, so that a port that fails leaves the old line to
        // fall back on.
        for (int other = 0; other < port_count; ++other) close_parked(other);
    }
    return uart_bases[port];
}

// Out of line, as is deliver_due: the quick path of a pass stays small.
[[gnu::noinline]] uint64_t read_pass_clock() {
    machine.cheap_clock = cheap_clock_source();
    machine.passes_on_clock = 0;
    machine.clock_ms = host_now_ms();
    return machine.clock_ms;
}

// The clock of a delivery pass; exact after a wait.
uint64_t pass_clock() {
    if (cheap_clock_source == nullptr) return host_now_ms();
    if (!machine.poll_due && ++machine.passes_on_clock < passes_per_read) {
        if (machine.passes_on_clock % passes_per_glance != 0) return machine.clock_ms;
        if (cheap_clock_source() == machine.cheap_clock) return machine.clock_ms;
    }
    return read_pass_clock();
}

// A delivery pass that may have something to do.
[[gnu::noinline]] bool deliver_due(uint64_t now) {
    if (machine.poll_due || now != machine.last_poll_ms) {
        machine.poll_due = false;
        machine.last_poll_ms = now;
        host_poll();
        machine.serial_news = true;  // the lines may have brought bytes, room or modem changes
    }
    bool ticks = deliver_ticks(now);
    bool serial = machine.serial_news && deliver_serial();
    return ticks || serial;
}

}  // namespace

void machine_set_port_out_hook(machine_port_out_fn fn) {
    port_out_hook = fn;
}

void machine_set_cheap_clock(machine_cheap_clock_fn fn) {
    cheap_clock_source = fn;
}

uint64_t machine_next_tick_ms() {
    return machine.next_tick_ms;
}

void machine_poll_soon() {
    machine.poll_due = true;
}

uint64_t machine_uart_reads() {
    return machine.uart_reads;
}

void machine_serial_news() {
    machine.serial_news = true;
}

// ---- ports and interrupts -------------------------------------------------

uint8_t port_in(uint16_t io) {
    int reg = 0;
    int port = uart_at(io, &reg);
    if (port < 0) {
        if (io == pc_pic_command) return machine.in_service;
        if (io == pc_pic_mask) return machine.pic_mask;
        return 0xFF;
    }
    ++machine.uart_reads;
    machine_deliver();
    // A program polling for the transmitter sleeps until it may be ready
    // (or the next tick, which its time-out counts) instead of spinning.
    if (reg == uart_lsr && machine.handler_depth == 0 && !uart_thr_ready(port)) {
        host_wait(halt_deadline());
        machine.poll_due = true;
        machine_deliver();
    }
    return uart_read(port, reg);
}

void port_out(uint16_t io, uint8_t value) {
    if (port_out_hook != nullptr) port_out_hook(io, value);
    int reg = 0;
    int port = uart_at(io, &reg);
    if (port >= 0) {
        uart_write(port, reg, value);
    } else if (io == pc_pic_command) {
        end_of_interrupt(value);
    } else if (io == pc_pic_mask) {
        machine.pic_mask = value;
        machine.serial_news = true;
    }
}

int port_in_string(uint16_t io, uint8_t* buf, int n) {
    int reg = 0;
    int port = uart_at(io, &reg);
    if (port < 0 || reg != 0 || n <= 0) return 0;
    ++machine.uart_reads;
    machine_deliver();
    return static_cast<int>(uart_read_run(port, buf, static_cast<size_t>(n)));
}

int port_out_string(uint16_t io, const uint8_t* buf, int n) {
    int reg = 0;
    int port = uart_at(io, &reg);
    if (port < 0 || reg != 0 || n <= 0) return 0;
    // The trace sees each byte that goes, as it would see byte writes.
    int taken = static_cast<int>(uart_write_run(port, buf, static_cast<size_t>(n)));
    if (port_out_hook != nullptr)
        for (int i = 0; i < taken; ++i) port_out_hook(io, buf[i]);
    return taken;
}

isr_fn get_vector(uint8_t vector) {
    return machine.vectors[vector];
}

void set_vector(uint8_t vector, isr_fn handler) {
    machine.vectors[vector] = handler;
    machine.serial_news = true;
}

void cpu_disable() {
    machine.interrupts_on = false;
}

void cpu_enable() {
    machine.interrupts_on = true;
    machine_deliver();
}

void cpu_halt() {
    // A key the program has looked at and left (its queue is full) waits for
    // it: the halt sleeps to the next interrupt all the same, so a loop that
    // waits for the line with such a key in the buffer does not spin.
    if (machine_deliver() || kbd_buffer_unseen()) return;
    host_wait(halt_deadline());
    machine.poll_due = true;
    machine_deliver();
}

uint64_t pc_clock_ms() {
    return host_now_ms();
}

void cpu_halt_until(uint64_t deadline_ms) {
    if (machine_deliver() || kbd_buffer_unseen()) return;
    uint64_t tick = halt_deadline();
    host_wait(deadline_ms < tick ? deadline_ms : tick);
    machine.poll_due = true;
    machine_deliver();
}

void cpu_idle() {
    // Inside a handler or with the flag clear the due ticks could not run at
    // the wake: that halt keeps its tick.
    if (!machine.interrupts_on || machine.handler_depth > 0) {
        cpu_halt();
        return;
    }
    // Unlike a halt's, this sleep has no end of its own: any key waiting,
    // looked at or not, keeps it from starting.
    if (machine_deliver() || kbd_buffer_count() > 0) return;
    host_wait(UINT64_MAX);
    machine.poll_due = true;
    machine_deliver();  // the ticks that fell due meanwhile, in a batch
}

void io_pause() {}

bool machine_deliver() {
    uint64_t now = pass_clock();
    // Most passes of a busy path find nothing due: no poll, no tick, and no
    // news that a chip may ask. They end here, cheaply.
    if (!machine.poll_due && now == machine.last_poll_ms && now < machine.next_tick_ms &&
        (!machine.serial_news || !machine.interrupts_on || machine.serial_running))
        return false;
    return deliver_due(now);
}

// ---- BIOS data area --------------------------------------------------------

uint8_t bios_data_byte(uint16_t offset) {
    if (offset < bda_com_base + 2 * port_count) {
        uint16_t base = com_base_word(offset / 2);
        return static_cast<uint8_t>((offset & 1) ? base >> 8 : base);
    }
    switch (offset) {
        case bda_screen_cols:
            return static_cast<uint8_t>(machine.cols);
        case bda_screen_cols + 1:
            return static_cast<uint8_t>(machine.cols >> 8);
        case bda_last_row:
            return static_cast<uint8_t>(machine.rows - 1);
    }
    return 0;
}

uint16_t bios_data_word(uint16_t offset) {
    if (offset < bda_com_base + 2 * port_count && offset % 2 == 0) {
        return com_base_word(offset / 2);
    }
    return static_cast<uint16_t>(bios_data_byte(offset) | bios_data_byte(offset + 1) << 8);
}

void bios_com_set_line(int port, const char* name) {
    if (port >= 0 && port < port_count) set_port_line(port, name);
}

void bios_com_set_terminal(const char* type, int cols, int rows) {
    // The name goes to peers as it stands: only printable ASCII, no spaces,
    // and short enough for any of them.
    std::string name;
    for (const char* p = type; p != nullptr && *p != '\0' && name.size() < terminal_type_max; ++p)
        if (*p > ' ' && *p < 0x7F) name += *p;
    machine.terminal_type = name.empty() ? terminal_type_default : name;
    machine.terminal_cols = cols > 0 ? std::min(cols, terminal_side_max) : 0;
    machine.terminal_rows = rows > 0 ? std::min(rows, terminal_side_max) : 0;
}

void bios_window_size(int* cols, int* rows) {
    int c = 0;
    int r = 0;
    host_window_size(&c, &r);
    *cols = std::clamp(c, 1, video_side_max);
    *rows = std::clamp(r, 1, video_side_max);
}

void bios_set_video_size(int cols, int rows) {
    machine.cols = std::clamp(cols, 1, video_side_max);
    machine.rows = std::clamp(rows, 1, video_side_max);
    video_resize(machine.cols, machine.rows);
}

void bios_com_set_erase(uint8_t erase) {
    machine.terminal_erase = erase;
}

uint8_t machine_terminal_erase() {
    return machine.terminal_erase;
}

const char* machine_terminal_type() {
    return machine.terminal_type.c_str();
}

void machine_terminal_size(int* cols, int* rows) {
    *cols = machine.terminal_cols > 0 ? machine.terminal_cols : terminal_default_cols;
    *rows = machine.terminal_rows > 0 ? machine.terminal_rows : std::max(video_rows() - 1, 1);
}

const char* machine_port_line(int port) {
    if (port < 0 || port >= port_count || machine.named[port].empty()) return nullptr;
    return machine.named[port].c_str();
}

const char* bios_com_line_name(int port) {
    if (port < 0 || port >= port_count) return "";
    machine.line_names[port] = host_line_name(port);
    return machine.line_names[port].c_str();
}

const char* bios_com_failure(int port) {
    if (port < 0 || port >= port_count) return "";
    return machine.failures[port].c_str();
}

bool bios_com_modem_wired(int port) {
    if (port < 0 || port >= port_count || machine.lines[port] == nullptr) return false;
    return machine.lines[port]->modem_wired;
}

int bios_com_line_event(int port) {
    if (port < 0 || port >= port_count || machine.lines[port] == nullptr) return bios_line_steady;
    const line* l = machine.lines[port];
    line_news& news = machine.news[port];
    if (!news.lost_told) {
        if (!l->lost && l->losses == news.losses_told) return bios_line_steady;
        if (l->lost && l->in_count > 0) return bios_line_steady;  // its last bytes first
        news.lost_told = true;
        news.losses_told = l->losses;
        return l->seeks ? bios_line_lost : bios_line_ended;
    }
    // Back, or back and lost again since: its return is told first.
    if (l->lost && l->losses == news.losses_told) return bios_line_steady;
    news.lost_told = false;
    return bios_line_back;
}

void bios_com_release(int port) {
    if (port < 0 || port >= port_count || machine.lines[port] == nullptr) return;
    line* l = machine.lines[port];
    machine.lines[port] = nullptr;
    uart_attach(port, nullptr);
    close_parked(port);
    machine.parked[port] = l;
}

// ---- model state -----------------------------------------------------------

line* machine_line(int port) {
    if (port < 0 || port >= port_count) return nullptr;
    return machine.lines[port];
}

void machine_close_released_lines() {
    for (int port = 0; port < port_count; ++port) close_parked(port);
}

void machine_reset(int cols, int rows) {
    for (int port = 0; port < port_count; ++port) {
        bios_com_release(port);
        close_parked(port);
    }
    machine = machine_state{};
    machine.cols = cols;
    machine.rows = rows;
    uint64_t now = host_now_ms();
    machine.next_tick_ms = now + pc_tick_ms;
    machine.last_poll_ms = now;
    kbd_buffer_reset();
    video_reset(cols, rows);
}

// ---- line buffers ----------------------------------------------------------

size_t line_in_room(const line* l) {
    return line_in_capacity - l->in_count;
}

void line_in_put(line* l, const uint8_t* bytes, size_t n) {
    if (n > line_in_room(l)) n = line_in_room(l);
    size_t tail = (l->in_head + l->in_count) % line_in_capacity;
    size_t first = std::min(n, line_in_capacity - tail);
    std::memcpy(l->in_buf + tail, bytes, first);
    std::memcpy(l->in_buf, bytes + first, n - first);
    l->in_count += n;
}

int line_in_take(line* l) {
    if (l->in_count == 0) return -1;
    uint8_t byte = l->in_buf[l->in_head];
    l->in_head = (l->in_head + 1) % line_in_capacity;
    --l->in_count;
    return byte;
}

size_t line_in_take_run(line* l, uint8_t* buf, size_t n) {
    if (n > l->in_count) n = l->in_count;
    size_t first = std::min(n, line_in_capacity - l->in_head);
    std::memcpy(buf, l->in_buf + l->in_head, first);
    std::memcpy(buf + first, l->in_buf, n - first);
    l->in_head = (l->in_head + n) % line_in_capacity;
    l->in_count -= n;
    return n;
}

void line_out_consumed(line* l, size_t n) {
    if (n > l->out_len) n = l->out_len;
    l->out_len -= n;
    for (size_t i = 0; i < l->out_len; ++i) l->out_buf[i] = l->out_buf[n + i];
}
