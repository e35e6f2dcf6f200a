// The program's entry: the command line the Unix way (--help, --version and
// --list first of all), then the machine is switched on and TSUBAME starts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/options.h"
#include "core/startup.h"
#include "platform/pc.h"
#include "platform/ports.h"

namespace {

constexpr int ports_max = 512;

// The port list: a line for each port (its path, driver, USB vendor:product
// and name, and who holds it), its by-id name on the next when it has one.
int list_ports() {
    auto* ports = static_cast<serial_port_info*>(std::malloc(ports_max * sizeof(serial_port_info)));
    if (ports == nullptr) return 1;
    int n = serial_ports_list(ports, ports_max);
    if (n > ports_max) n = ports_max;
    if (n == 0) std::puts("no serial ports found");
    int path_width = 0, driver_width = 1;
    for (int i = 0; i < n; ++i) {
        path_width = std::max(path_width, static_cast<int>(std::strlen(ports[i].path)));
        driver_width = std::max(driver_width, static_cast<int>(std::strlen(ports[i].driver)));
    }
    for (int i = 0; i < n; ++i) {
        const serial_port_info& p = ports[i];
        char usb[16] = "-";
        if (p.usb) std::snprintf(usb, sizeof usb, "%04x:%04x", p.vendor, p.product);
        std::printf("%-*s  %-*s  %-9s  %s", path_width, p.path, driver_width,
                    p.driver[0] ? p.driver : "-", usb, p.name[0] ? p.name : "-");
        if (p.holder != 0)
            std::printf("  held by %ld%s%s%s", static_cast<long>(p.holder),
                        p.holder_name[0] ? " (" : "", p.holder_name, p.holder_name[0] ? ")" : "");
        std::putchar('\n');
        if (p.by_id[0]) std::printf("%-*s  %s\n", path_width, "", p.by_id);
    }
    std::free(ports);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    command_options o = options_parse(argc, argv);
    switch (o.action) {
        case options_action::help:
            std::fputs(options_usage, stdout);
            std::printf("  %s\n", config_sample_path());
            return 0;
        case options_action::version:
            std::printf("tsubame %s\n", TSUBAME_VERSION);
            return 0;
        case options_action::list:
            return list_ports();
        case options_action::usage_error:
            std::fprintf(stderr, "%s\n%s", o.error, options_synopsis);
            return 2;
        case options_action::run:
            break;
    }
    options_set_overrides(o.line, o.baud);
    options_set_terminal_overrides(o.ansi, o.host_code);
    options_set_console_overrides(o);
    char* args[] = {argv[0], const_cast<char*>(o.config), nullptr};
    pc_power_on();
    return tsubame_main(o.config ? 2 : 1, args);
}
