// bplus-host's packets mode: no session opening; --count seeded packets
// each way, each checked against its payload, then --then-send more.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/bplus_host/bplus_host.h"
#include "tools/bplus_payload.h"

namespace bplus_host {

namespace {

// Takes the check type, the quote set and the window straight from the options, then sends, waits
// for every acknowledgement, receives and may send again. Payloads are computed from seed, index
// and size limit, so the host works out what it expects instead of being told. A helper that
// returns false ends the run at once.
void use_flag_parameters() {
    host.crc = host.opt.check != 0;
    if (host.opt.quote_is_index)
        use_quote_bitmap(quote_set_bitmaps[host.opt.quote_index]);
    else
        use_quote_bitmap(host.opt.quote_bitmap);
}

}  // namespace

void run_packets() {
    use_flag_parameters();
    host.conn.window = host.opt.window;
    uint8_t payload[max_packet_data];
    for (int i = 0; i < host.opt.count; ++i) {
        host.state_name = "sending packet " + std::to_string(i);
        int n = bplus_payload(host.opt.seed, static_cast<uint32_t>(i), host.opt.max_data, payload);
        std::vector<uint8_t> data = {'N'};
        data.insert(data.end(), payload, payload + n);
        if (!send_packet(data)) return;
    }
    host.state_name = "acknowledgements of the host's packets";
    if (!wait_all_acked()) return;
    for (int i = 0; i < host.opt.count; ++i) {
        host.state_name = "receiving packet " + std::to_string(i);
        std::vector<uint8_t> data;
        if (!receive_packet(&data)) return;
        // Indexes run on across the phases so that payloads differ: with a count of 5 the host
        // sends 0 to 4, expects 5 to 9, and sends from 10 after the turn.
        uint32_t index = static_cast<uint32_t>(host.opt.count + i);
        int n = bplus_payload(host.opt.seed, index, host.opt.max_data, payload);
        // The size test comes first, as it keeps data[0] and the memcmp inside the received bytes.
        if (data.size() != static_cast<size_t>(n + 1) || data[0] != 'N' ||
            memcmp(data.data() + 1, payload, static_cast<size_t>(n)) != 0) {
            trace("packet %d differs: %zu bytes, %d expected", i, data.size(), n + 1);
            fail("corrupt packet " + std::to_string(i));
            ack_packet();
            return;
        }
        bool last = i + 1 == host.opt.count;
        // The result stands before the last acknowledgement lets the peer finish.
        if (last && host.opt.then_send == 0) set_result(true, "");
        ack_packet();
    }
    for (int i = 0; i < host.opt.then_send; ++i) {
        host.state_name =
            "sending packet " + std::to_string(host.opt.count + i) + " after the turn";
        uint32_t index = static_cast<uint32_t>(2 * host.opt.count + i);
        int n = bplus_payload(host.opt.seed, index, host.opt.max_data, payload);
        std::vector<uint8_t> data = {'N'};
        data.insert(data.end(), payload, payload + n);
        if (!send_packet(data)) return;
    }
    host.state_name = "acknowledgements after the turn";
    if (!wait_all_acked()) return;
    // Has no effect when the receive loop already set the result; it counts after a then-send
    // phase or with a count of 0.
    set_result(true, "");
}

}  // namespace bplus_host
