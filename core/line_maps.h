// The line-end maps: what the host sends is changed before it is shown,
// what is typed before it is sent, by lists of named maps (--imap, --omap,
// IMAP, OMAP). Neither map touches a transfer, which reads the line itself.
#pragma once

#include <cstdint>

// Received: each a bit of a map set.
constexpr uint8_t imap_lfcrlf = 0x01;  // a bare LF also returns the carriage: CR LF
constexpr uint8_t imap_crlf = 0x02;    // a CR also feeds a line: CR LF
constexpr uint8_t imap_igncr = 0x04;   // CR dropped
constexpr uint8_t imap_ignlf = 0x08;   // LF dropped
constexpr uint8_t imap_delbs = 0x10;   // DEL shown as BS

// Sent.
constexpr uint8_t omap_crlf = 0x01;  // Enter sends CR LF ("crcrlf" says the same)
constexpr uint8_t omap_lf = 0x02;    // Enter sends LF
constexpr uint8_t omap_delbs = 0x04;
constexpr uint8_t omap_bsdel = 0x08;

// The names each list takes, for the reports of a bad one.
extern const char imap_names[];
extern const char omap_names[];

// A comma list of names into a map set (an empty list is none). 0, or -1
// for a name the list does not take (*maps unchanged).
int imap_parse(const char* list, uint8_t* maps);
int omap_parse(const char* list, uint8_t* maps);

// What the received map carries from one run to the next: whether the last
// byte was a CR, so that the LF of a CR LF cut between two runs is no bare LF.
struct imap_state {
    bool after_cr;
};

// Maps n received bytes into out (room for 2 * n): the count.
int imap_apply(uint8_t maps, imap_state* state, const uint8_t* in, int n, uint8_t* out);
// Maps one byte to send into out (room for 2): the count, 1 or 2.
int omap_byte(uint8_t maps, uint8_t b, uint8_t* out);
