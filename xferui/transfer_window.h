// The transfer status window: what is being transferred and how fast.
#pragma once

#include <cstdint>

extern int16_t retry_count;  // retries in this transfer

// Counts one retry (a NAK from the host, or a received packet that failed
// its check) and shows the count.
void show_retry();
