// The backlog store. The ring's counters live in the screen's record
// (scr.backlog); this unit is what reads and writes them.
#include "screen/backlog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "screen/screen_settings.h"

namespace {

constexpr int max_backlog_lines = 800;

uint8_t* slot_bytes(int slot) {
    return scr.backlog.lines + slot * backlog_slot_size;
}

// A slot's code points: their count, then one word a cell, its column in
// the top byte and the code point (at most 10FFFFh) below.
constexpr int code_col_shift = 24;
constexpr uint32_t code_point_mask = 0x1FFFFF;

void drop_codes(int slot) {
    std::free(scr.backlog.codes[slot]);
    scr.backlog.codes[slot] = nullptr;
}

void free_store() {
    if (scr.backlog.codes != nullptr)
        for (int slot = 0; slot <= std::max<int>(scr.backlog.last_index, 0); ++slot)
            std::free(scr.backlog.codes[slot]);
    std::free(scr.backlog.codes);
    std::free(scr.backlog.lines);
}

void keep_codes(int slot, const uint32_t* codes, int len) {
    drop_codes(slot);
    if (codes == nullptr) return;
    uint32_t n = 0;
    for (int c = 0; c < len; ++c) n += codes[c] != 0 ? 1 : 0;
    if (n == 0) return;
    auto* kept = static_cast<uint32_t*>(std::malloc((n + 1) * sizeof(uint32_t)));
    if (kept == nullptr) return;
    kept[0] = n;
    uint32_t* at = kept + 1;
    for (int c = 0; c < len; ++c)
        if (codes[c] != 0)
            *at++ = static_cast<uint32_t>(c) << code_col_shift | (codes[c] & code_point_mask);
    scr.backlog.codes[slot] = kept;
}

}  // namespace

int backlog_init() {
    if (screen_settings.backlog_lines < 0 || screen_settings.backlog_lines > max_backlog_lines)
        return -1;
    const auto slots = static_cast<size_t>(screen_settings.backlog_lines + 1);
    auto* block = static_cast<uint8_t*>(std::calloc(slots, backlog_slot_size));
    auto* codes = static_cast<uint32_t**>(std::calloc(slots, sizeof(uint32_t*)));
    if (block == nullptr || codes == nullptr) {
        std::free(block);
        std::free(codes);
        return -1;
    }
    free_store();
    scr.backlog = {block, static_cast<int16_t>(screen_settings.backlog_lines - 1), 0, 0, 0, codes};
    return 0;
}

void backlog_reset() {
    free_store();
    scr.backlog = {nullptr, -1, 0, 0, 0, nullptr};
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
    // The slot taken up again held no line still counted.
    drop_codes(scr.backlog.cur_line);
    // An empty ring (BUFFERSIZE 0) holds no finished line.
    int16_t most = scr.backlog.last_index < 0 ? 0 : scr.backlog.last_index;
    ++scr.backlog.line_count;
    if (scr.backlog.line_count > most) scr.backlog.line_count = most;
}

int backlog_push_line(const uint8_t* text, int len, const uint32_t* codes) {
    if (scr.backlog.lines == nullptr) return -1;
    if (len > backlog_line_max) len = backlog_line_max;
    if (len < 0) len = 0;
    backlog_store_bytes(0, text, len);
    keep_codes(scr.backlog.cur_line, codes, len);
    backlog_finish_line(len);
    return 0;
}

bool backlog_codes(int relative, uint32_t* out) {
    std::memset(out, 0, sizeof(uint32_t) * backlog_line_max);
    if (scr.backlog.codes == nullptr) return false;
    const uint32_t* kept = scr.backlog.codes[backlog_slot(static_cast<int16_t>(relative))];
    if (kept == nullptr) return false;
    for (uint32_t i = 1; i <= kept[0]; ++i)
        out[kept[i] >> code_col_shift] = kept[i] & code_point_mask;
    return true;
}
