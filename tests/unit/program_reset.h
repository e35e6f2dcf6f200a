// Everything back to program start for a test that runs the program's
// layers together: the fake machine, each module's state, the measured
// screen. The fixture then sets the screen up and opens its port.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bplus/check.h"
#include "bplus/link.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/session.h"
#include "bplus/state.h"
#include "bplus/transfer.h"
#include "core/config.h"
#include "core/param_dialog.h"
#include "core/program.h"
#include "core/status.h"
#include "platform/fake/fake.h"
#include "screen/input.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"
#include "screen/window.h"
#include "serial/com.h"
#include "xferui/transfer_window.h"

inline void reset_program_for_tests(int cols = 80, int rows = 25) {
    fake_reset(cols, rows);
    program_reset();
    screen_measure();
}

// Back to program start after a test that ran a transfer over COM1: the
// port closed, every module reset.
inline void release_transfer_program_for_tests() {
    com_close();
    program_reset();
}

// A fresh directory under /tmp made the current one, the previous one kept
// in *home; false when it cannot be made.
inline bool enter_scratch_directory(const char* prefix, std::filesystem::path* home,
                                    std::filesystem::path* dir) {
    *home = std::filesystem::current_path();
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    *dir = tmpl;
    std::filesystem::current_path(*dir);
    return true;
}

inline void leave_scratch_directory(const std::filesystem::path& home,
                                    const std::filesystem::path& dir) {
    std::filesystem::current_path(home);
    std::filesystem::remove_all(dir);
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}
