// The menu of the modem-control lines (Alt-M): DTR and RTS raised or
// dropped, and pulsed low to reset or boot a board.
#pragma once

// Opens the menu beside the main menu. On a line with modem-control wiring
// an item raises or drops DTR or RTS (kept for the port's next opening), or
// drops one for PULSEMS milliseconds and raises it again, the keys and the
// line live meanwhile; the status cells follow at once. On a line without
// (exec:, tcp:, telnet:, a pty) every item says it does not apply and
// choosing one does nothing.
void modem_menu();
