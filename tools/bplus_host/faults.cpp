// bplus-host's faults: a seeded stream for each direction, which says of
// each byte and each frame whether a fault of a kind switched on falls on it.
#include <cstdint>

#include "tools/bplus_host/bplus_host.h"
#include "tools/bplus_payload.h"

namespace bplus_host {

void fault_seed(fault_stream* f, uint32_t seed, uint32_t salt) {
    f->state = seed * 0x9E3779B9u ^ salt;
    if (f->state == 0) f->state = 0x2545F491u;
    for (int i = 0; i < 8; ++i) bplus_payload_step(&f->state);
}

namespace {

double fault_draw(fault_stream* f) {
    return static_cast<double>(bplus_payload_step(&f->state)) / 4294967296.0;
}

}  // namespace

uint32_t fault_number(fault_stream* f) {
    return bplus_payload_step(&f->state);
}

// A byte kind chosen among those switched on, or 0 when this byte stays.
unsigned fault_for_byte(fault_stream* f) {
    if (!(f->kinds & byte_faults) || host.opt.fault_rate <= 0) return 0;
    if (fault_draw(f) >= host.opt.fault_rate) return 0;
    unsigned choices[3];
    int n = 0;
    for (unsigned k : {fault_corrupt, fault_drop, fault_insert})
        if (f->kinds & k) choices[n++] = k;
    return choices[fault_number(f) % static_cast<uint32_t>(n)];
}

bool fault_for_frame(fault_stream* f, unsigned kind) {
    if (!(f->kinds & kind) || host.opt.frame_fault_rate <= 0) return false;
    return fault_draw(f) < host.opt.frame_fault_rate;
}

}  // namespace bplus_host
