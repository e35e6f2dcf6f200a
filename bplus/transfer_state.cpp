// The names a transfer keeps between its steps.
#include <cstdlib>

#include "bplus/services.h"
#include "bplus/transfer.h"

void transfer_reset() {
    std::free(host_file_name);
    host_file_name = nullptr;
    std::free(local_file_name);
    local_file_name = nullptr;
}
