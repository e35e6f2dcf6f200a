#!/usr/bin/env python3
"""Installs the build into a staging root and checks what a user gets.

The program knows the sample's path from the prefix the build was configured
with, so the install is staged (DESTDIR) rather than relocated (--prefix): every
file lands under ROOT + its configured path. The program names that path once
a file is there, and until then the source tree's sample: staged, it names the
source tree's, and holds the installed path for later.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

PORT_FAILED = "ポートを初期化できません"
LINE_ERROR = "の次の行がエラーです"
OPEN_FAILED = "はオープンできません"
SAMPLE_HINT = "設定ファイルの見本: "

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


def staged(root, path):
    return os.path.join(root, path.lstrip("/"))


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=60, **kw)


def program_env(home, dead_line):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LC_", "TSUBAME_"))}
    env.update(LANG="C.UTF-8", LC_ALL="C.UTF-8", TSUBAME_HOME=home)
    # Whichever port the file chooses, it cannot be opened.
    for n in range(1, 5):
        env["TSUBAME_COM%d" % n] = dead_line
    return env


def check_man_page(mandir, page, bindir):
    check(os.path.isfile(page), "manual page installed at " + page)
    if shutil.which("man"):
        r = run(["man", "-w", "-M", mandir, "tsubame"])
        found = r.stdout.decode().strip()
        check(r.returncode == 0 and os.path.realpath(found) == os.path.realpath(page),
              "man -w finds the page (got %r, %s)" % (found, r.stderr.decode().strip()))
        # No MANPATH: man finds the page beside the program's directory on
        # the PATH, as tools/install tells a user of ~/.local.
        env = {k: v for k, v in os.environ.items() if k != "MANPATH"}
        env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
        r = run(["man", "-w", "tsubame"], env=env)
        found = r.stdout.decode().strip()
        check(r.returncode == 0 and os.path.realpath(found) == os.path.realpath(page),
              "man -w finds the page by the PATH (got %r, %s)" % (found, r.stderr.decode().strip()))
    else:
        print("man not installed: only the file is checked")
    if shutil.which("groff"):
        # -k: the page holds UTF-8 text; -ww: every warning.
        r = run(["groff", "-k", "-man", "-Tutf8", "-ww", "-z", page])
        check(r.returncode == 0 and r.stderr == b"",
              "groff reads the page without warnings: " + r.stderr.decode())
    elif shutil.which("mandoc"):
        r = run(["mandoc", "-T", "lint", "-W", "warning", page])
        check(r.returncode == 0, "mandoc lint: " + r.stdout.decode() + r.stderr.decode())
    else:
        print("neither groff nor mandoc installed: the page is not parsed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--config", default="")
    ap.add_argument("--bindir", required=True, help="CMAKE_INSTALL_FULL_BINDIR")
    ap.add_argument("--mandir", required=True, help="CMAKE_INSTALL_FULL_MANDIR")
    ap.add_argument("--docdir", required=True, help="CMAKE_INSTALL_FULL_DOCDIR")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="tsubame_install_")
    try:
        root = os.path.join(tmp, "root")
        cmd = [args.cmake, "--install", args.build]
        if args.config:
            cmd += ["--config", args.config]
        r = run(cmd, env=dict(os.environ, DESTDIR=root))
        if r.returncode != 0:
            print(r.stdout.decode() + r.stderr.decode())
            print("FAIL: cmake --install")
            return 1

        program = staged(root, os.path.join(args.bindir, "tsubame"))
        page = staged(root, os.path.join(args.mandir, "man1", "tsubame.1"))
        sample_path = os.path.join(args.docdir, "TSUBAME.CNF")
        sample = staged(root, sample_path)
        check(os.access(program, os.X_OK), "program installed at " + program)
        check(os.path.isfile(sample), "sample installed at " + sample)
        if failures:
            return 1

        r = run([program, "--help"])
        out = r.stdout.decode()
        check(r.returncode == 0, "--help exits with 0")
        check("tsubame(1)" in out and "man tsubame" in out, "--help names the manual page")
        source_sample = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "docs", "TSUBAME.CNF.sample")
        named = sample_path if os.path.isfile(sample_path) else source_sample
        check("  " + named + "\n" in out, "--help names the sample where it is: " + named)
        with open(program, "rb") as f:
            check(sample_path.encode() + b"\0" in f.read(),
                  "the program holds the installed sample's path " + sample_path)

        check_man_page(staged(root, args.mandir), page, os.path.dirname(program))

        # The installed sample as the user's configuration: the program gets
        # past the file and stops at the port.
        home = os.path.join(tmp, "home")
        os.mkdir(home)
        shutil.copy(sample, os.path.join(home, "TSUBAME.CNF"))
        dead_line = os.path.join(tmp, "no", "tty")
        before = sorted(os.listdir(tmp))
        r = run([program], env=program_env(home, dead_line), cwd=tmp, stdin=subprocess.DEVNULL)
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 1, "exit status 1 for a port that cannot open, got %d" % r.returncode)
        check(PORT_FAILED in err and dead_line in err, "the port's error is reported: " + err)
        check(LINE_ERROR not in err and OPEN_FAILED not in err,
              "the sample has no bad line: " + err)
        check(sorted(os.listdir(tmp)) == before, "the sample writes no file (no log)")

        # First run: no configuration file; the message says where the sample is.
        empty = os.path.join(tmp, "empty")
        os.mkdir(empty)
        r = run([program], env=program_env(empty, dead_line), cwd=tmp, stdin=subprocess.DEVNULL)
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 1, "exit status 1 without a configuration file")
        check(os.path.join(empty, "TSUBAME.CNF") + OPEN_FAILED + "\n" in err,
              "the missing file is named: " + err)
        check(SAMPLE_HINT + named + "\n" in err, "the sample is named: " + err)
        check(PORT_FAILED not in err, "no port is opened without a configuration file")

        # With the line on the command line the built-in settings do: the
        # program gets past the missing file and stops at the port.
        r = run([program, "-l", dead_line], env=program_env(empty, dead_line), cwd=tmp,
                stdin=subprocess.DEVNULL)
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 1 and PORT_FAILED in err and OPEN_FAILED not in err,
              "-l starts without a configuration file: " + err)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    if failures:
        return 1
    print("install: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
