// The backlog store. The ring's counters live in the screen's record
// (scr.backlog); this unit is what reads and writes them.
#include "screen/backlog.h"

#include <cstdlib>
#include <cstring>

#include "screen/screen_settings.h"

namespace {

constexpr int max_backlog_lines = 800;

uint8_t* slot_bytes(int slot) {
    return scr.backlog.lines + slot * backlog_slot_size;
}

}  // namespace

int backlog_init() {
    if (screen_settings.backlog_lines < 0 || screen_settings.backlog_lines > max_backlog_lines)
        return -1;
    auto* block =
        static_cast<uint8_t*>(std::calloc(screen_settings.backlog_lines + 1, backlog_slot_size));
    if (block == nullptr) return -1;
    std::free(scr.backlog.lines);
    scr.backlog = {block, static_cast<int16_t>(screen_settings.backlog_lines - 1), 0, 0, 0};
    return 0;
}

void backlog_reset() {
    std::free(scr.backlog.lines);
    scr.backlog = {nullptr, -1, 0, 0, 0};
}

int16_t backlog_slot(int16_t relative) {
    // With no ring (BUFFERSIZE 0) every line lives in the block's one slot.
    if (scr.backlog.last_index < 0) return 0;
    int slot = scr.backlog.cur_line + relative;
    if (slot < 0) slot += scr.backlog.last_index + 1;
    return static_cast<int16_t>(slot);
}

int backlog_held() {
    return scr.backlog.line_count;
}

const uint8_t* backlog_text(int relative) {
    return slot_bytes(backlog_slot(static_cast<int16_t>(relative))) + 1;
}

int backlog_length(int relative) {
    const int len = slot_bytes(backlog_slot(static_cast<int16_t>(relative)))[0];
    return len < backlog_line_max ? len : backlog_line_max;
}

void backlog_store_byte(int col, uint8_t b) {
    slot_bytes(scr.backlog.cur_line)[1 + col] = b;
}

void backlog_store_bytes(int col, const uint8_t* bytes, int n) {
    std::memcpy(slot_bytes(scr.backlog.cur_line) + 1 + col, bytes, static_cast<size_t>(n));
}

void backlog_finish_line(int len) {
    slot_bytes(scr.backlog.cur_line)[0] = static_cast<uint8_t>(len);

    ++scr.backlog.cur_line;
    if (scr.backlog.cur_line > scr.backlog.last_index) scr.backlog.cur_line = 0;
    // An empty ring (BUFFERSIZE 0) holds no finished line.
    int16_t most = scr.backlog.last_index < 0 ? 0 : scr.backlog.last_index;
    ++scr.backlog.line_count;
    if (scr.backlog.line_count > most) scr.backlog.line_count = most;
}

int backlog_push_line(const uint8_t* text, int len) {
    if (scr.backlog.lines == nullptr) return -1;
    if (len > backlog_line_max) len = backlog_line_max;
    if (len < 0) len = 0;
    backlog_store_bytes(0, text, len);
    backlog_finish_line(len);
    return 0;
}
