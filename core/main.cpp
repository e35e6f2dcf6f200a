// The program's entry: --help and --version the Unix way, then the machine
// is switched on and TSUBAME starts.
#include <cstdio>
#include <cstring>

#include "core/terminal_loop.h"
#include "platform/pc.h"

namespace {

const char usage[] =
    "usage: tsubame [CONFIG]\n"
    "       tsubame --help | --version\n"
    "\n"
    "An interactive serial-line terminal for Japanese hosts: Shift-JIS text,\n"
    "a scroll-back backlog, a log file, auto-type and B Plus file transfers.\n"
    "\n"
    "CONFIG is the name of the configuration file in TSUBAME's home directory\n"
    "(default TSUBAME.CNF). The home directory is $TSUBAME_HOME, else\n"
    "$XDG_CONFIG_HOME/tsubame, else ~/.config/tsubame.\n"
    "\n"
    "TSUBAME_COM1 .. TSUBAME_COM4 say what each port is: a device path\n"
    "(/dev/ttyUSB0), exec:COMMAND (a program on a pseudo-terminal) or\n"
    "tcp:HOST:PORT or telnet:HOST:PORT. Unset ports are /dev/ttyS0 .. /dev/ttyS3.\n"
    "\n"
    "Alt-Q quits.\n"
    "\n"
    "The manual page tsubame(1) tells the rest (man tsubame). A sample\n"
    "configuration with every key explained, to copy to the home directory:\n"
    "  " TSUBAME_SAMPLE_CONFIG "\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tsubame %s\n", TSUBAME_VERSION);
        return 0;
    }
    pc_power_on();
    return tsubame_main(argc, argv);
}
