// Packet text and the file services of the transfer layer: T packets and the
// failure packet, the file-information packet, reading bytes and decimal
// numbers out of a packet, the check over a file's first bytes for a resumed
// transfer, file size, date and time.
#pragma once

#include <cstdint>

#include "bplus/packet.h"

struct file_info_record {
    int16_t valid;
    uint8_t data_type;
    uint8_t compression;
    int32_t numbers[6];  // length, time zone, date, time, date, time
    uint8_t name[258];   // length byte, the name, NUL
};

extern file_info_record file_info;
extern int16_t parse_error;
extern char* local_file_name;  // the local file of the transfer, or null

int16_t send_t_packet(const char* text);
void send_FP(const char* text);
int16_t send_ti_packet();
void parse_begin(const packet_buffer* buffer, int offset);
uint8_t parse_byte();
int32_t parse_number();
int32_t resume_setup(int32_t count);
int get_file_info(const char* name, int32_t numbers[6]);
int set_file_time_from(const char* name, const int32_t numbers[6]);
// Writes value (unsigned decimal) and a NUL at dest, or at the cursor when
// dest is null; the cursor stays on the NUL. Gives the cursor.
char* format_decimal(uint32_t value, char* dest);
char* format_decimal_sp(uint32_t value, char* dest);  // then a space
