// The screen's settings: the backlog's size and the colours, as the
// configuration file sets them, and the kind of terminal.
#pragma once

#include <cstdint>

struct screen_settings_t {
    int16_t backlog_lines;  // lines the backlog keeps, 0-800
    int16_t view_lines;     // height of the backlog viewer's pane
    uint8_t color1;         // received text
    uint8_t color1_back;    // color1 & F0h: clearing and scrolling the terminal
    uint8_t color2;         // the viewer's lines
    uint8_t color2_back;    // color2 & F0h: the viewer's pane
    uint8_t color3;         // the " BACK LOG " bar
    uint8_t color4;         // the title bar
    uint8_t ansi;           // 1: the ANSI/VT terminal; 0: the plain terminal
    uint8_t host_code;      // the host's text code (host_code in platform/hostcode.h)
    uint8_t
        ambiwidth;  // columns of an East Asian ambiguous character: 1, 2, 0 as the host code says
    uint8_t backspace;  // what Backspace sends in the ANSI terminal: 0 DEL (7Fh), 1 BS (08h)
};

inline constexpr screen_settings_t screen_defaults = {800,  12,   0x0F, 0x00, 0x70, 0x70,
                                                      0xF0, 0xB0, 0,    0,    0,    0};

extern screen_settings_t screen_settings;
