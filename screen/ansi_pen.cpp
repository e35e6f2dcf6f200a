// The ANSI terminal's pen: SGR and the colours as the PC shows them.
#include "screen/ansi_pen.h"

namespace {

// ANSI colour order (black red green yellow blue magenta cyan white) to the PC's.
constexpr uint8_t ansi_to_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct rgb {
    int r, g, b;
};
// The PC's 16 colours as points to measure a host's colour against: the
// dark eight at half strength and the bright eight at full, so that a
// saturated colour (196, 46, 21) finds its bright one and a deep one
// (88, 22, 18) its dark one.
constexpr rgb pc_palette[16] = {{0, 0, 0},       {0, 0, 128},   {0, 128, 0},   {0, 128, 128},
                                {128, 0, 0},     {128, 0, 128}, {128, 128, 0}, {192, 192, 192},
                                {128, 128, 128}, {0, 0, 255},   {0, 255, 0},   {0, 255, 255},
                                {255, 0, 0},     {255, 0, 255}, {255, 255, 0}, {255, 255, 255}};

uint8_t nearest_pc(int r, int g, int b) {
    int best = 0;
    long best_d = -1;
    for (int i = 0; i < 16; ++i) {
        const long dr = r - pc_palette[i].r, dg = g - pc_palette[i].g, db = b - pc_palette[i].b;
        const long d = dr * dr + dg * dg + db * db;
        if (best_d < 0 || d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return static_cast<uint8_t>(best);
}

uint8_t from_256(int n) {
    if (n < 8) return ansi_to_pc[n];
    if (n < 16) return static_cast<uint8_t>(ansi_to_pc[n - 8] + 8);
    if (n < 232) {
        static constexpr int level[6] = {0, 95, 135, 175, 215, 255};
        n -= 16;
        return nearest_pc(level[n / 36], level[n / 6 % 6], level[n % 6]);
    }
    const int grey = 8 + 10 * (n - 232);
    return nearest_pc(grey, grey, grey);
}

int clamp_byte(int v) {
    return v > 255 ? 255 : v;
}

// An extended colour (38/48) from parameter i on; sets *out and gives the
// index of its last parameter. A colour it cannot read leaves *out.
int extended_colour(const ansi_sequence* seq, int i, int count, uint8_t* out) {
    const int* params = seq->params;
    int vals[5] = {0, 0, 0, 0, 0};
    int n = 0;
    int end = i;
    if (i + 1 < count && seq->colon[i + 1]) {
        // The colon form: its sub-parameters, whatever their count.
        int j = i + 1;
        while (j < count && seq->colon[j]) {
            if (n < 5) vals[n++] = params[j];
            end = j++;
        }
        if (n >= 2 && vals[0] == 5) *out = from_256(clamp_byte(vals[1]));
        // 38:2:r:g:b or 38:2:space:r:g:b
        if (vals[0] == 2 && n >= 4) {
            const int o = n >= 5 ? 2 : 1;
            *out =
                nearest_pc(clamp_byte(vals[o]), clamp_byte(vals[o + 1]), clamp_byte(vals[o + 2]));
        }
        return end;
    }
    if (i + 1 >= count) return i;
    const int kind = params[i + 1];
    if (kind == 5) {
        if (i + 2 < count) *out = from_256(clamp_byte(params[i + 2]));
        return i + 2 < count ? i + 2 : count - 1;
    }
    if (kind == 2) {
        if (i + 4 < count)
            *out = nearest_pc(clamp_byte(params[i + 2]), clamp_byte(params[i + 3]),
                              clamp_byte(params[i + 4]));
        return i + 4 < count ? i + 4 : count - 1;
    }
    return i + 1;
}

}  // namespace

ansi_pen ansi_pen_default(uint8_t default_fg, uint8_t default_bg) {
    return {default_fg, default_bg, false, false, false};
}

void ansi_pen_select(ansi_pen* pen, const ansi_sequence* seq, uint8_t default_fg,
                     uint8_t default_bg) {
    int count = seq->count;
    if (count == 0) count = 1;
    for (int i = 0; i < count; ++i) {
        const int p = seq->params[i];
        if (p >= 30 && p <= 37) {
            pen->fg = ansi_to_pc[p - 30];
        } else if (p >= 40 && p <= 47) {
            pen->bg = ansi_to_pc[p - 40];
        } else if (p >= 90 && p <= 97) {
            pen->fg = static_cast<uint8_t>(ansi_to_pc[p - 90] + 8);
        } else if (p >= 100 && p <= 107) {
            pen->bg = static_cast<uint8_t>(ansi_to_pc[p - 100] + 8);
        } else {
            switch (p) {
                case 0:
                    *pen = ansi_pen_default(default_fg, default_bg);
                    break;
                case 1:
                    pen->bold = true;
                    break;
                case 22:
                    pen->bold = false;
                    break;
                case 7:
                    pen->reverse = true;
                    break;
                case 27:
                    pen->reverse = false;
                    break;
                case 8:
                    pen->hidden = true;
                    break;
                case 28:
                    pen->hidden = false;
                    break;
                case 38:
                    i = extended_colour(seq, i, count, &pen->fg);
                    continue;
                case 48:
                    i = extended_colour(seq, i, count, &pen->bg);
                    continue;
                case 39:
                    pen->fg = default_fg;
                    break;
                case 49:
                    pen->bg = default_bg;
                    break;
                default:
                    break;  // underline, blink and the rest: the cells cannot show them
            }
        }
        // Sub-parameters of anything else (4:3, a curly underline) are skipped.
        while (i + 1 < count && seq->colon[i + 1]) ++i;
    }
}

uint8_t ansi_pen_attr(const ansi_pen* pen) {
    uint8_t fg = pen->fg;
    if (pen->bold) fg |= 8;
    uint8_t bg = pen->bg;
    if (pen->reverse) {
        const uint8_t t = fg;
        fg = bg;
        bg = t;
    }
    if (pen->hidden) fg = bg;
    return static_cast<uint8_t>((bg & 0x0F) << 4 | (fg & 0x0F));
}

uint8_t ansi_pen_erase_attr(const ansi_pen* pen, uint8_t default_fg) {
    return static_cast<uint8_t>((pen->bg & 0x0F) << 4 | default_fg);
}
