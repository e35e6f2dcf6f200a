// The host's text code and Shift-JIS. (Being built: every code passes the
// bytes as they are for now.)
#include "platform/hostcode.h"

#include <algorithm>
#include <cstring>

namespace {
uint8_t selected = host_code_sjis;

int copy_through(const uint8_t* in, int len, uint8_t* out, int out_size) {
    int n = std::min(len, out_size);
    if (n > 0) std::memcpy(out, in, static_cast<size_t>(n));
    return n;
}
}  // namespace

void hostcode_select(uint8_t code) {
    selected = code;
}
uint8_t hostcode_selected() {
    return selected;
}
int hostcode_to_sjis(const uint8_t* in, int len, uint8_t* out, int out_size) {
    return copy_through(in, len, out, out_size);
}
int hostcode_from_sjis(const uint8_t* in, int len, uint8_t* out, int out_size) {
    return copy_through(in, len, out, out_size);
}
