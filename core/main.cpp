// The program's entry: the command line the Unix way (--help and --version
// first of all), then the machine is switched on and TSUBAME starts.
#include <cstdio>

#include "core/options.h"
#include "core/terminal_loop.h"
#include "platform/pc.h"

int main(int argc, char** argv) {
    command_options o = options_parse(argc, argv);
    switch (o.action) {
        case options_action::help:
            std::fputs(options_usage, stdout);
            return 0;
        case options_action::version:
            std::printf("tsubame %s\n", TSUBAME_VERSION);
            return 0;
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
