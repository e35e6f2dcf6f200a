// A directory of a test's own made the current one, and whole files read
// and written.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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
