// What the fuzz targets share: the check that stops a run, and the
// arguments a target gives itself from LLVMFuzzerInitialize, which runs
// before libFuzzer reads them.
//
// Run without a corpus or an input (as the check script runs each target),
// a target works in <build>/tests/fuzz/corpus/<target>, where libFuzzer
// keeps what it finds, and starts from the seeds in tests/fuzz/corpus/<target>,
// which it only reads. A target that changes the current directory while it
// runs pins the crash reports to the directory it was started in.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// A broken promise: says which, and stops the run as a crash, so that
// libFuzzer keeps the input.
inline void fuzz_check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    __builtin_trap();
}

inline void fuzz_arguments(int* argc, char*** argv, const char* target, bool pin_artifacts) {
    static std::vector<std::string> added;
    static std::vector<char*> args;
    bool has_input = false;
    bool has_artifacts = false;
    for (int i = 1; i < *argc; ++i) {
        const std::string a = (*argv)[i];
        if (a.empty() || a[0] != '-') has_input = true;
        if (a.rfind("-artifact_prefix=", 0) == 0 || a.rfind("-exact_artifact_path=", 0) == 0)
            has_artifacts = true;
    }
    if (pin_artifacts && !has_artifacts) {
        std::error_code ec;
        const std::filesystem::path here = std::filesystem::current_path(ec);
        if (!ec) added.push_back("-artifact_prefix=" + here.string() + "/");
    }
    if (!has_input) {
        const std::filesystem::path work = std::filesystem::path(TSUBAME_FUZZ_WORK) / target;
        const std::filesystem::path seeds = std::filesystem::path(TSUBAME_FUZZ_SEEDS) / target;
        std::error_code ec;
        std::filesystem::create_directories(work, ec);
        if (!ec) added.push_back(work.string());
        if (std::filesystem::is_directory(seeds, ec)) added.push_back(seeds.string());
    }
    if (added.empty()) return;
    args.assign(*argv, *argv + *argc);
    for (std::string& a : added) args.push_back(a.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}
