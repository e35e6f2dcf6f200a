// The UART driver: an 8250 at the port's BIOS base address, its receive
// interrupt feeding the ring, and the user timer tick for the time-outs.
#include "serial/com.h"

#include <cstdlib>
#include <cstring>

#include "platform/pc.h"
#include "serial/com_record.h"

comm_settings_t comm_settings = comm_defaults;

namespace {

// 8250 registers, relative to the base address.
constexpr uint16_t uart_rbr = 0;  // receive buffer (read)
constexpr uint16_t uart_thr = 0;  // transmit holding (write)
constexpr uint16_t uart_dll = 0;  // divisor latch low byte, while DLAB is set
constexpr uint16_t uart_ier = 1;  // interrupt enable
constexpr uint16_t uart_dlm = 1;  // divisor latch high byte, while DLAB is set
constexpr uint16_t uart_iir = 2;  // interrupt identification
constexpr uint16_t uart_lcr = 3;  // line control
constexpr uint16_t uart_mcr = 4;  // modem control
constexpr uint16_t uart_lsr = 5;  // line status
constexpr uint16_t uart_msr = 6;  // modem status

// Interrupt enable: the transmitter-empty interrupt (02h) is never used.
constexpr uint8_t ier_rx_data = 0x01;       // received data available
constexpr uint8_t ier_line_status = 0x04;   // overrun, parity, framing, break
constexpr uint8_t ier_modem_status = 0x08;  // CTS, DSR, RI, DCD changed
constexpr uint8_t ier_all = ier_rx_data | ier_line_status | ier_modem_status;  // 0Dh

// Interrupt identification, highest priority first.
constexpr uint8_t iir_line_status = 0x06;
constexpr uint8_t iir_rx_data = 0x04;
constexpr uint8_t iir_modem_status = 0x00;

constexpr uint8_t lcr_break = 0x40;  // hold the line in the spacing state
constexpr uint8_t lcr_dlab = 0x80;   // registers 0 and 1 are the divisor latch

constexpr uint8_t mcr_dtr = 0x01;   // data terminal ready
constexpr uint8_t mcr_rts = 0x02;   // request to send: the peer may send
constexpr uint8_t mcr_out2 = 0x08;  // gates the UART's interrupt onto the IRQ line

constexpr uint8_t lsr_data_ready = 0x01;  // a byte waits in the receive buffer
constexpr uint8_t lsr_overrun = 0x02;     // a byte was lost before it was read
constexpr uint8_t lsr_parity = 0x04;      // the byte in the buffer had a parity error
constexpr uint8_t lsr_framing = 0x08;     // the byte in the buffer had no stop bit
constexpr uint8_t lsr_thre = 0x20;        // transmit holding register empty

constexpr uint8_t msr_cts = 0x10;  // clear to send: we may send

constexpr uint8_t ascii_xon = 0x11;
constexpr uint8_t ascii_xoff = 0x13;

constexpr int32_t uart_clock = 115200;  // bit/s at divisor 1
constexpr int32_t ticks_per_second = 18;
constexpr int32_t ms_per_tick = static_cast<int32_t>(pc_tick_ms);
constexpr uint16_t tx_wait_limit = 20;  // ticks com_putc waits for the transmitter
constexpr uint16_t ring_mask = com_ring_size - 1;

struct com_driver {
    uint16_t port_open;
    int16_t port;
    uint16_t base;
    uint8_t* rx_ring;
    uint16_t rx_tail;  // read index; wraps at 65536, a multiple of the ring size
    uint16_t rx_held;  // ring full: the receive interrupt is off until com_getc makes room
    isr_fn saved_serial_vector;
    isr_fn saved_tick_vector;
    int32_t xoff_hold_ticks;
    int32_t cts_hold_ticks;
    int32_t break_length_ticks;
    uint16_t tx_wait_ticks;
    uint16_t tx_waiting;   // com_putc is waiting for the transmitter
    uint8_t user_lines;    // DTR and RTS as the user wants them (mcr bits)
    uint8_t pulse_lines;   // lines a pulse holds down; 0 for none
    uint8_t rts_held;      // com_rts_off holds RTS down until com_rts_on
    int32_t pulse_ticks;   // ticks the pulse has lasted
    int32_t pulse_length;  // ticks it lasts at least
};

com_state com;
com_driver drv;

// Every register access is preceded by the recovery pause, so two
// consecutive accesses are never back to back.
uint8_t uart_in(uint16_t reg) {
    io_pause();
    return port_in(static_cast<uint16_t>(drv.base + reg));
}

void uart_out(uint16_t reg, uint8_t value) {
    io_pause();
    port_out(static_cast<uint16_t>(drv.base + reg), value);
}

// The mcr shadow to the modem-control register.
void write_mcr() {
    if (drv.port_open) uart_out(uart_mcr, com.mcr);
}

void count_line_errors(uint8_t lsr) {
    if (lsr & lsr_overrun) com.overrun_errors++;
    if (lsr & lsr_parity) com.parity_errors++;
    if (lsr & lsr_framing) com.framing_errors++;
}

void modem_status_changed() {
    com.msr = uart_in(uart_msr);
    if (!com.ctsrts) return;
    if (!(com.msr & msr_cts) && com.cts_ok) {
        com.cts_ok = 0;
        drv.cts_hold_ticks = 0;
    } else if ((com.msr & msr_cts) && !com.cts_ok) {
        com.cts_ok = 1;
    }
}

// XON and XOFF out of a run with XON/XOFF on, acted on in order; the
// other bytes close up. The count kept.
int take_flow_bytes(uint8_t* run, int n) {
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        uint8_t byte = run[i];
        if (byte == ascii_xoff) {
            drv.xoff_hold_ticks = 0;
            com.xoff_received = 1;
        } else if (byte == ascii_xon) {
            com.xoff_received = 0;
        } else {
            run[kept++] = byte;
        }
    }
    return kept;
}

