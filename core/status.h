// The status cells at the right end of the title row: T (auto-type), L (log),
// and C R D C R from the modem-status lines (DCD, RI, DSR, CTS) and R D from
// the modem-control lines (RTS, DTR). A lit cell is yellow on black.
#pragma once

void status_set_template(const char* text);  // at most 16 characters, else ignored
void status_refresh();                       // redraws the cells when a shown value changed
void status_draw();                          // writes the loaded cells on row 0
void status_reset();                         // no template, empty cache. For tests.
