// What a transfer asks of the user interface: it shows its progress, asks
// its questions and lets the user act while it waits, all through one
// table that the layer above fills and hands over before a session. Until
// then a quiet table stands in: nothing is shown, no key is served or read,
// every question is answered no, and no name is given.
#pragma once

#include <cstdint>

struct bplus_ui_ops {
    // Each turn of a wait for the line: the keys the user acts with while a
    // transfer runs (the backlog viewer's, Alt-W), extended keys taken.
    void (*serve_keys)();
    // Then the code (1-255) of a waiting plain character, taken; -1 when none
    // waits (an extended key that serve_keys left is not a character either).
    int16_t (*read_char)();
    // The line was read, or a send waits: the modem lines may have changed.
    void (*line_status)();
    void (*show_file_name)(const char* name);
    void (*show_file_size)(uint32_t size);
    // Bytes processed of size; packets: the data packets counted so far.
    void (*show_progress)(uint32_t size, uint32_t done, uint16_t packets);
    // One retry more: a NAK from the host, or a received packet that failed its check.
    void (*show_retry)();
    // The block check the transfer runs with: CRC-16 when crc is non-zero,
    // else the 8-bit checksum, which lets more damage through.
    void (*show_check)(int crc);
    // The file ended with fewer or more bytes than its file information
    // announced.
    void (*tell_size_differs)(uint32_t received, uint32_t announced);
    // 1 for yes, 0 for no (also when the question cannot be shown).
    int (*ask_yes_no)(const char* question);
    // 0 with a non-empty name in buffer (51 bytes), -1 when empty or cancelled.
    int (*ask_file_name)(char* buffer);
};

// The table every later transfer uses (kept, not copied); null puts the
// quiet table back. Every entry must be set.
void bplus_set_ui(const bplus_ui_ops* ops);
const bplus_ui_ops& bplus_ui();
