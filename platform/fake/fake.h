// The scripted machine for unit tests.
//
// Lines are in memory: a test pushes the host's bytes and reads back every
// byte the UART sent. The clock moves only when a test moves it or when the
// program halts with nothing to deliver (the clock then jumps to the next
// tick). Keys are scripted. The video screen is read back cell by cell.
// Register writes are recorded as trace lines ("out 3FB 03").
//
// DOS files are real files (tests use a temporary directory); the clock,
// the lead-byte table, the console streams and child processes are fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pc.h"

// Power-on state: every port present with its line empty, modem lines CTS,
// DSR and DCD on, clock at 0 ms on 15 March 1994 13:45:30.00, no keys, the
// screen cols x rows, lead-byte table 0x9F81, no trace, no console output.
void fake_reset(int cols = 80, int rows = 25);

// ---- lines ----------------------------------------------------------------

// Whether the port's line can be opened (its BIOS base word is 0 if not).
void fake_line_present(int port, bool present);
// The host sends these bytes; they enter the UART as it has room.
void fake_line_push(int port, const std::string& bytes);
// How many pushed bytes the UART has not taken yet.
size_t fake_line_pending(int port);
// Every byte the UART transmitted since the last call.
std::string fake_line_take_sent(int port);
// The MSR input bits (CTS 10h, DSR 20h, RI 40h, DCD 80h).
void fake_line_modem(int port, uint8_t msr_bits);
// While blocked the transmitter never becomes ready.
void fake_line_tx_blocked(int port, bool blocked);
// A blocked line's far end reads n more bytes (at once and then as they are
// sent), as a slow reader does; the line stays blocked after them.
void fake_line_tx_take(int port, size_t n);
// The host hangs up, as a line without modem wiring shows it: what it pushed
// before is still read, DSR and DCD drop (CTS stays on), later pushes and
// the bytes sent to it are dropped. The line is lost for good (an ended
// exec:, tcp: or telnet: peer); a new open of the port dials the host anew,
// who answers again.
void fake_line_hang_up(int port);
// The line goes away as an unplugged device does: a lost line that looks for
// its far end (what came before is still read, DSR and DCD drop, CTS stays
// on, pushes and sent bytes are dropped, and the port cannot be opened) until
// fake_line_back, when it is there again as it was.
void fake_line_lose(int port);
void fake_line_back(int port);
// The last speed, line-control byte, MCR and break state the line was given.
uint32_t fake_line_bps(int port);
uint8_t fake_line_lcr(int port);
uint8_t fake_line_mcr(int port);
bool fake_line_break(int port);
bool fake_line_open(int port);
// Every MCR value the line was given since the last call (or reset), with
// the fake time it was given at.
struct fake_mcr_change {
    uint64_t ms;
    uint8_t mcr;
};
std::vector<fake_mcr_change> fake_line_take_mcr_changes(int port);
// The line opens as a serial device with modem-control wiring (the modem
// inputs then never hold bytes back, whatever RTS says); by default it opens
// as a pty or a network line does, without.
void fake_line_wired(int port, bool wired);

// ---- trace of register writes --------------------------------------------

// Every port_out since the last call, as "out PPP VV" (hex, upper case).
std::vector<std::string> fake_take_trace();

// ---- clock ----------------------------------------------------------------

// Moves the clock on by n ticks of 55 ms and delivers each tick (and any
// interrupt due) as it falls due.
void fake_ticks(int n);
// Moves the clock on by ms milliseconds, delivering what falls due.
void fake_advance_ms(uint64_t ms);
uint64_t fake_now_ms();
// Runs one delivery pass now (serial interrupts, due ticks).
void fake_deliver();
// The DOS time of day and date; the time of day moves with the clock.
void fake_set_time(uint8_t hour, uint8_t minute, uint8_t second);
void fake_set_date(uint16_t year, uint8_t month, uint8_t day);
// A halt with nothing to deliver and no tick within this many ms of fake
// time aborts the test (a program waiting for a key nobody scripted).
void fake_halt_limit_ms(uint64_t ms);

// A halt without a deadline (cpu_idle) that finds nothing to move sleeps
// until wake: the clock moves on by ms, then wake runs (it pushes a host
// byte or a key, say). Once; without one such a halt ends the test, as it
// would sleep for ever.
void fake_idle_wake(uint64_t ms, void (*wake)());
// The halts without a deadline that slept since reset.
int fake_idle_sleeps();

// ---- keyboard -------------------------------------------------------------

// Queues a key code. Keys wait in a script and enter the 16-entry keyboard
// buffer as it has room.
void fake_key(uint16_t code);
void fake_keys(const std::string& ascii);  // plain characters, PC scan codes
size_t fake_keys_pending();                // scripted keys not yet read

// ---- screen ---------------------------------------------------------------

// The character bytes of one row (Shift-JIS as stored).
std::string fake_screen_row(int row);
// The row as the user's terminal shows it, in UTF-8, trailing blanks gone:
// the cells' Shift-JIS, and the characters of their code points where they
// have them.
std::string fake_screen_text(int row);
uint32_t fake_screen_code(int col, int row);
screen_cell fake_screen_cell(int col, int row);
screen_pos fake_cursor();
bool fake_cursor_shown();  // as bios_show_cursor last left it
int fake_bells();          // bells rung since reset
// The user's window takes this text size (bios_window_size tells it); the
// screen's size at reset until then.
void fake_window_size(int cols, int rows);

// ---- DOS ------------------------------------------------------------------

void fake_set_dbcs(uint16_t first_word);
// The host code of the user's locale (hostcode_of_locale): host_code_utf8
// after reset, -1 for a locale of none of the codes.
void fake_set_locale_code(int code);
void fake_set_program_path(const std::string& dos_path);
// Everything written to a console stream (1 or 2) since the last call, as
// the Shift-JIS bytes the console shows (an ESC or other byte that makes no
// character as \xNN), with ESC "[2J" for each clearing.
std::string fake_take_console(int stream);
// The status dos_exit was called with, after it unwound: dos_exit in the
// fake records the status and throws fake_exit, which a test catches.
struct fake_exit {
    int status;
};
// The programs dos_exec was asked to run, "program arg1 arg2 ...", and the
// status each returns (default 0).
std::vector<std::string> fake_take_execs();
void fake_exec_status(int status);

// ---- the helper program (platform/helper.h) -------------------------------

// No helper, nothing scripted; every program exists.
void fake_helper_reset();
// Whether a program of this name is on the PATH (all are, until told).
void fake_helper_missing(const char* argv0);
// What the next helper writes to its standard output and error, given out
// as it is read; then it ends with the status (its pipes read as closed).
void fake_helper_script(const std::string& out, const std::string& err, int status);
// Every byte written to the helper's standard input since the last call.
std::string fake_helper_take_input();
// The helpers started since the last call: "DIR: argv0 arg1 ...".
std::vector<std::string> fake_helper_take_starts();
// Whether a helper was ended by helper_stop since reset.
bool fake_helper_stopped();
