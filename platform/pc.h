// The PC that TSUBAME runs on: ports and interrupts, the BIOS data area, the
// video and keyboard BIOS, and the machine's power switch.
//
// Principles of operation
//   There is one thread. Interrupts are delivered only at the machine's entry
//   points: cpu_halt, cpu_idle, cpu_enable, the keyboard BIOS calls, port_in
//   and port_in_string on a UART register, and the DOS process call. A
//   delivery runs the handler installed on the vector (get_vector/
//   set_vector), as the hardware would. The serial IRQ of a port stays in
//   service until 20h is written to port 20h. Every 55 ms of the monotonic
//   clock the handler on vector 1Ch runs once; ticks that fell due while the
//   program was busy are all delivered.
//   cpu_disable/cpu_enable are the interrupt flag: while it is clear nothing
//   is delivered.
//
//   Everything the program draws goes into the video BIOS's screen of cells;
//   a renderer shows that screen on the user's terminal. Keys come out of a
//   16-entry keyboard buffer as 16-bit codes, scan code in the high byte.
//
// Two machines implement this header: the POSIX one that the program runs
// on, and a scripted fake for unit tests (fake.h).
#pragma once

#include <cstdint>

// ---- ports and interrupts -------------------------------------------------

using isr_fn = void (*)();

// The 8259 interrupt controller.
constexpr uint16_t pc_pic_command = 0x20;  // write: commands; read: the in-service bits
constexpr uint16_t pc_pic_mask = 0x21;     // a set bit masks its IRQ
constexpr uint8_t pc_pic_eoi = 0x20;       // command: non-specific end of interrupt

// Vectors: IRQ n is vector pc_vector_irq0 + n. COM1 and COM3 use IRQ 4,
// COM2 and COM4 IRQ 3.
constexpr uint8_t pc_vector_irq0 = 0x08;
constexpr uint8_t pc_vector_user_tick = 0x1C;  // runs on every tick, after the BIOS's own
constexpr uint64_t pc_tick_ms = 55;            // the tick's period (18.2 a second)

constexpr int pc_com_irq(int port) {  // port 0-3
    return (port & 1) ? 3 : 4;
}
constexpr uint8_t pc_com_vector(int port) {
    return static_cast<uint8_t>(pc_vector_irq0 + pc_com_irq(port));
}
constexpr uint8_t pc_com_pic_bit(int port) {  // the port's IRQ in pc_pic_mask
    return static_cast<uint8_t>(1u << pc_com_irq(port));
}

uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);
// A string read of a UART's data register, as a repeated byte input does:
// up to n received bytes into buf while data is ready, stopping before a
// byte with a line-status error (the LSR read reports it first). The count;
// 0 at any other port.
int port_in_string(uint16_t port, uint8_t* buf, int n);
// A string write to a UART's transmit register, as a repeated byte output
// does: the bytes the transmitter takes now, oldest first, as many as the
// line's buffer has room for while the transmitter reads ready (a byte-by-
// byte writer that polled THRE before each byte would get as far). The count
// taken: 0 while the transmitter is busy, a break is on or the divisor latch
// is open, and at any other port. Not an entry point: nothing is delivered.
int port_out_string(uint16_t port, const uint8_t* buf, int n);

// The handler on an interrupt vector, or null when none was installed (the
// machine then does nothing for that interrupt).
isr_fn get_vector(uint8_t vector);
void set_vector(uint8_t vector, isr_fn handler);

void cpu_disable();
void cpu_enable();

// Waits until the next interrupt (a received byte, a key, a tick) and
// delivers it. Returns at once when one is already due, or when a key came
// that the program has not looked at (peeked or read) since; a key it looked
// at and left does not keep it awake. Before it blocks the renderer brings
// the user's screen up to date.
void cpu_halt();
// The same for a program with nothing to time: waits for a received byte, a
// key or a signal, not for the tick. The ticks that came due meanwhile run
// when it wakes, one handler run each, oldest first, so every count the tick
// keeps is as exact as with cpu_halt.
void cpu_idle();

// Milliseconds of the machine's monotonic clock, the one the tick follows
// (a PC would count them on a timer channel of its own).
uint64_t pc_clock_ms();
// cpu_halt, but it wakes by the time pc_clock_ms reaches deadline_ms at the
// latest, whichever comes first: a wait shorter than a tick halts too.
void cpu_halt_until(uint64_t deadline_ms);

// The I/O recovery pause between two accesses to a UART register.
void io_pause();

// ---- BIOS data area (segment 0040h) --------------------------------------

constexpr uint16_t bda_com_base = 0x0000;     // 4 words: COM1..COM4 base addresses
constexpr uint16_t bda_screen_cols = 0x004A;  // word: number of columns
constexpr uint16_t bda_last_row = 0x0084;     // byte: number of rows - 1