// The one place DTR and RTS are worked out, from every reason there is:
// the user's choice, a pulse, the download's hold while its disk is busy,
// and CTS/RTS flow control while the ring is at its mark. The register is
// written only when the shadow changes.
void apply_lines() {
    uint8_t mcr = com.mcr & static_cast<uint8_t>(~(mcr_dtr | mcr_rts));
    if ((drv.user_lines & mcr_dtr) && !(drv.pulse_lines & mcr_dtr)) mcr |= mcr_dtr;
    bool rts = (drv.user_lines & mcr_rts) && !(drv.pulse_lines & mcr_rts) && !drv.rts_held &&
               !(com.ctsrts && com.rx_count >= com_high_water);
    if (rts) mcr |= mcr_rts;
    if (mcr == com.mcr) return;
    com.mcr = mcr;
    write_mcr();
}

// The ring is at the mark or above after a run that started at `before`:
// RTS drops (written only when it changes) and every byte stored at or
// above the mark sends an XOFF.
void throttle(uint16_t before) {
    apply_lines();
    if (com.xflow) {
        uint16_t from = before >= com_high_water ? before : com_high_water - 1;
        // Straight to the transmitter: the line takes a few bytes beyond
        // "not ready", so a byte com_putc just wrote is not overwritten.
        for (uint16_t stored = from; stored < com.rx_count; ++stored)
            uart_out(uart_thr, ascii_xoff);
        com.xoff_sent = 1;
    }
}

// The byte the LSR reported and those behind it in the chip, in one string
// read straight into the ring: as far as the ring goes without wrapping, and
// below the mark only up to it, so that flow control looks at it there and
// the peer is held back as it would be byte by byte.
void receive_run() {
    uint16_t slot = com.rx_head & ring_mask;
    int room = com.rx_count < com_high_water ? com_high_water - com.rx_count
                                             : com_ring_size - com.rx_count;
    int n = com_ring_size - slot < room ? com_ring_size - slot : room;
    uint8_t* run = drv.rx_ring + slot;
    io_pause();
    int got = port_in_string(static_cast<uint16_t>(drv.base + uart_rbr), run, n);
    if (got <= 0) {
        // The chip reported data but gives no run: take the byte alone.
        run[0] = uart_in(uart_rbr);
        got = 1;
    }
    int stored = com.xflow ? take_flow_bytes(run, got) : got;
    uint16_t before = com.rx_count;
    com.rx_head = static_cast<uint16_t>(com.rx_head + stored);
    com.rx_count = static_cast<uint16_t>(com.rx_count + stored);
    if (com.rx_count >= com_high_water && stored > 0) throttle(before);
}

