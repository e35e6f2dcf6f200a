// The terminal as the host meets it, chosen from the command line and the
// configuration: the host's code, what Backspace sends, and what the line
// tells the host of the terminal.
#pragma once

#include <cstdint>

// Chooses the host's code for the configured port's line, both directions
// afresh: -c's, else the configuration's HOSTCODE; with neither, an exec:
// line speaks the user's locale's code (when it is one of the host codes)
// and any other line Shift-JIS.
void select_host_code();

// What Backspace sends: DEL in the ANSI terminal, as today's terminals
// send it (unless BACKSPACE BS), BS in the plain one.
uint8_t backspace_byte();

// What the lines tell a host of the terminal (a telnet peer, an exec:
// program's pseudo-terminal): the terminal region, as the emulation or the
// plain terminal takes it.
void describe_terminal();
