// The 8250 UART model: one chip per COM port, present while the port's line
// is open (it starts from its reset state when the line is attached).
//
// The chip holds one received byte. It takes the next one from the line's
// buffer only once the program has read the last, and from a line without
// modem-control wiring only while RTS is set: such a peer honours RTS, so a
// busy program holds the line back instead of losing bytes. When the machine
// raises the chip's interrupt, the chip's receive FIFO counts as full: up to
// fifo_depth bytes at the head of the line's buffer are received already, and
// RTS going low from then on holds back only those behind them. So one
// interrupt drains many bytes even when the program lowers RTS after the
// first. The FIFO's bytes stay in the line's buffer until the chip takes
// them; a program that polls the chip sees one byte at a time, a string
// read of the data register (uart_read_run) all that the line may send now.
// Bytes written to the transmitter collect in the line's out_buf; the
// transmitter reads as ready while out_buf is below line_out_capacity, and
// writes are accepted up to line_out_reserve beyond that, so that a byte the
// interrupt sends (an XOFF) gets out even when the transmitter reads busy. A
// write beyond the reserve is dropped, as a chip's holding register would be
// overwritten. A string write of THR (uart_write_run) puts a run there in
// one go, only as far as the transmitter would read ready byte by byte.
//
// Interrupt conditions are worked out when the program touches a register
// or the machine asks for the chip's request, never in between.
// The loopback bit of MCR is stored but not carried out.
#include <cstring>

#include "platform/common/machine_internal.h"

namespace {

constexpr int uart_count = 4;

// Register offsets from the base address.
constexpr int reg_data = 0;  // RBR / THR; divisor latch low byte while DLAB
constexpr int reg_ier = 1;   // divisor latch high byte while DLAB
constexpr int reg_iir = 2;
constexpr int reg_lcr = 3;
constexpr int reg_mcr = 4;
constexpr int reg_lsr = 5;
constexpr int reg_msr = 6;
constexpr int reg_scr = 7;

constexpr uint8_t ier_rx = 0x01;    // received data available
constexpr uint8_t ier_thre = 0x02;  // transmit holding register empty
constexpr uint8_t ier_lsr = 0x04;   // receiver line status
constexpr uint8_t ier_msr = 0x08;   // modem status
constexpr uint8_t ier_bits = 0x0F;

constexpr uint8_t iir_msr = 0x00;
constexpr uint8_t iir_none = 0x01;
constexpr uint8_t iir_thre = 0x02;
constexpr uint8_t iir_rx = 0x04;
constexpr uint8_t iir_lsr = 0x06;

constexpr uint8_t lcr_params = 0x3F;  // word length, stop bits, parity
constexpr uint8_t lcr_break = 0x40;
constexpr uint8_t lcr_dlab = 0x80;

constexpr uint8_t mcr_rts = 0x02;
constexpr uint8_t mcr_out2 = 0x08;  // gates the chip's interrupt onto the bus
constexpr uint8_t mcr_bits = 0x1F;

constexpr uint8_t lsr_data_ready = 0x01;
constexpr uint8_t lsr_errors = 0x1E;  // overrun, parity, framing, break
constexpr uint8_t lsr_thre = 0x20;
constexpr uint8_t lsr_temt = 0x40;

constexpr uint8_t msr_inputs = 0xF0;
constexpr uint8_t msr_ri = 0x40;
constexpr uint8_t msr_teri = 0x04;  // RI went off

constexpr size_t fifo_depth = 16;  // as a 16550's receive FIFO

struct uart {
    line* l;  // null: no chip
    uint8_t rbr;
    bool data_ready;
    size_t fifo_held;  // bytes at the head of the line's buffer received beyond RBR
    uint8_t ier;
    uint8_t lcr;
    uint8_t mcr;
    uint8_t scr;
    uint16_t divisor;
    uint8_t errors;  // LSR error bits since the last LSR read
    // An error that came with a byte still in the line's buffer: it shows
    // when that byte reaches RBR, tagged_ahead bytes from now.
    uint8_t tagged_errors;
    size_t tagged_ahead;
    uint8_t msr_seen;   // modem inputs as last compared
    uint8_t msr_delta;  // MSR bits 0-3 since the last MSR read
    bool thre_int;      // transmitter-empty interrupt pending
    bool thre_seen;     // transmitter ready when last looked at
    // What the line was last told, so that it hears only of changes.
    bool params_told;
    uint16_t told_divisor;
    uint8_t told_lcr;
    bool told_break;
    bool mcr_told;
    uint8_t told_mcr;
};

uart uarts[uart_count];

uart* chip(int port) {
    if (port < 0 || port >= uart_count || uarts[port].l == nullptr) return nullptr;
    return &uarts[port];
}

bool tx_ready(const uart& u) {
    return u.l->out_len < line_out_capacity;
}

// The next received byte into RBR, if the line may send it.
void take_byte(uart& u) {
    line* l = u.l;
    if (u.fifo_held > l->in_count) u.fifo_held = l->in_count;  // the line dropped its bytes
    if (!l->modem_wired && !(u.mcr & mcr_rts) && u.fifo_held == 0) return;
    u.rbr = static_cast<uint8_t>(line_in_take(l));
    u.data_ready = true;
    if (u.fifo_held > 0) --u.fifo_held;
    if (u.tagged_errors) {
        if (u.tagged_ahead == 0 || l->in_count == 0) {
            u.errors |= u.tagged_errors;
            u.tagged_errors = 0;
        } else {
            --u.tagged_ahead;
        }
    }
}

void modem_inputs_changed(uart& u, uint8_t now) {
    uint8_t changed = now ^ u.msr_seen;
    u.msr_delta |= (changed >> 4) & 0x0B;  // DCTS, DDSR, DDCD
    if ((u.msr_seen & msr_ri) && !(now & msr_ri)) u.msr_delta |= msr_teri;
    u.msr_seen = now;
}

// Brings the chip up to date with its line: the next received byte, modem
// input changes and a transmitter that became ready. Every register access
// runs it, so the case of nothing new is kept short.
inline void sync(uart& u) {
    line* l = u.l;
    if (!u.data_ready && l->in_count > 0) take_byte(u);
    uint8_t now = l->modem_in & msr_inputs;
    if (now != u.msr_seen) modem_inputs_changed(u, now);
    bool ready = tx_ready(u);
    if (ready != u.thre_seen) {
        if (ready) u.thre_int = true;
        u.thre_seen = ready;
    }
}

uint8_t identify(const uart& u) {
    if ((u.ier & ier_lsr) && u.errors) return iir_lsr;
    if ((u.ier & ier_rx) && u.data_ready) return iir_rx;
    if ((u.ier & ier_thre) && u.thre_int) return iir_thre;
    if ((u.ier & ier_msr) && u.msr_delta) return iir_msr;
    return iir_none;
}

void write_lcr(uart& u, uint8_t value) {
    u.lcr = value;
    line* l = u.l;
    bool brk = (value & lcr_break) != 0;
    if (brk != u.told_break) {
        u.told_break = brk;
        l->ops->set_break(l, brk);
    }
    // Speed and framing go to the line once the divisor latch is closed
    // again, so that it never runs at a half-written divisor.
    if (value & lcr_dlab) return;
    uint8_t params = value & lcr_params;
    if (u.params_told && u.told_divisor == u.divisor && u.told_lcr == params) return;
    u.params_told = true;
    u.told_divisor = u.divisor;
    u.told_lcr = params;
    uint32_t bps = u.divisor == 0 ? 0 : 115200u / u.divisor;
    l->ops->set_params(l, bps, params);
}

void write_thr(uart& u, uint8_t value) {
    line* l = u.l;
    // The holding register empties again at once: a transmitter interrupt.
    if (u.ier & ier_thre) machine_serial_news();
    if (l->out_len < line_out_capacity + line_out_reserve) l->out_buf[l->out_len++] = value;
    // The byte moves on at once, so the holding register empties again and
    // the transmitter-empty interrupt comes anew, as on the chip.
    u.thre_int = false;
    u.thre_seen = false;
}

}  // namespace