// Drains every condition the UART reports.
void com_service() {
    for (;;) {
        uint8_t iir = uart_in(uart_iir);
        if (iir == iir_modem_status) {
            modem_status_changed();
            continue;
        }
        if (iir != iir_line_status && iir != iir_rx_data) return;

        com.lsr = uart_in(uart_lsr);
        count_line_errors(com.lsr);
        if (!(com.lsr & lsr_data_ready)) continue;

        if (com.rx_count >= com_ring_size) {
            // Leave the byte in the UART so the line holds back the rest.
            // With the receive interrupt off the chip stops reporting it; if
            // it is reported anyway, end here rather than go round again.
            if (drv.rx_held) return;
            drv.rx_held = 1;
            uart_out(uart_ier, ier_all & static_cast<uint8_t>(~ier_rx_data));
            continue;
        }
        receive_run();
    }
}

// The pulse is over: its lines go up.
void end_pulse() {
    drv.user_lines |= drv.pulse_lines;
    drv.pulse_lines = 0;
    apply_lines();
}

void com_tick() {
    if (drv.pulse_lines && ++drv.pulse_ticks > drv.pulse_length) end_pulse();
    if (com.xoff_received && com.xflow) {
        if (++drv.xoff_hold_ticks > com.flow_timeout_ticks) {
            com.flow_timeouts++;
            com.xoff_received = 0;
        }
    }
    if (!com.cts_ok && com.ctsrts) {
        if (++drv.cts_hold_ticks > com.flow_timeout_ticks) {
            com.cts_ok = 1;
            com.flow_timeouts++;
        }
    }
    if (com.break_on) {
        if (++drv.break_length_ticks > com.break_ticks) {
            com.break_on = 0;
            com.lcr &= static_cast<uint8_t>(~lcr_break);
            uart_out(uart_lcr, com.lcr);
        }
    }
    drv.tx_wait_ticks++;
}

}  // namespace

int com_open(const comm_settings_t* settings) {
    if (settings->port < 0 || settings->port > 3) return -1;
    // Opening over an open port would save our own handlers as the ones to
    // chain to: close it first.
    if (drv.port_open) com_close();

    com.xflow = static_cast<uint16_t>(settings->xflow);
    com.ctsrts = static_cast<uint16_t>(settings->ctsrts);
    com.xoff_sent = 0;
    com.xoff_received = 0;
    com.break_on = 0;
    com.flow_timeouts = 0;
    com.framing_errors = 0;
    com.parity_errors = 0;
    com.overrun_errors = 0;
    com.rx_count = 0;
    com.flow_timeout_ticks = settings->flow_timeout_s * ticks_per_second;
    com.break_ticks = settings->break_ms / ms_per_tick;

    com.rx_head = 0;
    drv.rx_tail = 0;
    drv.rx_held = 0;
    drv.rx_ring = static_cast<uint8_t*>(std::malloc(com_ring_size));
    if (!drv.rx_ring) return -1;

    uint16_t base = bios_data_word(static_cast<uint16_t>(bda_com_base + 2 * settings->port));
    if (base == 0) {
        std::free(drv.rx_ring);
        drv.rx_ring = nullptr;
        return -1;
    }
    drv.base = base;
    drv.port = settings->port;

    com.lcr =
        static_cast<uint8_t>((((settings->data_bits % 7) + 2) & 3) |
                             (((settings->stop_bits - 1) * 4) & 4) | ((settings->parity & 7) << 3));
    drv.user_lines =
        static_cast<uint8_t>((settings->dtr_off ? 0 : mcr_dtr) | (settings->rts_off ? 0 : mcr_rts));
    drv.pulse_lines = 0;
    drv.rts_held = 0;
    com.mcr = drv.user_lines | mcr_out2;

    drv.port_open = 1;
    uart_out(uart_ier, 0);
    uart_out(uart_lcr, 0);
    com_set_speed(settings->baud);
    uart_out(uart_lcr, com.lcr);

    uint8_t vector = pc_com_vector(drv.port);
    cpu_disable();
    drv.saved_serial_vector = get_vector(vector);
    set_vector(vector, com_irq_entry);
    cpu_enable();

    uart_out(uart_mcr, com.mcr);
    com.msr = uart_in(uart_msr);
    com.cts_ok = (com.msr & msr_cts) ? 1 : 0;
    // CTS already low is the start of a hold: time it from now, not from
    // whatever an earlier hold left in the counter.
    if (!com.cts_ok) drv.cts_hold_ticks = 0;
    uart_out(uart_ier, ier_all);

    cpu_disable();
    drv.saved_tick_vector = get_vector(pc_vector_user_tick);
    set_vector(pc_vector_user_tick, com_tick_entry);
    port_out(pc_pic_mask, static_cast<uint8_t>(port_in(pc_pic_mask) & ~pc_com_pic_bit(drv.port)));
    cpu_enable();

    return 0;
}

