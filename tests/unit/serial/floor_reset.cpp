// The serial tests' program: the driver and its settings.
#include "program_reset.h"
#include "serial/com.h"
#include "serial/comm_settings.h"

void test_program_reset() {
    comm_settings = comm_defaults;
    com_reset_for_tests();
}
