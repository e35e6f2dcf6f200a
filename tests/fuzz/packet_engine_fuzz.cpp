// Fuzzes the packet layer with the host's bytes over the fake machine.
//
// The first byte chooses the set-up: bit 0 CRC, bits 1-2 the quote set,
// bits 3-4 send_ahead (0, 1, 3 or the widest), bits 5-6 how many packets of
// our own go out each round (0, 1, 3 or enough to fill the widest), bit 7 an error score one resend
// short of losing the send-ahead. The rest is what the host sends. Each round sends our packets,
// waits for their acknowledgement and then receives one packet, as an upload and a download would.
// Once the host's bytes are all read, the user tick types the cancel key now and then, so every
// wait ends within seconds of fake time and the fake's halt limit (a minute of nothing moving) is
// never reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bplus/check.h"
#include "bplus/link.h"
#include "bplus/packet.h"
#include "bplus/state.h"
#include "core/program.h"
#include "core/status.h"
#include "platform/fake/fake.h"
#include "platform/pc.h"
#include "serial/com.h"
#include "tests/unit/serial/line_settings.h"

namespace {

constexpr uint16_t space_key = 0x3920;
constexpr uint8_t vector_user_tick = 0x1C;
constexpr int rounds = 4;

// A cancel key read inside a packet's data restarts the wait for its end,
// so keys come no faster than the byte readers time out.
constexpr uint64_t key_interval_ms = 17000;

isr_fn driver_tick = nullptr;
uint64_t last_key_ms = 0;
bool key_typed = false;

void fuzz_tick() {
    if (driver_tick) driver_tick();
    fake_line_take_sent(0);  // nobody reads it; keep it from growing
    bool drained = fake_line_pending(0) == 0 && com_is_open() && com_pending() == 0 &&
                   fake_keys_pending() == 0;
    if (drained && (!key_typed || fake_now_ms() - last_key_ms >= key_interval_ms)) {
        fake_key(space_key);
        key_typed = true;
        last_key_ms = fake_now_ms();
    }
}

bool is_digit(unsigned v) {
    return v >= '0' && v <= '9';
}

// What must hold between calls, whatever the host sent.
void check_state() {
    if (!is_digit(bplus.packet_no) || !is_digit(bplus.packet_ack)) __builtin_trap();
    if (bplus.rx_state < 1 || bplus.rx_state > 13) __builtin_trap();
    if (bplus.send_ahead < 0 || bplus.send_ahead > send_ahead_max) __builtin_trap();
    for (int i = 0; i < packet_pool_size; ++i) {
        const packet_buffer& b = bplus.packet_pool[i];
        if (!(b.sequence <= 9 || is_digit(b.sequence) || b.sequence == 'U')) __builtin_trap();
        if (b.length > packet_data_size) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    comm_settings_t settings = default_line_settings();
    fake_reset();
    fake_halt_limit_ms(60 * 1000);
    program_reset();
    if (com_open(&settings) != 0) __builtin_trap();
    key_typed = false;
    driver_tick = get_vector(vector_user_tick);
    set_vector(vector_user_tick, fuzz_tick);

    uint8_t flags = data[0];
    crc_mode = flags & 1;
    select_quote_set((flags >> 1) & 3);
    static constexpr int16_t aheads[] = {0, 1, 3, send_ahead_max};
    static constexpr int counts[] = {0, 1, 3, send_ahead_max + 2};
    bplus.send_ahead = aheads[(flags >> 3) & 3];
    int ours = counts[(flags >> 5) & 3];
    bplus.error_score = (flags & 0x80) ? 9 : 0;
    if (packet_pool_init() != 0) __builtin_trap();
    fake_line_push(0, std::string(reinterpret_cast<const char*>(data + 1), size - 1));

    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < ours; ++i) {
            if (get_free_buffer() != 0) break;
            int length = 1 + (round * 7 + i * 37) % 64;
            bplus.current_packet->data[0] = 'N';
            for (int k = 1; k < length; ++k)
                bplus.current_packet->data[k] = static_cast<uint8_t>(k * 29);
            if (send_current(length) < 0) break;
            check_state();
        }
        wait_ack(0);
        check_state();
        packet_buffer* p = receive_packet(round == 0 ? rx_dle_b : rx_wait_dle);
        check_state();
        if (p != nullptr) {
            if (p < bplus.packet_pool || p >= bplus.packet_pool + packet_pool_size)
                __builtin_trap();
            if (p->sequence != next_seq(bplus.packet_ack)) __builtin_trap();
            if (p->length > packet_max_received) __builtin_trap();
            send_ack(p);
        }
    }

    com_close();
    program_reset();
    return 0;
}
