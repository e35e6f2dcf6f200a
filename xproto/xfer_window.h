// The window of an external transfer, titled with the protocol's name: the
// file, its size, the bytes so far, the rate, the estimate, the errors the
// helper told, a bar of the part done when the size is known, and the
// helper's last line.
#pragma once

#include <cstdint>

#include "xproto/xproto.h"

// 0, or -1 when it cannot be opened (nothing is drawn then).
int xwin_open(const char* title);
void xwin_close();
// Draws the values; done is the helper's count when it gives one, else the
// bytes relayed. elapsed_s: seconds since the transfer started.
void xwin_show(const xproto_progress* p, uint32_t relayed, int32_t elapsed_s);
