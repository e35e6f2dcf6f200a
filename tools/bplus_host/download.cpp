// bplus-host's download: the peer receives a file, announced with TD and
// TI, in data packets of the agreed block size, ended with TC.
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "tools/bplus_host/bplus_host.h"

namespace bplus_host {

// Sends one local file through a transfer session: the file is opened and measured first, then TD
// and TI announce it, N packets carry its blocks, and TC ends it. Each exchange stores its name in
// host.state_name before it can block, for the time-out report. A packet call that gives false
// means the run has stopped, so the function cleans up and returns without setting a result.
// Success is set only after TC is acknowledged.
void run_download() {
    FILE* f = fopen(host.opt.file.c_str(), "rb");
    if (!f) {
        fail("cannot open " + host.opt.file);
        return;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        fclose(f);
        fail("cannot read " + host.opt.file);
        return;
    }
    if (!open_session()) {
        fclose(f);
        return;
    }
    if (host.opt.failure_first) {
        host.state_name = "answer to the failure packet before TD";
        std::vector<uint8_t> failure = {'F', 'X'};
        push_text(&failure, "Host failure while idle");
        if (!send_packet(failure) || !wait_all_acked()) {
            fclose(f);
            return;
        }
    }
    host.state_name = "answer to TD";
    std::vector<uint8_t> td = {'T', 'D', static_cast<uint8_t>(host.opt.data_type)};
    push_text(&td, host.opt.name);
    if (!send_packet(td) || !wait_all_acked()) {
        fclose(f);
        return;
    }
    if (!host.opt.no_ti) {
        host.state_name = "answer to TI";
        struct tm local;
        localtime_r(&st.st_mtime, &local);
        long date = (local.tm_year + 1900L) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
        // The lowest bit of the seconds is cleared, so they go out even: 13:45:31 gives 46800 +
        // 2700 + 30 = 49530.
        long time_of_day = local.tm_hour * 3600L + local.tm_min * 60 + (local.tm_sec & ~1);
        // tm_gmtoff counts seconds east of UTC, hence the sign change: 7200 gives -120.
        long zone = -(local.tm_gmtoff / 60);  // minutes to add to local time for UTC
        std::vector<uint8_t> ti = {'T', 'I', static_cast<uint8_t>(host.opt.data_type), 0};
        for (long long v : {static_cast<long long>(st.st_size), static_cast<long long>(zone),
                            static_cast<long long>(date), static_cast<long long>(time_of_day),
                            static_cast<long long>(date), static_cast<long long>(time_of_day)})
            push_text(&ti, decimal(v) + " ");
        // The length goes out in one byte, so a longer name is cut to 255.
        std::string ti_name =
            host.opt.name.size() > 255 ? host.opt.name.substr(0, 255) : host.opt.name;
        ti.push_back(static_cast<uint8_t>(ti_name.size()));
        push_text(&ti, ti_name);
        // Unlike TD, TI is not waited for: data may follow while its acknowledgement is still due,
        // as far as the window allows.
        if (!send_packet(ti)) {
            fclose(f);
            return;
        }
    }
    // An agreed block of 8 gives 1024 file bytes, 1025 with the type letter.
    size_t block = static_cast<size_t>(host.agreed.block) * 128;
    long packets = 0;
    long long bytes = 0;
    bool restarted = false;
    for (;;) {
        // Tested before the read, so a file of exactly restart_after blocks still restarts. After
        // Tf the file goes again from its start; bytes begins again at 0, but packets keeps
        // counting both passes.
        if (host.opt.restart_after >= 0 && !restarted && packets == host.opt.restart_after) {
            host.state_name = "answer to Tf";
            restarted = true;
            if (!send_packet({'T', 'f'}) || !wait_all_acked()) {
                fclose(f);
                return;
            }
            rewind(f);
            bytes = 0;
        }
        std::vector<uint8_t> data(block + 1);
        data[0] = 'N';
        size_t n = fread(data.data() + 1, 1, block, f);
        // End of file and a read error both end here; ferror tells them apart, and must be asked
        // before fclose. An empty file goes straight to TC.
        if (n == 0) break;
        data.resize(n + 1);
        host.state_name = "sending data packet " + std::to_string(packets);
        if (!send_packet(data)) {
            fclose(f);
            return;
        }
        ++packets;
        bytes += static_cast<long long>(n);
        if (packets == host.opt.hang_up_after) hang_up_now();
    }
    bool read_error = ferror(f) != 0;
    fclose(f);
    if (read_error) {
        fail("read error on " + host.opt.file);
        return;
    }
    host.state_name = "answer to TC";
    if (!send_packet({'T', 'C'}) || !wait_all_acked()) return;
    host.extra_report += " bytes=" + decimal(bytes) + " data_packets=" + decimal(packets);
    set_result(true, "");
}

}  // namespace bplus_host
