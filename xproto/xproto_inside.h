// Inside xproto: what its files give one another.
#pragma once

#include <cstdint>

// 1 for Y, 0 for N or Esc, asked in a window of its own that sends nothing
// to the line meanwhile.
int xproto_ask_yes_no(const char* question);
// The protocol's cancel to the host and its rest drained: xproto_cancelled.
// The text the host ended on is kept for the terminal (xproto_take_leftover).
int xproto_cancel_host(int protocol);
// Where the text that ends bytes starts: the first line end of the run of
// text (no protocol data) they end with; n when there is none.
int xproto_text_tail(const uint8_t* bytes, int n);
