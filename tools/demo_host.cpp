// The demo host: greets in Japanese (Shift-JIS) and echoes what it gets,
// speaking on its standard input and output, so that TSUBAME can reach it
// as TSUBAME_COM1=exec:demo-host.
#include <unistd.h>

#include <cerrno>

#include "demo-host_demo_texts.h"

namespace {

bool write_all(const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main() {
    if (!write_all(demo_banner, demo_banner_len) || !write_all(demo_prompt, demo_prompt_len)) return 1;
    char in[4096];
    char out[sizeof in * 2 + 8];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, in, sizeof in);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        size_t len = 0;
        for (ssize_t i = 0; i < n; ++i) {
            out[len++] = in[i];
            if (in[i] == '\r') {
                out[len++] = '\n';
                if (!write_all(out, len) || !write_all(demo_prompt, demo_prompt_len)) return 0;
                len = 0;
            }
        }
        if (len > 0 && !write_all(out, len)) return 0;
    }
}
