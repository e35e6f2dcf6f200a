// Inside xproto: what its files give one another.
#pragma once

// 1 for Y, 0 for N or Esc, asked in a window of its own that sends nothing
// to the line meanwhile.
int xproto_ask_yes_no(const char* question);
// The protocol's cancel to the host and its rest drained: xproto_cancelled.
int xproto_cancel_host(int protocol);
