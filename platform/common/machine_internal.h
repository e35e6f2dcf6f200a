// Inside the machine: the contract between the shared PC model (the 8250s,
// the 8259, the vectors, the tick, the video screen of cells, the keyboard
// buffer) and the two environments it runs in, the POSIX one
// (platform/posix) and the scripted fake (platform/fake).
//
// Each environment provides the host_* functions below and nothing else the
// model calls; the model in platform/common provides everything else
// declared here and in pc.h and dos.h. An environment changes how the model
// behaves only through the setters here, never through its variables.
// Tests of the machine include this header too; the program above the
// machine never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/pc.h"

// ---- a line: the far end of one COM port ---------------------------------

// The modem's receive buffer. A pty hands over about this much a read; a
// larger buffer made each read dearer and the bursts slower.
constexpr size_t line_in_capacity = 4096;
constexpr size_t line_out_capacity = 4096;  // transmitter ready while below this
constexpr size_t line_out_reserve = 64;     // room kept for bytes sent from the interrupt

// MSR input bits as a line reports them.
constexpr uint8_t line_cts = 0x10;
constexpr uint8_t line_dsr = 0x20;
constexpr uint8_t line_ri = 0x40;
constexpr uint8_t line_dcd = 0x80;

struct line;

struct line_ops {
    // Non-blocking: read from the far end while in_buf has room, write out
    // what out_buf holds, refresh modem_in.
    void (*pump)(line* l);
    // Speed in bit/s (0 when the divisor is 0) and the line-control byte
    // (word length, stop bits, parity); the break bit is set_break's.
    void (*set_params)(line* l, uint32_t bps, uint8_t lcr);
    // DTR (bit 0) and RTS (bit 1) of the modem-control register.
    void (*set_mcr)(line* l, uint8_t mcr);
    void (*set_break)(line* l, bool on);
    // Hang up and release; the modem lines stay as they are.
    void (*close)(line* l);
};

struct line {
    const line_ops* ops;
    void* impl;
    std::string name;  // as the user gave it, for messages

    uint8_t in_buf[line_in_capacity];  // ring: bytes from the far end
    size_t in_head;                    // index of the oldest byte
    size_t in_count;

    uint8_t out_buf[line_out_capacity + line_out_reserve];  // bytes to the far end
    size_t out_len;

    // true for a device with real modem-control wiring; false for a pty,
    // exec: or tcp: line, which holds its bytes back while RTS is low.
    bool modem_wired;
    uint8_t modem_in;  // line_cts | line_dsr | line_ri | line_dcd as they stand

    int wait_fd;         // descriptor a halt waits on, -1 for none
    bool wait_writable;  // the halt also waits for it to take output

    // The far end is gone: a device that went away, or a peer that ended.
    // A lost line reads as hung up (CTS on, DSR and DCD off), nothing more
    // comes in (what came before is still read) and bytes sent are dropped.
    bool lost;
    // A lost line that looks for its far end again by itself and comes back
    // as it was (a device: the same path, at most once a second). One that
    // does not has ended for good: opening its port again dials it anew.
    bool seeks;
    uint32_t losses;  // times it was lost, counted by the environment
    // A halt ends by this time of host_now_ms for the line's own sake (its
    // next look for the device); 0 for none.
    uint64_t wake_ms;
};

// Helpers over the two buffers, for the environments' pump functions.
size_t line_in_room(const line* l);
void line_in_put(line* l, const uint8_t* bytes, size_t n);  // n <= line_in_room
int line_in_take(line* l);                                  // byte, -1 when empty
// Up to n bytes from the head of in_buf into buf, oldest first; the count.
size_t line_in_take_run(line* l, uint8_t* buf, size_t n);
void line_out_consumed(line* l, size_t n);  // drop n sent bytes

// ---- what each environment provides --------------------------------------

// Opens the line of COM port (0-3); null on failure with the reason in
// `reason` (the line's name and the system's error).
line* host_open_line(int port, std::string* reason);
// The name of the port's line (0-3) as it would be opened now: the one the
// program named, else the environment's, else the port's default.
std::string host_line_name(int port);
// The line the program named for a port (bios_com_set_line), or null.
const char* machine_port_line(int port);
// The terminal the program described (bios_com_set_terminal): its type name,
// printable ASCII, never empty; and the size of its text region, each side
// 1-255 (a side not given follows the screen: 80 columns, its rows less one).
const char* machine_terminal_type();
void machine_terminal_size(int* cols, int* rows);
// What the terminal's Backspace sends (bios_com_set_erase): 7Fh unless told.
uint8_t machine_terminal_erase();
// The monotonic clock in milliseconds.
uint64_t host_now_ms();
// Non-blocking: pumps every open line, reads waiting terminal input into the
// keyboard buffer, brings the user's screen up to date when it is due.
void host_poll();
// Blocks until a line or the keyboard may have input, an open line can take
// output it holds, or the clock reaches deadline_ms. Flushes the screen first.
void host_wait(uint64_t deadline_ms);
// The text size of the user's window as the environment last learnt it,
// each side 1-255 (bios_window_size); the screen's own size where it has none.
void host_window_size(int* cols, int* rows);
// Shutdown hook.
void host_shutdown();  // restores the user's terminal (idempotent)

// ---- what the model offers the environments ------------------------------

// The lines the model has open, by port; null when closed. A line the
// program released (bios_com_release) is not among them: it stays open,
// without a chip, until its port is opened again (it is taken up as it
// is), another port is opened, the machine is reset or the program ends.
line* machine_line(int port);
// Closes the released lines, as the program's end does after a quit.
void machine_close_released_lines();
// Runs one delivery pass: due ticks, then pending serial interrupts.
// Returns true when it delivered anything.
bool machine_deliver();
// Resets the whole model to power-on (tests, and pc_power_on).
void machine_reset(int cols, int rows);

