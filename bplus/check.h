// The block check that every B Plus packet ends with, and the sequence
// digits. One register serves sending, receiving and the file check of a
// resumed transfer: with crc_mode on it is CRC-16 (polynomial 1021h, start
// FFFFh, no reflection, no final XOR); with it off an 8-bit rotating
// checksum with end-around carry.
#pragma once

#include <cstdint>

extern uint16_t crc_mode;  // 0: checksum; otherwise CRC-16
extern const uint16_t crc_table[256];

constexpr int check_start = 0;
constexpr int check_add = 1;
constexpr int check_read = 2;

// Starts (with the byte), adds the byte, or reads; gives the register.
uint16_t block_check(int operation, uint8_t byte);
void block_check_bytes(const uint8_t* bytes, int count);
// "0".."9": the next digit, "0" after "9" and after anything above it.
uint8_t next_seq(uint8_t digit);