// ---- the chip as the machine reaches it ----------------------------------

// Puts a chip in its reset state on the line; null removes the chip.
void uart_attach(int port, line* l) {
    if (port < 0 || port >= uart_count) return;
    uart& u = uarts[port];
    u = uart{};
    u.l = l;
    if (l == nullptr) return;
    u.msr_seen = l->modem_in & msr_inputs;
    u.thre_seen = tx_ready(u);
    machine_serial_news();
}

uint8_t uart_read(int port, int reg) {
    uart* u = chip(port);
    if (u == nullptr) return 0xFF;  // no chip answers
    sync(*u);
    bool dlab = (u->lcr & lcr_dlab) != 0;
    switch (reg) {
        case reg_data:
            if (dlab) return static_cast<uint8_t>(u->divisor);
            u->data_ready = false;
            if (u->l->in_count > 0) machine_serial_news();  // the next byte moves up
            return u->rbr;
        case reg_ier:
            if (dlab) return static_cast<uint8_t>(u->divisor >> 8);
            return u->ier;
        case reg_iir: {
            uint8_t id = identify(*u);
            if (id == iir_thre) u->thre_int = false;
            return id;
        }
        case reg_lcr:
            return u->lcr;
        case reg_mcr:
            return u->mcr;
        case reg_lsr: {
            uint8_t lsr = u->errors | (u->data_ready ? lsr_data_ready : 0) |
                          (tx_ready(*u) ? lsr_thre | lsr_temt : 0);
            u->errors = 0;
            return lsr;
        }
        case reg_msr: {
            uint8_t msr = u->msr_seen | u->msr_delta;
            u->msr_delta = 0;
            return msr;
        }
        case reg_scr:
            return u->scr;
    }
    return 0xFF;
}