// Reading a COM base word (bda_com_base + 2 * port) opens that port's line
// when it is not open yet; the word is 0 when it cannot be opened, and
// bios_com_failure gives the reason (the line's name and the system's error).
uint16_t bios_data_word(uint16_t offset);
uint8_t bios_data_byte(uint16_t offset);
const char* bios_com_failure(int port);
// Names what a port's line is (a device path, exec:COMMAND, tcp:HOST:PORT or
// telnet:HOST:PORT) before the port opens; null or "" leaves it to the
// machine (its environment, else its default).
void bios_com_set_line(int port, const char* name);
// What a port's line is, as it would be opened now: the name given above,
// else the machine's own choice (its environment, else its default); as it
// stands, control bytes and all. "" for no such port. Valid until the next
// call for the same port.
const char* bios_com_line_name(int port);
// The terminal the lines describe to their peers: its type name (a telnet
// peer's TERMINAL-TYPE, a command's TERM) and the size of its text region
// (a telnet peer's window size, a command's pty). Set before the port opens;
// until then "DUMB", 80 columns by the screen's rows less the title bar. A
// size set while a line is open reaches its peer too: a command's pty takes
// it (the command gets SIGWINCH), a telnet peer that agreed to NAWS is sent it.
void bios_com_set_terminal(const char* type, int cols, int rows);
// What the terminal's Backspace sends, for a command's pty to take as its
// erase character (a login's modes); 7Fh until told. Set before the port opens.
void bios_com_set_erase(uint8_t erase);

// The program is done with a port's chip. Its line stays open underneath:
// opening the same port again takes it up as it was (nothing is hung up),
// and only opening another port, or the program's end, closes it (an exec:
// command is hung up, a device's locks are dropped). The modem lines stay as
// they are. A line whose peer has ended is dialled anew when its port opens
// again (the command started again, the connection made again); when that
// fails the port fails, and the next opening takes the ended line up as it is.
void bios_com_release(int port);

// What became of the open port's line since the program last asked: one
// answer for each change, so each is told once. Cheap: it reads what the
// machine noted and never waits. Bytes that came before a loss are read
// first (the loss is told once the line holds none of them); a line that
// went and came back between two questions tells its loss, then its return.
constexpr int bios_line_steady = 0;  // nothing new (or no line open)
constexpr int bios_line_lost =
    1;  // it went away; the machine looks for it and reopens it as it was
constexpr int bios_line_ended = 2;  // its peer ended; opening the port again dials it anew
constexpr int bios_line_back = 3;   // it is there again: found again, or dialled anew
int bios_com_line_event(int port);
// Whether the open port's line has modem-control lines that DTR and RTS
// drive: a serial device does; a pty, exec:, tcp: and telnet: do not.
// False when the port is not open.
bool bios_com_modem_wired(int port);

// ---- video BIOS (page 0) --------------------------------------------------

struct screen_pos {
    uint8_t col;
    uint8_t row;
};

struct screen_rect {  // all four bounds inclusive
    uint8_t left;
    uint8_t top;
    uint8_t right;
    uint8_t bottom;
};

struct screen_cell {
    uint8_t ch;
    uint8_t attr;  // background in the high four bits, foreground in the low four
};

// Writes len bytes at pos in one attribute; a Shift-JIS pair takes two cells.
// The teletype codes 07h (bell), 08h (back), 0Ah (line down) and 0Dh (column
// 0) are carried out instead of shown. With move_cursor the cursor ends after
// the last cell written, else it stays where it was.
void bios_write_string(uint8_t attr, screen_pos pos, int len, const uint8_t* text,
                       bool move_cursor);
// Writes count cells at pos, row-wise; the cursor does not move.
void bios_write_cells(screen_pos pos, int count, const screen_cell* cells);
// Reads count cells starting at pos.
void bios_read_cells(screen_pos pos, int count, screen_cell* cells);
// Beside the cells, the character each shows where its byte cannot say:
// one Shift-JIS lacks, or one that takes fewer columns than its Shift-JIS
// form. A cell with code point 0 shows its byte; a character two columns
// wide has its code point in both of its cells, whose bytes are a
// Shift-JIS pair. Every other write gives the cells it writes code point 0.
void bios_write_cells_unicode(screen_pos pos, int count, const screen_cell* cells,
                              const uint32_t* codes);
// Reads the code points of count cells starting at pos (0 where the byte stands).
void bios_read_codes(screen_pos pos, int count, uint32_t* codes);
// Scrolls the rectangle by count lines, filling with blanks in attr; count 0
// blanks it.
void bios_scroll_up(int count, screen_rect rect, uint8_t attr);
void bios_scroll_down(int count, screen_rect rect, uint8_t attr);
screen_pos bios_get_cursor();
void bios_set_cursor(screen_pos pos);
// The cursor shown (as at power-on) or hidden; where it is does not change.
void bios_show_cursor(bool shown);
// Writes the cell count times from the cursor on, without moving it.
void bios_write_cell_repeat(screen_cell cell, int count);
// The text size the user's window has now, each side 1-255 (a larger side
// counts as 255): what the screen could take. The screen keeps its own size
// (the BIOS data area's) until the program gives it another.
void bios_window_size(int* cols, int* rows);
// Gives the screen a new text size, each side 1-255: the cells that still
// fit keep their places, the new ones are blanks in 07h, the cursor stays
// inside, and the BIOS data area tells the new size.
void bios_set_video_size(int cols, int rows);

// ---- keyboard BIOS --------------------------------------------------------

// The waiting key's code, left in the buffer, or 0 when none waits. Never
// waits. No key ever has the code 0.
uint16_t bios_kbd_peek();
// Waits (halting) for a key, removes it and gives its code.
uint16_t bios_kbd_read();
// Whether the keypad's keys must be told apart from the top row's (their
// codes then carry the keypad's scan codes wherever the user's terminal can
// say so: it is asked for its keypad sequences while this is set).
void bios_kbd_set_keypad(bool application);

// ---- power ----------------------------------------------------------------

// Switches the machine on: the BIOS data area gets the terminal's size, the
// clock starts. The program calls it once, before anything else here.
void pc_power_on();
