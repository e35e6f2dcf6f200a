#!/usr/bin/env python3
"""The port list as a user runs it: tsubame --list without a configuration
file or a terminal, over a sysfs tree and a /dev built here (a USB adapter
with its by-id link, held by a live process's lock file) and over the
machine's own /sys and /dev.

usage: port_list_e2e.py --tsubame PATH
Prints one line per check and exits 1 when one failed.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

failures = 0


def check(ok, what):
    global failures
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures += 1


def run_list(tsubame, env):
    # No terminal anywhere: standard input from /dev/null, output to pipes.
    return subprocess.run([tsubame, "--list"], stdin=subprocess.DEVNULL, capture_output=True,
                          env=env, timeout=10)


def build_tree(root):
    sys_dir = os.path.join(root, "sys")
    usb = os.path.join(sys_dir, "devices/pci0000:00/usb1/1-1")
    port = os.path.join(usb, "1-1:1.0/ttyUSB0")
    tty = os.path.join(port, "tty/ttyUSB0")
    os.makedirs(tty)
    for name, text in (("idVendor", "10c4"), ("idProduct", "ea60"),
                       ("manufacturer", "Silicon Labs"), ("product", "CP2102 \x1b[2J")):
        with open(os.path.join(usb, name), "w") as f:
            f.write(text + "\n")
    drivers = os.path.join(sys_dir, "bus/usb-serial/drivers/cp210x")
    os.makedirs(drivers)
    os.symlink(os.path.relpath(drivers, port), os.path.join(port, "driver"))
    os.symlink("../../../ttyUSB0", os.path.join(tty, "device"))
    os.makedirs(os.path.join(sys_dir, "class/tty"))
    os.symlink(os.path.relpath(tty, os.path.join(sys_dir, "class/tty")),
               os.path.join(sys_dir, "class/tty/ttyUSB0"))
    by_id = os.path.join(root, "dev/serial/by-id")
    os.makedirs(by_id)
    os.symlink("../../ttyUSB0", os.path.join(by_id, "usb-Silicon_Labs_CP2102_0001-if00-port0"))
    os.makedirs(os.path.join(root, "lock"))
    return sys_dir


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tsubame", required=True)
    args = parser.parse_args()
    base = {k: v for k, v in os.environ.items() if k not in ("TERM", "DISPLAY")}

    with tempfile.TemporaryDirectory() as root:
        sys_dir = build_tree(root)
        holder = subprocess.Popen(["sleep", "30"])
        try:
            with open(os.path.join(root, "lock/LCK..ttyUSB0"), "w") as f:
                f.write("%10d\n" % holder.pid)
            env = dict(base, TSUBAME_SYSFS=sys_dir, TSUBAME_DEVDIR=os.path.join(root, "dev"),
                       TSUBAME_LOCK_DIR=os.path.join(root, "lock"),
                       TSUBAME_HOME=os.path.join(root, "no-home"))
            r = run_list(args.tsubame, env)
        finally:
            holder.kill()
            holder.wait()
        out = r.stdout.decode("ascii", "replace")
        check(r.returncode == 0, "--list exits with 0 (%d)" % r.returncode)
        check(r.stderr == b"", "--list says nothing on the error stream: %r" % r.stderr)
        lines = out.splitlines()
        dev = os.path.join(root, "dev")
        want = [
            "%s/ttyUSB0  cp210x  10c4:ea60  Silicon Labs CP2102 \\x1b[2J  held by %d (sleep)"
            % (dev, holder.pid),
            "%s  %s/serial/by-id/usb-Silicon_Labs_CP2102_0001-if00-port0"
            % (" " * len(dev + "/ttyUSB0"), dev),
        ]
        check(lines == want, "the adapter, its by-id name and its holder:\n%s" % out)

    r = run_list(args.tsubame, base)
    out = r.stdout.decode("ascii", "replace")
    check(r.returncode == 0 and r.stderr == b"", "--list on this machine exits 0 quietly")
    sane = all(re.match(r"^(/dev/\S+  \S+  (-|[0-9a-f]{4}:[0-9a-f]{4}) +\S|"
                        r" +/dev/serial/by-id/\S+$|no serial ports found$)", line)
               for line in out.splitlines())
    check(out != "" and sane, "every line a port or its by-id name:\n%s" % out)
    print("%d failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
