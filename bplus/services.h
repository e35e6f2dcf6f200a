// Packet text and the file services of the transfer layer: T packets and the
// failure packet, the file-information packet, reading bytes and decimal
// numbers out of a packet, the check over a file's first bytes for a resumed
// transfer, file size, date and time.
//
// Dates and times travel as decimal numbers: the date as YYYYMMDD, the time
// as seconds after midnight (even: DOS keeps two-second steps).
#pragma once

#include <cstdint>

#include "bplus/packet.h"

constexpr int32_t file_time_zone = -540;  // minutes, what TSUBAME always reports

// A packet whose data is text: the result of send_current, or -1 with
// nothing sent when no buffer is free or the text does not fit a packet.
int16_t send_t_packet(const char* text);
// The failure packet "F" + text (reason letter first), at most once while
// fail_state is 0; it sets fail_state to 1.
void send_FP(const char* text);
// The "TI" packet from file_info; numbers go out signed (the time zone as
// "-540"), each followed by a space. -1 when no buffer is free.
int16_t send_ti_packet();

// The reader never leaves the packet's data: an offset past the end is
// taken as the end. parse_begin clears parse_error.
void parse_begin(const packet_buffer* buffer, int offset);
uint8_t parse_byte();  // 0 with parse_error set when the data is exhausted
// Leading spaces skipped, an optional "-", digits; the one blank that ends
// the field is taken too, not more (a byte 20h after it is the next field's).
// The end of the data ends a number without error (an empty field is 0); a
// stray character sets parse_error. 32-bit arithmetic wraps.
int32_t parse_number();
void skip_blanks();    // past any spaces at the reader
int parse_position();  // the data offset the reader stands at

// Files here are opened to read as local_file_mode (bplus/names.h) says:
// the host's name only as an ordinary file of its own.
//
// The count of bytes read from the start of local_file_name, at most count
// but always the first byte, with the block check run over them (read it
// with check_read); 0 for an empty file, -1 on any failure. Sends the wait
// signal after every chunk once 8 seconds have passed.
int32_t resume_setup(int32_t count);
// Fills numbers from the file: length, time zone, date, time, date, time.
// 0, or -1 when it cannot be opened or asked.
int get_file_info(const char* name, int32_t numbers[6]);
// Sets the file's date and time from numbers 3 and 4. 0, or -1 when the
// file cannot be opened or the numbers name no real moment (the file is
// then left as it was).
int set_file_time_from(const char* name, const int32_t numbers[6]);

// format_decimal (bplus/bplus.h), then a space.
char* format_decimal_sp(uint32_t value, char* dest);

// Back to program start: reader and cursor forgotten, file_info cleared,
// local_file_name null (not freed), no longer the host's. For tests.
void services_reset();
