// The UART driver: one 8250-compatible serial port.
//
// Principles of operation
//   com_open programs the UART and hooks its interrupt and the user timer
//   tick; one port is open at a time, and every call is about that one. Received bytes are taken by
//   the interrupt service into a 16384-byte ring, as runs: one string read of the data register
//   takes what the chip holds, up to the high-water mark and, past it, up to the ring's end;
//   com_getc takes them out one by one, com_read as runs. At 12288 unread bytes the service drops
//   RTS (CTS/RTS on; the register is written when RTS changes) and sends XOFF (XON/XOFF on), again
//   for each further byte; the first read that leaves fewer raises RTS and sends XON. A byte that
//   arrives while the ring is full stays in the UART: the receive interrupt is switched off until
//   com_getc makes room, so nothing unread is overwritten and the line holds back the rest. Sending
//   is by polling, one byte per com_putc, or a run per com_write (one status read, then a string
//   write of what the transmitter takes now); it is refused while the peer holds the line (XOFF
//   received, CTS low) or a break is on. The tick ends flow holds after flow_timeout_s, ends a
//   break after break_ms and times the transmitter wait.
//
// Results: 0 or a byte on success, -1 on failure.
#pragma once

#include <cstdint>

#include "serial/comm_settings.h"

constexpr uint16_t com_ring_size = 16384;
constexpr uint16_t com_high_water = com_ring_size / 4 * 3;  // 12288

// Programs the port's UART (speed, word length, stop bits, parity; DTR and
// RTS raised unless the settings drop them, OUT2 raised), installs the
// interrupt and tick handlers and unmasks the IRQ: 0. -1, with nothing
// allocated or installed, when the ring cannot be allocated or the port
// (0-3) has no line (BIOS base address 0). An open port is closed first.
int com_open(const comm_settings_t* settings);
bool com_is_open();
// Masks the IRQ, switches the UART's interrupts off, puts the previous
// handlers back, drops the ring and releases the line. The modem-control
// register is not touched: DTR and RTS stay as they are (a pulse still on is
// ended first, its lines raised). Does nothing when no port is open.
void com_close();
// Divisor 115200 / bps. -1 when no port is open or bps is not positive.
int com_set_speed(int32_t bps);
// Writes one byte to the transmitter. -1 at once while no port is open, a
// break is on, the peer holds the line (XOFF received, CTS low); -1 when the
// transmitter is not ready within 20 ticks. Nothing is queued.
int com_putc(uint8_t byte);
// The same without the wait: -1 at once while no port is open, a break is on
// or the peer holds the line, and -1 when the transmitter is not ready at its
// one status read (which the machine lets wait for the next tick). For the
// callers that keep the keyboard live while the line is slow.
int com_try_putc(uint8_t byte);
// As many of buf's n bytes as the transmitter takes now, in order, with
// one status read and the flow checks once for the run: the count sent, 0
// while no port is open, a break is on, the peer holds the line or the
// transmitter is busy (the status read lets that wait for the next tick, as
// com_try_putc's does). Never more than com_try_putc would send one by one.
int com_write(const uint8_t* buf, int n);
// The next received byte (0-255); -1 when the ring is empty or no port is open.
int com_getc();
// Up to n received bytes into buf, oldest first, as n com_getc calls would
// give them (flow control released the same way), with one interrupt-disable
// pair for the run; the count taken, 0 when the ring is empty or no port is
// open.
int com_read(uint8_t* buf, int n);
// Starts a break of break_ms; the tick ends it. -1 while one is on (or no
// port is open).
int com_send_break();
// Holds RTS down (the peer must wait) until com_rts_on, whatever else would
// raise it meanwhile: the ring's flow control, a pulse ending.
void com_rts_off();
// Ends that hold: RTS goes up unless another reason keeps it down (the user
// dropped it, a pulse, the ring at its mark with CTS/RTS on).
void com_rts_on();

// The modem-control lines the user drives, as com_modem_control shows them.
constexpr uint8_t com_mcr_dtr = 0x01;
constexpr uint8_t com_mcr_rts = 0x02;
// Raises or drops DTR and RTS as the user chose. A dropped RTS stays down:
// neither the ring's flow control nor com_rts_on raises it; a raised one is
// still dropped by flow control while the ring is at its mark. A pulse on a
// line given here ends. -1 when no port is open.
int com_set_modem_lines(bool dtr, bool rts);
// Drops the lines (com_mcr_ bits) for at least ms milliseconds, in whole
// ticks, then the tick raises them; the keys and the line stay live
// meanwhile. -1 when no port is open, no line is named or a pulse is on.
int com_pulse_modem_lines(uint8_t lines, int32_t ms);
bool com_pulse_on();  // a pulse waits for its end

// What the open line shows; 0 when no port is open.
uint16_t com_pending();       // bytes waiting in the receive ring
uint8_t com_modem_status();   // the modem-status register as last read (DCD, RI, DSR, CTS)
uint8_t com_modem_control();  // the modem-control shadow (RTS, DTR)

constexpr int com_flow_cts_rts = 1;
constexpr int com_flow_xon_xoff = 2;
// The open line's flow control (com_flow_ bits), -1 when no port is open.
int com_flow();
// Switches the open line's flow control to flow (com_flow_ bits). A
// direction switched off lifts what still holds the peer back: an RTS that
// the ring dropped is raised, an XOFF of ours is followed by its XON (when
// the line takes it). -1 when no port is open.
int com_set_flow(int flow);

// Whether the open line has something the tick must time: a hold by the peer
// (XOFF received, CTS low) that the flow time-out ends, a break being sent,
// a pulse of the modem lines, or a wait for the transmitter. While it is false a halt may sleep
// past the tick (cpu_idle). False when no port is open.
bool com_needs_tick();

// The interrupt and tick entries, installed on their vectors by com_open.
void com_irq_entry();
void com_tick_entry();

// Back to the state before the first open, ring freed; the machine is not
// touched (the fake's reset does that). For tests.
void com_reset_for_tests();
