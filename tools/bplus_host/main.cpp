// bplus-host's entry: the options, the line and the faults set up, the flow
// of the chosen mode, the linger, and the report line with the exit status
// (0 ok, 1 fail, 2 bad usage).
#include <cstdio>
#include <string>

#include "tools/bplus_host/bplus_host.h"

namespace bplus_host {

host_state host;

}  // namespace bplus_host

using namespace bplus_host;

int main(int argc, char** argv) {
    int parsed = parse_options(argc, argv, &host.opt);
    if (parsed != 0) {
        if (parsed < 0 && !host.opt.report.empty()) {
            FILE* f = fopen(host.opt.report.c_str(), "w");
            if (f) {
                fputs("fail usage\n", f);
                fclose(f);
            }
        }
        return parsed > 0 ? 0 : 2;
    }
    trace_open(host.opt.trace);
    fault_seed(&host.tx_faults, host.opt.fault_seed, 0x74780000u);
    fault_seed(&host.rx_faults, host.opt.fault_seed, 0x72780000u);
    host.tx_faults.kinds = host.opt.tx_faults;
    host.rx_faults.kinds = host.opt.rx_faults;
    line_setup();
    host.conn.seq_no = '0';
    host.conn.peer_base = '0';
    host.conn.phase = p_idle;
    progress();
    host.conn.sender_mark = host.conn.receiver_mark = now_s();
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
    trace("start:%s", args.c_str());

    if (host.opt.mode == "packets")
        run_packets();
    else if (host.opt.mode == "download")
        run_download();
    else
        run_upload();
    if (!host.result_known)
        fail(host.io.closed ? "hangup " + host.state_name : "stopped " + host.state_name);
    linger();
    write_report();  // the counters as they stand at the end
    return host.result_ok ? 0 : 1;
}
