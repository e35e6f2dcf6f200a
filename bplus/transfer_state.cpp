// The transfer layers' state and the names a transfer keeps between its steps.
#include <cstdlib>

#include "bplus/bplus.h"
#include "bplus/check.h"
#include "bplus/link.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/session.h"
#include "bplus/state.h"
#include "bplus/transfer.h"

bplus_state bplus;

void transfer_reset() {
    std::free(bplus.host_file_name);
    bplus.host_file_name = nullptr;
    std::free(bplus.local_file_name);
    bplus.local_file_name = nullptr;
}

void bplus_reset() {
    // The names first: the services' reset forgets them without freeing.
    transfer_reset();
    link_reset();
    packet_reset();
    services_reset();
    session_reset();
    crc_mode = 0;
}