void uart_write(int port, int reg, uint8_t value) {
    uart* u = chip(port);
    if (u == nullptr) return;
    sync(*u);
    bool dlab = (u->lcr & lcr_dlab) != 0;
    switch (reg) {
        case reg_data:
            if (dlab) {
                u->divisor = static_cast<uint16_t>((u->divisor & 0xFF00) | value);
            } else {
                write_thr(*u, value);
            }
            break;
        case reg_ier:
            if (dlab) {
                u->divisor = static_cast<uint16_t>((u->divisor & 0x00FF) | (value << 8));
                break;
            }
            // Enabling the transmitter interrupt while it is empty raises it.
            if ((value & ier_thre) && !(u->ier & ier_thre) && tx_ready(*u)) u->thre_int = true;
            u->ier = value & ier_bits;
            machine_serial_news();
            break;
        case reg_lcr:
            write_lcr(*u, value);
            break;
        case reg_mcr:
            u->mcr = value & mcr_bits;
            machine_serial_news();  // OUT2, or RTS letting the line's bytes on
            if (!u->mcr_told || u->told_mcr != u->mcr) {
                u->mcr_told = true;
                u->told_mcr = u->mcr;
                u->l->ops->set_mcr(u->l, u->mcr);
            }
            break;
        case reg_scr:
            u->scr = value;
            break;
        default:  // IIR, LSR and MSR take no writes
            break;
    }
}

// True when the chip requests its interrupt: a condition it has enabled is
// pending and OUT2 lets the request through to the 8259.
bool uart_irq_request(int port) {
    uart* u = chip(port);
    if (u == nullptr || !(u->mcr & mcr_out2)) return false;
    sync(*u);
    return identify(*u) != iir_none;
}

// The machine runs the chip's interrupt handler: the FIFO fills with what the
// line holds, as far as the line may send now.
void uart_irq_taken(int port) {
    uart* u = chip(port);
    if (u == nullptr) return;
    line* l = u->l;
    if (!l->modem_wired && !(u->mcr & mcr_rts)) return;
    size_t behind_rbr = u->data_ready ? fifo_depth - 1 : fifo_depth;
    u->fifo_held = l->in_count < behind_rbr ? l->in_count : behind_rbr;
}

size_t uart_read_run(int port, uint8_t* buf, size_t n) {
    uart* u = chip(port);
    if (u == nullptr || (u->lcr & lcr_dlab) || n == 0) return 0;
    sync(*u);
    if (u->errors) return 0;
    line* l = u->l;
    size_t got = 0;
    if (u->data_ready) {
        buf[got++] = u->rbr;
        u->data_ready = false;
    }
    // Behind RBR: what a peer that honours RTS may send now, as take_byte
    // would hand it over one by one.
    if (u->fifo_held > l->in_count) u->fifo_held = l->in_count;
    size_t may = (l->modem_wired || (u->mcr & mcr_rts)) ? l->in_count : u->fifo_held;
    if (u->tagged_errors && u->tagged_ahead < may) may = u->tagged_ahead;  // the run ends before it
    size_t taken = line_in_take_run(l, buf + got, may < n - got ? may : n - got);
    u->fifo_held -= taken < u->fifo_held ? taken : u->fifo_held;
    if (u->tagged_errors) u->tagged_ahead -= taken;
    if (l->in_count > 0) machine_serial_news();
    return got + taken;
}

size_t uart_write_run(int port, const uint8_t* buf, size_t n) {
    uart* u = chip(port);
    if (u == nullptr || (u->lcr & (lcr_dlab | lcr_break)) || n == 0) return 0;
    sync(*u);
    line* l = u->l;
    // Only below the ready mark: the reserve beyond it stays for the bytes
    // the interrupt sends.
    size_t room = l->out_len < line_out_capacity ? line_out_capacity - l->out_len : 0;
    size_t taken = n < room ? n : room;
    if (taken == 0) return 0;
    if (u->ier & ier_thre) machine_serial_news();
    std::memcpy(l->out_buf + l->out_len, buf, taken);
    l->out_len += taken;
    u->thre_int = false;
    u->thre_seen = false;
    return taken;
}

// Whether the transmitter takes a byte now (true when there is no chip).
bool uart_thr_ready(int port) {
    uart* u = chip(port);
    return u == nullptr || tx_ready(*u);
}

// The error goes with the last byte the line's buffer took, or shows at once
// when it holds none.
void uart_line_status(int port, uint8_t lsr_bits) {
    uart* u = chip(port);
    if (u == nullptr) return;
    lsr_bits &= lsr_errors;
    line* l = u->l;
    if (u->tagged_errors) {
        u->tagged_errors |= lsr_bits;  // one tag at a time: the earlier byte carries both
    } else if (l->in_count > 0) {
        u->tagged_errors = lsr_bits;
        u->tagged_ahead = l->in_count - 1;
    } else {
        u->errors |= lsr_bits;
    }
    machine_serial_news();
}
