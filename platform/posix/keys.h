// The key decoder of the user's terminal: bytes as the terminal sends them
// become keyboard BIOS codes in the keyboard buffer. tty_read_input feeds it
// from standard input; tests feed it directly.
//
// A lone Esc, or a sequence or character cut off at the end of what arrived,
// waits keys_esc_delay_ms for the rest; then it is decided by itself (an Esc
// alone is the Esc key, a cut-off character is dropped). Keys that find the
// keyboard buffer full wait in the decoder, in order, and follow as it
// empties.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/codeset.h"

constexpr uint64_t keys_esc_delay_ms = 50;

// Forgets pending input and waiting keys; input is text in the codeset.
// Without a call the codeset is the locale's.
void keys_reset(tty_codeset cs);
// Bytes that arrived at now (host_now_ms time).
void keys_decode(const uint8_t* bytes, size_t len, uint64_t now);
// Decides what has waited long enough by now, and moves waiting keys into
// the keyboard buffer while it has room.
void keys_tick(uint64_t now);

// ---- the input side of the user's terminal

// The descriptor that key input arrives on, -1 while the terminal belongs to
// a child process.
int tty_input_fd();
// Whether the decoder has room for what one read can bring. While it has
// none the input is left unread; waiting keys moving into the keyboard
// buffer (tty_read_input, once tty_input_deadline falls due) make room.
bool tty_input_room();
// Reads what the input descriptor holds and decodes it into keys for the
// keyboard buffer (kbd_buffer_put). Never blocks.
void tty_read_input();
// When a lone Esc (or an unfinished sequence) becomes a key by itself, in
// host_now_ms() time; UINT64_MAX when nothing is pending. tty_read_input
// delivers it once the time has come.
uint64_t tty_input_deadline();
