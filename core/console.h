// The device-console options on the terminal loop's two paths: time stamps,
// the received and sent maps, the hex view, local echo and the pacing of
// what is sent. With none of them set both paths are as they always were:
// the terminal loop asks console_shapes_received and takes its own way when
// it says no; every code sent goes through console_send_list, which then
// sends it as it is.
#pragma once

#include <cstdint>

#include "core/stamps.h"

struct console_settings_t {
    stamp_format stamps;  // -t, TIMESTAMP
    uint8_t imap;         // --imap, IMAP: imap_ bits (core/line_maps.h)
    uint8_t omap;         // --omap, OMAP: omap_ bits
    uint8_t echo;         // --echo, ECHO: 1 shows what is sent as if the host echoed it
    uint16_t char_delay;  // --char-delay, CHARDELAY: ms between two bytes sent
    uint16_t line_delay;  // --line-delay, LINEDELAY: ms more after each CR sent
};

inline constexpr console_settings_t console_defaults = {stamp_format::off, 0, 0, 0, 0, 0};
constexpr uint16_t console_delay_max = 10000;  // ms, for either delay

extern console_settings_t console_settings;

// A delay as the command line and the configuration file give it: ms in
// digits only ("2s", "-5" and "" are none), 0 to console_delay_max; -1 for
// anything else.
int32_t console_delay_of(const char* text);

// Received runs take console_show_received instead of the plain way.
bool console_shapes_received();
// A run from the line (or echoed): mapped, stamped, logged and drawn, and
// into the hex view while it is open.
void console_show_received(const uint8_t* run, int len);
// A notice of the program's own on a line of its own (beneath the hex view
// while it is open); the next received byte starts a stamped line.
void console_show_notice(const char* text, int len);

// Sends each code up to the first negative one: mapped, paced, echoed (as
// it is, at once, unechoed while none of those is set).
void console_send_list(const int16_t* list);
// Sends bytes as they are (no map, no echo), paced: the hex send.
void console_send_raw(const uint8_t* bytes, int n);

// Alt-H: the hex view on or off.
void console_toggle_hexview();

// Settings, maps' carry, stamps and pacing back to their start. For tests.
void console_reset();
