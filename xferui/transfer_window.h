// The transfer status window, "B PLUS": what is being transferred and how
// fast, and the display operations the transfer and packet layers call.
//
// Six labelled rows (file name, size, bytes processed, speed, retries, time
// still needed), each value at column 17 of its row; a value blanks what a
// longer earlier value left behind. The block check in use is marked on the
// top edge, at its right end. The display operations draw only while
// the window that transfer_window opened is the top window: when it could
// not be opened, or a question window stands over it, nothing is drawn and
// the session goes on all the same.
#pragma once

#include <cstdint>

constexpr int estimate_interval = 4;  // data packets between two estimates

// Switches XON/XOFF off (an XOFF of ours still holding the host is lifted
// first), opens the window, runs a B Plus session, closes the window and
// restores flow control. Gives the session's result: 0, or negative.
int16_t transfer_window(const char* download_dir);
// The window alone, as transfer_window opens it with its labels: 0, or -1
// when it cannot be opened (the display then draws nothing). Close puts
// back what it covered, and closes nothing when it had not opened.
int transfer_window_open();
void transfer_window_close();

void show_file_name(const char* name);  // its first 28 bytes, never half a character
void show_file_size(uint32_t size);
// Bytes processed, then the estimate when the size is known (above 0).
// packets: the data packets counted so far (see update_estimate).
void show_progress(uint32_t size, uint32_t done, uint16_t packets);
// Counts one retry (a NAK from the host, or a received packet that failed
// its check) and shows the count.
void show_retry();
// Marks the block check in use on the top edge: "CRC" when crc is non-zero,
// else the checksum.
void show_check(int crc);
// The speed since the call with packets 2, refreshed every
// estimate_interval calls after it; nothing while less than a second or
// less than one byte per second has been measured.
void update_estimate(uint32_t size, uint32_t done, uint16_t packets);
// Speed and time still needed; nothing when seconds_left is 0.
void show_estimate(uint32_t seconds_left, uint32_t bytes_per_second);

// Number writers at the window's write position in 0Fh, drawing only while
// the transfer window is on top. Each gives the bytes it wrote.
int put_decimal(uint32_t value);  // no leading zeros, "0" for zero
int put_int(int16_t value);       // "-" and the magnitude when negative
int put_hms(uint32_t seconds);    // h:mm:ss, hours at least two digits

// A question window opens over the transfer window (covered 1) or closes
// again (0): the display waits meanwhile.
void transfer_window_covered(int covered);

// Fills the table of operations the transfers call (this window's display,
// the questions, the keys that stay live while they wait) and hands it to
// them. line_status is the caller's: it runs whenever a transfer reads the
// line or a send waits, so that what shows the modem lines stays true.
void transfer_ui_install(void (*line_status)());

int16_t transfer_retries();  // retries since the program started (or the reset)

void transfer_window_reset();  // retries, estimate and window state cleared. For tests.
