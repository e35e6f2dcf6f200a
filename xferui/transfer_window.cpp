// The transfer status window.
#include "xferui/transfer_window.h"

int16_t retry_count = 0;

void show_retry() { ++retry_count; }