bool com_is_open() {
    return drv.port_open != 0;
}

void com_close() {
    if (!drv.port_open) return;

    // A reset held down must not outlive the program's hold of the port.
    cpu_disable();
    if (drv.pulse_lines) end_pulse();
    port_out(pc_pic_mask, static_cast<uint8_t>(port_in(pc_pic_mask) | pc_com_pic_bit(drv.port)));
    set_vector(pc_com_vector(drv.port), drv.saved_serial_vector);
    uart_out(uart_ier, 0);
    set_vector(pc_vector_user_tick, drv.saved_tick_vector);
    cpu_enable();

    std::free(drv.rx_ring);
    drv.rx_ring = nullptr;
    drv.rx_held = 0;
    drv.port_open = 0;
    bios_com_release(drv.port);
}

int com_set_speed(int32_t bps) {
    if (!drv.port_open || bps <= 0) return -1;
    uint16_t divisor = static_cast<uint16_t>(uart_clock / bps);

    cpu_disable();
    uart_out(uart_lcr, static_cast<uint8_t>(uart_in(uart_lcr) | lcr_dlab));
    uart_out(uart_dlm, static_cast<uint8_t>(divisor >> 8));
    uart_out(uart_dll, static_cast<uint8_t>(divisor & 0xFF));
    uart_out(uart_lcr, static_cast<uint8_t>(uart_in(uart_lcr) & ~lcr_dlab));
    cpu_enable();
    return 0;
}

namespace {

// Nothing may go out: no port, a break, or the peer holding the line.
bool sending_held() {
    return !drv.port_open || com.break_on || (com.xflow && com.xoff_received) ||
           (com.ctsrts && !com.cts_ok);
}

}  // namespace

int com_putc(uint8_t byte) {
    if (sending_held()) return -1;

    // The machine lets an LSR read that finds the transmitter busy wait for
    // the next tick, so this loop does not spin.
    drv.tx_wait_ticks = 0;
    drv.tx_waiting = 1;
    int result = -1;
    for (;;) {
        if (drv.tx_wait_ticks > tx_wait_limit) break;
        com.lsr = uart_in(uart_lsr);
        if (com.lsr & lsr_thre) {
            uart_out(uart_thr, byte);
            result = 0;
            break;
        }
    }
    drv.tx_waiting = 0;
    return result;
}

int com_try_putc(uint8_t byte) {
    if (sending_held()) return -1;
    com.lsr = uart_in(uart_lsr);
    if (!(com.lsr & lsr_thre)) return -1;
    uart_out(uart_thr, byte);
    return 0;
}

int com_write(const uint8_t* buf, int n) {
    if (n <= 0 || sending_held()) return 0;
    com.lsr = uart_in(uart_lsr);
    if (!(com.lsr & lsr_thre)) return 0;
    // The status read ran a delivery pass: an XOFF or a CTS drop it brought
    // holds the run, where the byte-by-byte sender would stop after one.
    if (sending_held()) return 0;
    io_pause();
    return port_out_string(static_cast<uint16_t>(drv.base + uart_thr), buf, n);
}

namespace {

// Bytes taken out of the ring: the count goes down in one step with
// respect to the interrupt, and what the ring held back is released.
void ring_taken(uint16_t taken) {
    cpu_disable();
    com.rx_count = static_cast<uint16_t>(com.rx_count - taken);
    apply_lines();
    if (drv.rx_held) {
        drv.rx_held = 0;
        uart_out(uart_ier, ier_all);
    }
    cpu_enable();

    if (com.xflow && com.xoff_sent && com.rx_count < com_high_water) {
        if (com_putc(ascii_xon) == 0) com.xoff_sent = 0;
    }
}

}  // namespace

int com_getc() {
    if (!drv.port_open || com.rx_count == 0) return -1;

    // The byte leaves the ring before the count goes down: once the count
    // shows room the service may write into this very slot.
    uint8_t byte = drv.rx_ring[drv.rx_tail & ring_mask];
    drv.rx_tail++;
    ring_taken(1);
    return byte;
}

