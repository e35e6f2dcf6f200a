// Back to program start for a test: the fake machine, then every module the
// test executable links. Each executable links only its own module and the
// floors below, so each folder's floor_reset.cpp says what "every module" is
// there; a fixture shared by several floors calls the one it is linked with.
// The fixture then sets the screen up and opens its port.
#pragma once

#include "platform/fake/fake.h"

// Each linked module back to its start, top floor first, and the screen (when
// linked) measured again. The machine is not touched.
void test_program_reset();

inline void reset_program_for_tests(int cols = 80, int rows = 25) {
    fake_reset(cols, rows);
    test_program_reset();
}
