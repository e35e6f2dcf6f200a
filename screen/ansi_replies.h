// The ANSI terminal's replies to the host (device status, attributes): a
// queue the main loop empties onto the line, and its pace. A host that
// takes its own echo for a new question (a line that echoes, a command
// that copies its input back) would otherwise keep the line busy for
// ever: ansi_reply_burst replies go at once, then one each
// ansi_reply_gap_cs hundredths of a second.
#pragma once

#include <cstdint>

constexpr int ansi_reply_capacity = 256;
constexpr int ansi_reply_burst = 4;
constexpr int32_t ansi_reply_gap_cs = 25;

struct ansi_replies {
    char bytes[ansi_reply_capacity] = {};
    int len = 0;
    int credit = ansi_reply_burst;  // replies that may go now
    int32_t clock = 0;              // when the credit last grew (hundredths of the day)
};

// Queues a reply whole, or drops it: past the pace, or with the queue full.
void ansi_reply(ansi_replies* q, const char* text, int len);
void ansi_reply(ansi_replies* q, const char* text);
// Copies up to size bytes, oldest first, into out and gives their count.
int ansi_replies_take(ansi_replies* q, char* out, int size);
