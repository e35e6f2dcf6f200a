// The core tests' program: the whole program, the screen measured.
#include "core/program.h"
#include "program_reset.h"
#include "screen/screen_state.h"

void test_program_reset() {
    program_reset();
    screen_measure();
}
