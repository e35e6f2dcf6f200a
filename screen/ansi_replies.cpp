// The ANSI terminal's reply queue and its pace, on the DOS clock.
#include "screen/ansi_replies.h"

#include <cstring>

#include "platform/dos.h"

namespace {

constexpr int32_t day_cs = 24 * 60 * 60 * 100;

int32_t hundredths_of_day() {
    const dos_time_of_day t = dos_get_time();
    return ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths;
}

// Whether a reply may go now: it spends one of the credit, which comes
// back one each ansi_reply_gap_cs up to ansi_reply_burst.
bool reply_allowed(ansi_replies* q) {
    const int32_t now = hundredths_of_day();
    if (q->credit < ansi_reply_burst) {
        int32_t gap = now - q->clock;
        if (gap < 0) gap += day_cs;  // past midnight
        const int32_t earned = gap / ansi_reply_gap_cs;
        if (earned >= ansi_reply_burst - q->credit) {
            q->credit = ansi_reply_burst;
        } else {
            q->credit += static_cast<int>(earned);
            q->clock = (q->clock + earned * ansi_reply_gap_cs) % day_cs;
        }
    }
    if (q->credit == ansi_reply_burst) q->clock = now;  // time while full earns nothing
    if (q->credit == 0) return false;
    --q->credit;
    return true;
}

}  // namespace

void ansi_reply(ansi_replies* q, const char* text, int len) {
    if (q->len + len > ansi_reply_capacity) return;
    if (!reply_allowed(q)) return;
    std::memcpy(q->bytes + q->len, text, static_cast<size_t>(len));
    q->len += len;
}

void ansi_reply(ansi_replies* q, const char* text) {
    ansi_reply(q, text, static_cast<int>(std::strlen(text)));
}

int ansi_replies_take(ansi_replies* q, char* out, int size) {
    int n = q->len < size ? q->len : size;
    if (n <= 0) return 0;
    std::memcpy(out, q->bytes, static_cast<size_t>(n));
    std::memmove(q->bytes, q->bytes + n, static_cast<size_t>(q->len - n));
    q->len -= n;
    return n;
}