// The video screen of cells. The renderer reads it; dirty rows are marked
// on every change.
void video_reset(int cols, int rows);  // blank in 07h, cursor 0,0; at most 255 x 255
// A new size (at most 255 x 255): the cells that still fit stay where they
// were, new cells blank in 07h, the cursor kept inside, every row dirty.
void video_resize(int cols, int rows);
int video_cols();
int video_rows();
const screen_cell* video_cells();  // video_rows() * video_cols(), row after row
// The code points beside the cells (0: the byte stands), laid out as the
// cells; a row that never had one reads false here, its codes all 0.
const uint32_t* video_codes();
bool video_row_has_codes(int row);
bool video_row_dirty(int row);
void video_clear_dirty();
bool video_any_dirty();     // a row is dirty or the cursor moved
bool video_cursor_moved();  // the cursor moved, was shown or hidden since video_clear_dirty
screen_pos video_cursor();
bool video_cursor_shown();  // bios_show_cursor's last word; shown at power-on
bool video_take_bell();     // true once for each bell written (a renderer may drain them in one)
bool video_bell_pending();  // a bell waits to be taken

// The keyboard buffer: 16 entries. Returns false when it is full (the key is
// dropped, as the BIOS would beep).
bool kbd_buffer_put(uint16_t code);
int kbd_buffer_count();
// A key came that the program has not looked at (peeked or read) since.
bool kbd_buffer_unseen();
// bios_kbd_set_keypad's last word: false at power-on.
bool kbd_keypad_application();

// The key code a US PC keyboard gives for an ASCII character (scan code high,
// character low): Ctrl-letters for 01h-1Ah, Ctrl-Enter for 0Ah, Ctrl-2 for 0;
// a character with no key of its own is given alone.
uint16_t pc_key_of_ascii(uint8_t c);

// Shift-JIS and UTF-8, for the console, the renderer, the key decoder and
// paths. Bytes that have no counterpart become "?"; a mark of a character
// Shift-JIS lacks (platform/unicode.h) becomes that character in UTF-8.
std::string sjis_to_utf8(const char* sjis, size_t len);
std::string utf8_to_sjis(const char* utf8, size_t len);
// A DOS path as the file system names it: no drive, "/" for "\\" (a trail
// byte 5Ch is no separator), the Shift-JIS names in UTF-8.
std::string native_path(const char* dos);
// A text for the console streams: Shift-JIS characters, printable ASCII, tab
// and LF as they are; every other byte (control bytes, DEL, a byte that
// makes no Shift-JIS character) as \xNN, so that nothing in it acts on the
// user's terminal.
std::string console_text(const char* text, size_t len);

// The critical-error hook the DOS file services call, with a DOS code.
void dos_critical_error(int code);

// ---- how an environment tunes the model ------------------------------------

// A function that sees every port_out before it takes effect (the fake's
// trace of register writes); null for none. It stays over machine_reset.
using machine_port_out_fn = void (*)(uint16_t port, uint8_t value);
void machine_set_port_out_hook(machine_port_out_fn fn);
// For an environment whose host_now_ms costs more than a delivery pass
// should: a clock that is cheap to read and moves now and then (its units do
// not matter). Delivery passes then read host_now_ms only when it has moved,
// or after a few dozen passes. Null, the start, reads host_now_ms on every
// pass. It stays over machine_reset.
using machine_cheap_clock_fn = uint64_t (*)();
void machine_set_cheap_clock(machine_cheap_clock_fn fn);
// When the next tick falls due, on host_now_ms's clock.
uint64_t machine_next_tick_ms();
// How many reads the program made of UART registers since reset, a string
// read counting as one (for tests of the driver's register path).
uint64_t machine_uart_reads();
// Makes the next delivery pass poll the environment whatever the rate limit
// says (after a wait, or when a test has changed the world).
void machine_poll_soon();

// ---- between the model's own pieces ----------------------------------------

// The chips (uart.cpp), one per COM port, driven by the port dispatch.
void uart_attach(int port, line* l);  // a fresh chip on the line; null removes it
uint8_t uart_read(int port, int reg);
// A string read of the data register: up to n received bytes while data is
// ready, the one in RBR first and then those the line may send now, stopping
// before a byte with a line-status error (which waits for its LSR read).
// 0 with no chip or with the divisor latch open.
size_t uart_read_run(int port, uint8_t* buf, size_t n);
void uart_write(int port, int reg, uint8_t value);
// A string write of the transmit register: up to n bytes into the line's
// buffer while the transmitter reads ready; 0 with no chip, the divisor
// latch open or a break on.
size_t uart_write_run(int port, const uint8_t* buf, size_t n);
bool uart_irq_request(int port);  // the chip asks for its interrupt
void uart_irq_taken(int port);    // the 8259 took that request
bool uart_thr_ready(int port);    // the transmitter would take a byte
// An environment that learns of a receive error (overrun 02h, parity 04h,
// framing 08h, break 10h) reports it here, right after it put the byte that
// came with it into the line's buffer (or with the buffer empty, for an
// error without a byte). LSR shows it from the time that byte reaches RBR
// until LSR is read; a string read of the data register stops before it.
void uart_line_status(int port, uint8_t lsr_bits);

// A chip's interrupt request may have risen (a byte moved on into RBR, an
// interrupt enabled, OUT2 set, an error reported): the next delivery pass
// asks the chips again. Passes between such news skip the chips.
void machine_serial_news();

// Empties the keyboard buffer (keyboard.cpp), as power-on does.
void kbd_buffer_reset();
