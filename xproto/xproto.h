// The transfers TSUBAME leaves to the programs Debian keeps for them: ZMODEM,
// YMODEM and XMODEM (lrzsz's rz sz rb sb rx sx) and Kermit (gkermit). The
// helper runs on pipes of its own; TSUBAME relays its bytes to and from the
// open line through the serial driver, so the line's locks, flow control and
// escaping stay its own. Downloads land in a private quarantine first and
// are moved into the download directory under TSUBAME's rules for a host's
// names.
#pragma once

#include <cstdint>

constexpr int xproto_zmodem = 0;
constexpr int xproto_ymodem = 1;
constexpr int xproto_xmodem = 2;
constexpr int xproto_kermit = 3;

// Results of a transfer.
constexpr int xproto_ok = 0;
constexpr int xproto_failed = -1;     // the helper failed, the line hung up or went silent
constexpr int xproto_cancelled = -2;  // Space or Esc
constexpr int xproto_missing = -3;    // the helper program is not installed (told)
constexpr int xproto_quit = -4;       // Alt-Q during the transfer: the program is to end
constexpr int xproto_refused = -5;    // no transfer: the user gave no name

constexpr int xproto_dir_size = 1024;

struct xproto_settings_t {
    char download_dir[xproto_dir_size];  // DOWNLOADDIR; empty for the current directory
    uint8_t autostart;                   // AUTOSTART: a host's start sequence starts a transfer
};
inline constexpr xproto_settings_t xproto_defaults = {"", 1};
extern xproto_settings_t xproto_settings;

// Alt-G: the protocol menu, for XMODEM the name asked, then the receive.
int xproto_receive_key();
// Alt-O: the protocol menu, the names asked, then the send.
int xproto_send_key();

// Receives with protocol; first (len bytes) are the host's bytes already
// read from the line, which the helper gets before the line's next ones.
// name: what an XMODEM download is called (ignored by the others).
int xproto_receive(int protocol, const uint8_t* first, int len, const char* name);
// Sends the files named (blanks between, wildcards expanded).
int xproto_send(int protocol, const char* names, const uint8_t* first, int len);
// A host's receiver is ready (ZRINIT): asks for the names and sends them
// with ZMODEM, or refuses (Esc) with the cancel that ends the host's rz.
int xproto_answer_receiver(const uint8_t* first, int len);

// Up to n of the bytes the line brought during the last transfer that its
// helper did not take before it ended (the host's text after it), oldest
// first; the count, 0 when none is left.
int xproto_take_leftover(uint8_t* buf, int n);

// ---- autostart: a host's start sequence in what it sends ------------------

constexpr int xproto_found_none = 0;
constexpr int xproto_found_zrqinit = 1;  // a ZMODEM sender's request: receive
constexpr int xproto_found_zrinit = 2;   // a ZMODEM receiver is ready: send
constexpr int xproto_found_kermit = 3;   // a Kermit send-initiation: receive

constexpr int xproto_header_max = 6;

// The bytes of a start sequence seen so far; a sequence may be split across
// runs, so the detector keeps the part it has.
struct xproto_detector {
    uint8_t held[xproto_header_max];
    int held_len;
};

void xproto_detector_reset(xproto_detector* d);
// Scans run[0..len). On a find: what was found, *end the index in run just
// after its last byte, and held/held_len the whole sequence (which may have
// begun in an earlier run). xproto_found_none with the detector keeping any
// start of a sequence at the run's end.
int xproto_scan(xproto_detector* d, const uint8_t* run, int len, int* end);

// ---- the helper's progress, from what it writes to its standard error ------

constexpr int xproto_text_max = 80;

struct xproto_progress {
    char name[xproto_text_max + 1];     // the file in transfer, cleaned
    char message[xproto_text_max + 1];  // its last line, cleaned
    uint32_t size;                      // 0 unknown
    uint32_t done;
    bool have_done;  // the helper gave a count of its own
    uint32_t errors;
    char line[256];  // the line being read
    int line_len;
};

void xproto_progress_reset(xproto_progress* p);
// Takes n bytes of its standard error; lines end at CR or LF. True when
// something shown changed.
bool xproto_progress_take(xproto_progress* p, const uint8_t* bytes, int n);

// ---- downloads out of the quarantine -------------------------------------

// Moves each regular file of the quarantine into dir under a host's name's
// rules (last component only, no control bytes or wildcards, no leading
// dot, created new, never through a link; an existing name asked about),
// then removes the quarantine. The count moved.
int xproto_move_out(const char* quarantine, const char* dir);
// The local name a host's name becomes (in place, Shift-JIS, at most 255
// bytes): never empty, never "." or "..", no separator.
void xproto_clean_name(char* name);