int com_read(uint8_t* buf, int n) {
    if (!drv.port_open || n <= 0 || com.rx_count == 0) return 0;
    uint16_t taken = com.rx_count < n ? com.rx_count : static_cast<uint16_t>(n);
    uint16_t slot = drv.rx_tail & ring_mask;
    uint16_t first = com_ring_size - slot < taken ? com_ring_size - slot : taken;
    std::memcpy(buf, drv.rx_ring + slot, first);
    std::memcpy(buf + first, drv.rx_ring, taken - first);
    drv.rx_tail = static_cast<uint16_t>(drv.rx_tail + taken);
    ring_taken(taken);
    return taken;
}

int com_send_break() {
    if (!drv.port_open || com.break_on) return -1;
    cpu_disable();
    drv.break_length_ticks = 0;
    com.lcr |= lcr_break;
    uart_out(uart_lcr, com.lcr);
    com.break_on = 1;
    cpu_enable();
    return 0;
}

void com_rts_off() {
    cpu_disable();
    drv.rts_held = 1;
    apply_lines();
    cpu_enable();
}

void com_rts_on() {
    cpu_disable();
    drv.rts_held = 0;
    apply_lines();
    cpu_enable();
}

int com_set_modem_lines(bool dtr, bool rts) {
    if (!drv.port_open) return -1;
    const uint8_t lines = static_cast<uint8_t>((dtr ? mcr_dtr : 0) | (rts ? mcr_rts : 0));
    cpu_disable();
    drv.user_lines = lines;
    drv.pulse_lines = 0;
    apply_lines();
    cpu_enable();
    return 0;
}

int com_pulse_modem_lines(uint8_t lines, int32_t ms) {
    lines &= mcr_dtr | mcr_rts;
    if (!drv.port_open || lines == 0 || drv.pulse_lines) return -1;
    cpu_disable();
    drv.pulse_lines = lines;
    drv.pulse_ticks = 0;
    // The first tick comes at any phase: the pulse ends on the tick after
    // ms's whole ticks, so that the lines are down for at least ms.
    drv.pulse_length = (ms + ms_per_tick - 1) / ms_per_tick;
    apply_lines();
    cpu_enable();
    return 0;
}

bool com_pulse_on() {
    return drv.port_open && drv.pulse_lines != 0;
}

uint16_t com_pending() {
    return drv.port_open ? com.rx_count : 0;
}

uint8_t com_modem_status() {
    return drv.port_open ? com.msr : 0;
}

uint8_t com_modem_control() {
    return drv.port_open ? com.mcr : 0;
}

int com_flow() {
    if (!drv.port_open) return -1;
    return (com.xflow ? com_flow_xon_xoff : 0) | (com.ctsrts ? com_flow_cts_rts : 0);
}

int com_set_flow(int flow) {
    if (!drv.port_open) return -1;
    com_state* line = &com;
    const uint16_t ctsrts = (flow & com_flow_cts_rts) ? 1 : 0;
    const uint16_t xflow = (flow & com_flow_xon_xoff) ? 1 : 0;
    const bool was_ctsrts = line->ctsrts != 0;
    const bool was_xflow = line->xflow != 0;
    line->ctsrts = ctsrts;
    line->xflow = xflow;
    // Nothing would lift an RTS drop or an XOFF of ours any more.
    if (was_ctsrts && !ctsrts) {
        cpu_disable();
        apply_lines();
        cpu_enable();
    }
    if (was_xflow && !xflow && line->xoff_sent && com_putc(ascii_xon) == 0) line->xoff_sent = 0;
    return 0;
}

bool com_needs_tick() {
    if (!drv.port_open) return false;
    return (com.xflow && com.xoff_received) || (com.ctsrts && !com.cts_ok) || com.break_on ||
           drv.pulse_lines || drv.tx_waiting;
}

void com_irq_entry() {
    cpu_enable();  // the tick may run inside; this IRQ waits for the EOI
    com_service();
    cpu_disable();
    port_out(pc_pic_command, pc_pic_eoi);
}

void com_tick_entry() {
    com_tick();
    if (drv.saved_tick_vector) drv.saved_tick_vector();
}

void com_reset_for_tests() {
    std::free(drv.rx_ring);
    drv = com_driver{};
    com = com_state{};
}

com_state* com_record_for_tests() {
    return &com;
}
