// bplus-host's clock, its trace file and its result: the one line that
// --report gets, written whole.
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "tools/bplus_host/bplus_host.h"

namespace bplus_host {

// Time, trace and result build on each other here: the trace stamps its lines with the clock, and
// the result is traced before it goes to the report file. Both success and failure pass through
// set_result, which lets only the first one through to write_report. trace_open has to run before
// the first trace, since it sets the start time and the file.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

// Null means tracing is off, also after a failed fopen, and trace then returns at once.
FILE* trace_file = nullptr;
double start_time = 0;

std::string counter_text() {
    const host_counters& c = host.counters;
    char text[320];
    snprintf(text, sizeof text,
             "sent=%ld received=%ld resent=%ld naks=%ld faults=%ld naks_sent=%ld enqs=%ld "
             "enq_answers=%ld silences=%ld bad_frames=%ld peer_ahead=%d repeats=%ld gap_drops=%ld",
             c.sent, c.received, c.resent, c.naks_received, c.faults, c.naks_sent, c.enqs_sent,
             c.enqs_answered, c.silences, c.bad_frames, c.peer_ahead, c.repeats, c.gap_drops);
    return text;
}

}  // namespace

void trace_open(const std::string& path) {
    start_time = now_s();
    if (!path.empty()) trace_file = fopen(path.c_str(), "a");  // runs follow each other
}

void trace(const char* format, ...) {
    if (!trace_file) return;
    fprintf(trace_file, "%9.3f ", now_s() - start_time);
    va_list args;
    va_start(args, format);
    vfprintf(trace_file, format, args);
    va_end(args);
    fputc('\n', trace_file);
    // Flushed line by line because hang_up_now leaves through _exit, which does not flush stdio
    // buffers.
    fflush(trace_file);
}

void write_report() {
    std::string line =
        host.result_ok ? "ok " + counter_text() + host.extra_report
                       : "fail " + host.result_reason + "; " + counter_text() + host.extra_report;
    trace("result: %s", line.c_str());
    if (host.opt.report.empty()) return;
    // The temporary file sits beside the report, so the rename stays within one directory.
    std::string temp = host.opt.report + ".tmp";
    FILE* f = fopen(temp.c_str(), "w");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
    rename(temp.c_str(), host.opt.report.c_str());  // readers never see half a line
}

void set_result(bool ok, const std::string& reason) {
    // The first result stands: a later fail or success changes neither the fields nor the report.
    if (host.result_known) return;
    host.result_known = true;
    host.result_ok = ok;
    host.result_reason = reason;
    write_report();
}

void fail(const std::string& reason) {
    set_result(false, reason);
}

}  // namespace bplus_host
