#!/usr/bin/env python3
"""End-to-end tests of B Plus transfers: the real tsubame in tmux, with
tools/bplus-host as COM1 (an exec: line), transfers started with Alt-D or
Alt-U as a user starts them.

usage: transfer_e2e.py --tsubame PATH --bplus-host PATH [-k NAME] [-j JOBS]
The cases run side by side (each has its own tmux server, directory and lock
directory). Prints one line per case and closes with "N passed, N failed".
"""
import argparse
import concurrent.futures
import io
import os
import random
import re
import shlex
import shutil
import sys
import time
import traceback

from run_e2e import TIMEOUT, Case, wait_until

WINDOW = "B PLUS"
ROW_NAME = "処理ファイル名:"
ROW_SIZE = "ファイルサイズ:"
ROW_DONE = "処理データ    :"
ROW_SPEED = "転送速度      :"
ROW_FINISH = "終了予測      :"
EXISTS_QUESTION = "ファイルは既に存在します"
RESTART_QUESTION = "同名のファイルがあります"
DELETE_QUESTION = "受信途中のファイルを削除しますか"
NAME_PROMPT = "ファイル名再入力"

# A date with even seconds: the file times of a transfer have two-second steps.
OLD_TIME = time.mktime((2001, 2, 3, 4, 5, 6, 0, 0, -1))


def payload(size, seed):
    """Every byte value first (the control bytes the link masks among them),
    then seeded noise."""
    head = bytes(range(256)) * 2
    rest = random.Random(seed).randbytes(max(0, size - len(head)))
    return (head + rest)[:size]


class Transfer:
    """One case: tsubame in tmux and bplus-host on its COM1."""

    def __init__(self, c, host_path):
        self.c = c
        self.host_path = host_path
        self.report_path = os.path.join(c.dir, "report")

    def path(self, name):
        return os.path.join(self.c.dir, name)

    def put(self, name, data, mtime=OLD_TIME):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        os.utime(p, (mtime, mtime))
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def host_command(self, args):
        return (f"{shlex.quote(self.host_path)} {args} --linger 0.5 "
                f"--report {shlex.quote(self.report_path)}")

    def start(self, host_args, wrapper=None, prefix=""):
        """Starts tsubame with bplus-host on COM1; wrapper(command) may put a
        shell command around the host's."""
        command = self.host_command(host_args)
        com1 = "exec:" + (wrapper(command) if wrapper else "exec " + command)
        self.c.config("PORT 0\nBAUD 38400\n")
        self.c.run_tsubame(com1, prefix=prefix)
        self.c.tmux.wait_screen("TSUBAME ver0.5")

    def screen(self):
        return self.c.tmux.screen()

    def wait(self, what, timeout=TIMEOUT, poll=0.05):
        """Polls what() until it gives something true; gives it."""
        return wait_until(
            what, lambda: f"screen:\n{self.screen()}report: {self.report_now()!r}", timeout, poll)

    def screen_where(self, test, timeout=TIMEOUT):
        """Polls the screen until test(screen) holds; gives that screen."""
        return self.wait(lambda: (lambda s: s if test(s) else None)(self.screen()), timeout)

    def report_now(self):
        try:
            with open(self.report_path) as f:
                return f.read().strip()
        except FileNotFoundError:
            return ""

    def report(self, timeout=TIMEOUT):
        return self.wait(self.report_now, timeout)

    def terminal_mode(self, timeout=TIMEOUT):
        """Waits until the transfer window has gone."""
        return self.wait(lambda: WINDOW not in self.screen(), timeout)

    def answer(self, question, key, timeout=TIMEOUT):
        self.c.tmux.wait_screen(question, timeout)
        self.c.tmux.text(key)
        self.wait(lambda: question not in self.screen())

    def type_name(self, name):
        self.c.tmux.wait_screen(NAME_PROMPT)
        if name:
            self.c.tmux.text(name)
        self.c.tmux.keys("Enter")

    def quit(self):
        self.c.tmux.keys("M-q")
        assert self.c.wait_exit() == 0

    def files(self):
        return sorted(f for f in os.listdir(self.c.dir) if f.isupper())


def row(screen, label):
    """The value shown in one row of the transfer window, or None."""
    for line in screen.splitlines():
        at = line.find(label)
        if at >= 0:
            return line[at + len(label):].split("│")[0].strip()
    return None


def done_bytes(screen):
    """The figure of the row of bytes done, or None while it is blank."""
    m = re.fullmatch(r"(\d+) bytes", row(screen, ROW_DONE) or "")
    return int(m.group(1)) if m else None


def ok_report(t, timeout=TIMEOUT):
    r = t.report(timeout)
    assert r.startswith("ok "), r
    return r


def fields(report):
    return dict(w.split("=", 1) for w in report.replace(";", " ").split() if "=" in w)


# ---- downloads ----------------------------------------------------------------

def case_download_crc_ti_window_rows(t):
    data = payload(24 * 1024, 1)
    t.put("src.bin", data)
    t.start(f"--mode download {t.path('src.bin')} --name DATA.BIN --pace 38400")
    t.c.tmux.keys("M-d")
    # While it runs: the name, the size and a part done; later the speed and
    # the time left.
    seen = t.screen_where(lambda s: 0 < (done_bytes(s) or 0) < len(data))
    assert row(seen, ROW_NAME) == "DATA.BIN", seen
    assert row(seen, ROW_SIZE) == f"{len(data)} bytes", seen
    seen = t.screen_where(lambda s: row(s, ROW_FINISH))
    assert re.fullmatch(r"\d\d:\d\d:\d\d", row(seen, ROW_FINISH)), seen
    assert re.fullmatch(r"[1-9]\d* bytes/s", row(seen, ROW_SPEED)), seen
    r = ok_report(t, 30)
    assert fields(r)["check"] == "crc", r
    t.terminal_mode()
    assert t.read("DATA.BIN") == data
    assert os.stat(t.path("DATA.BIN")).st_mtime == OLD_TIME
    t.quit()


def download_plain(host_flags, check, dated):
    def run(t):
        data = payload(150 * 1024, 2)
        t.put("src.bin", data)
        t.start(f"--mode download {t.path('src.bin')} --name DATA.BIN {host_flags}")
        started = time.time()
        t.c.tmux.keys("M-d")
        r = ok_report(t)
        assert fields(r)["check"] == check, r
        t.terminal_mode()
        assert t.read("DATA.BIN") == data
        mtime = os.stat(t.path("DATA.BIN")).st_mtime
        if dated:
            assert mtime == OLD_TIME, mtime
        else:
            assert mtime >= started - 2, mtime  # written now, not the host file's date
        t.quit()
    return run


def existing_file(answers, lands, refused=False):
    """DATA.BIN is there: answers are the keys for the question and the name prompt."""
    def run(t):
        data = payload(6000, 3)
        old = b"the old file\r\n"
        t.put("src.bin", data)
        t.put("DATA.BIN", old)
        t.start(f"--mode download {t.path('src.bin')} --name DATA.BIN")
        t.c.tmux.keys("M-d")
        yes_no, *names = answers
        t.answer(EXISTS_QUESTION, yes_no)
        for name in names:
            t.type_name(name)
        r = t.report()
        if refused:
            assert r.startswith("fail failure packet CCannot create file"), r
        else:
            assert r.startswith("ok "), r
        t.terminal_mode()
        expected = {"DATA.BIN": old}
        if lands:
            expected[lands] = data
        assert t.files() == sorted(expected), t.files()
        for name, content in expected.items():
            assert t.read(name) == content, name
        t.quit()
    return run


def restart_download(answer):
    """The host sends Tf after 3 packets; the question asks whether to empty
    the file (y) or take a new one (n)."""
    def run(t):
        data = payload(20 * 1024, 4)
        t.put("src.bin", data)
        t.start(f"--mode download {t.path('src.bin')} --name DATA.BIN --restart-after 3")
        t.c.tmux.keys("M-d")
        t.answer(RESTART_QUESTION, answer)
        ok_report(t)
        t.terminal_mode()
        names = t.files()
        if answer == "y":
            assert names == ["DATA.BIN"], names
            assert t.read("DATA.BIN") == data
        else:
            assert len(names) == 2 and names[0] == "DATA.BIN", names
            assert t.read("DATA.BIN") == data[:3 * 1024]  # what came before Tf, kept
            assert t.read(names[1]) == data
            assert os.stat(t.path(names[1])).st_mtime == OLD_TIME
        t.quit()
    return run


LIMIT_BLOCKS = 16  # ulimit -f counts 512-byte blocks


def disk_fills(answer):
    """tsubame runs under a file-size limit (SIGXFSZ ignored, so a write past
    it fails with EFBIG as on a full disk)."""
    def run(t):
        data = payload(40 * 1024, 5)
        t.put("src.bin", data)
        t.start(f"--mode download {t.path('src.bin')} --name DATA.BIN",
                prefix=f"ulimit -f {LIMIT_BLOCKS}; trap '' XFSZ; ")
        t.c.tmux.keys("M-d")
        screen = t.c.tmux.wait_screen(DELETE_QUESTION)
        # What was written before the disk filled shows as done.
        assert row(screen, ROW_DONE) == f"{LIMIT_BLOCKS * 512} bytes", screen
        r = t.report()
        assert r.startswith("fail failure packet EWrite failure;"), r
        t.c.tmux.text(answer)
        t.terminal_mode()
        if answer == "y":
            assert t.files() == [], t.files()
        else:
            kept = t.read("DATA.BIN")
            assert kept == data[:LIMIT_BLOCKS * 512], len(kept)
        t.quit()
    return run


# ---- uploads ------------------------------------------------------------------

def upload(size, asked_name=None):
    """The host asks for UP.BIN; with asked_name it asks for a file that is
    not there and the user names one (a missing one first)."""
    def run(t):
        data = payload(size, 6)
        t.put("UP.BIN", data)
        out = t.path("host.out")
        wanted = "MISSING.BIN" if asked_name else "UP.BIN"
        t.start(f"--mode upload {wanted} --out {out}")
        t.c.tmux.keys("M-u")
        if asked_name:
            t.type_name("NOPE.BIN")
            t.type_name(asked_name)
        r = ok_report(t)
        t.terminal_mode()
        with open(out, "rb") as f:
            assert f.read() == data
        f = fields(r)
        assert f["bytes"] == str(size), r
        if not asked_name:
            # The file information goes with it: size, date and time of day.
            tm = time.localtime(OLD_TIME)
            assert f["ti_size"] == str(size), r
            assert f["ti_date"] == "%04d%02d%02d" % tm[:3], r
            assert f["ti_time"] == str(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec), r
            assert f["ti_name"] == "UP.BIN", r
        assert t.files() == ["UP.BIN"], t.files()
        t.quit()
    return run


def resume(right):
    def run(t):
        data = payload(30 * 1024, 7)
        have = 5000
        t.put("UP.BIN", data)
        out = t.path("host.out")
        with open(out, "wb") as f:
            f.write(data[:have])
        check = "" if right else "--resume-check 1"  # the host's own check is the right one
        t.start(f"--mode upload UP.BIN --out {out} --resume {have} {check}")
        t.c.tmux.keys("M-u")
        r = t.report()
        t.terminal_mode()
        with open(out, "rb") as f:
            got = f.read()
        if right:
            assert r.startswith("ok "), r
            assert fields(r)["bytes"] == str(len(data)), r
            assert got == data
        else:
            assert r.startswith("fail resume refused;"), r
            assert got == data[:have]
        t.quit()
    return run


# ---- cancel -------------------------------------------------------------------

def case_cancel_while_idle(t):
    # The host starts only once the file "go" exists: until then the session idles.
    go = shlex.quote(t.path("go"))
    t.put("src.bin", payload(1000, 9))
    t.start(f"--mode download {t.path('src.bin')} --timeout 2",
            wrapper=lambda cmd: f"while [ ! -e {go} ]; do sleep 0.05; done; exec {cmd}")
    t.c.tmux.keys("M-d")
    t.c.tmux.wait_screen(ROW_NAME)
    t.c.tmux.keys("Space")
    t.terminal_mode()
    open(t.path("go"), "w").close()
    # The host meets a line that no longer answers as a session does.
    r = t.report()
    assert r.startswith("fail timeout ready answer after ENQ;"), r
    t.quit()


def begin_transfer(t, direction, data, host_flags):
    """The host offers data as DATA.BIN (download) or asks for UP.BIN, which
    it writes to host.out (upload); TSUBAME is started on it with its key."""
    if direction == "download":
        t.put("src.bin", data)
        t.start(f"--mode download {t.path('src.bin')} --name DATA.BIN {host_flags}")
        t.c.tmux.keys("M-d")
    else:
        t.put("UP.BIN", data)
        t.start(f"--mode upload UP.BIN --out {t.path('host.out')} {host_flags}")
        t.c.tmux.keys("M-u")


def cancel_during(direction):
    def run(t):
        data = payload(60 * 1024, 8)
        begin_transfer(t, direction, data, "--pace 38400")
        t.screen_where(done_bytes)
        t.c.tmux.keys("Space")
        if direction == "download":
            # The partial file is offered for deletion.
            t.answer(DELETE_QUESTION, "y")
        t.terminal_mode()
        r = t.report()
        assert r.startswith("fail failure packet ATransfer cancelled;"), r
        assert t.files() == ([] if direction == "download" else ["UP.BIN"]), t.files()
        t.quit()
    return run


# ---- hostile hosts -------------------------------------------------------------

def hostile(direction, host_flags, within, at_least=0):
    """A host that hangs up, stops reading or fails while idle: the transfer
    ends by itself between at_least and within seconds, no key pressed (a
    download cut short asks about its partial file, as every failed one
    does); after a failure packet while idle the file arrives all the same."""
    def run(t):
        data = payload(200 * 1024, 10)
        begin_transfer(t, direction, data, host_flags)
        started = time.time()
        if "--failure-first" in host_flags:
            ok_report(t)
            t.terminal_mode()
            assert t.read("DATA.BIN") == data
        elif direction == "download":
            t.c.tmux.wait_screen(DELETE_QUESTION, within)
            t.c.tmux.text("y")
            t.terminal_mode()
            assert t.files() == [], t.files()
        else:
            t.terminal_mode(within)
        took = time.time() - started
        assert at_least <= took < within, took
        t.quit()
        return f"ended after {took:.1f} s"
    return run


def case_line_full_space_cancels(t):
    """A paste filled a line that takes nothing; a transfer started then
    waits to send its first bytes, and the space bar ends it at once."""
    t.start("--mode download /dev/null", wrapper=lambda cmd: "exec sleep 100")
    paste = t.path("paste.txt")
    with open(paste, "wb") as f:
        f.write(b"a line that nobody reads " * 2000)  # 50 KB
    t.c.tmux.tmux("load-buffer", "-b", "paste", paste)
    t.c.tmux.tmux("paste-buffer", "-d", "-b", "paste")
    time.sleep(1.0)
    t.c.tmux.keys("M-d")
    t.c.tmux.wait_screen(ROW_NAME)
    started = time.time()
    t.c.tmux.keys("Space")
    t.terminal_mode(5)
    assert time.time() - started < 3, time.time() - started
    t.quit()


# ---- faults -------------------------------------------------------------------

# Faults per byte of each kind, both directions alike. TRANSFER_E2E_RATE and
# TRANSFER_E2E_SEEDS change the fault runs for a longer soak.
RATES = {"download": 0.0004, "upload": 0.0004}
FAULTS = ("--frame-fault-rate 0.01 --delay-ms 60 --retry 0.1 --timeout 10"
          " --tx-faults all --rx-faults all")


def fault_options(direction, seed):
    rate = os.environ.get("TRANSFER_E2E_RATE", RATES[direction])
    return f"--fault-seed {seed} --fault-rate {rate} {FAULTS}"


def faulty(direction, seed):
    """Either the file arrives whole, or the transfer fails where the user
    sees it; a file that arrives different is the one outcome not allowed."""
    def run(t):
        data = payload(48 * 1024, 100 + seed)
        out = t.path("host.out")
        begin_transfer(t, direction, data, fault_options(direction, seed))
        asked = cancelled = False
        deadline = time.time() + 45
        host_done = None
        while True:
            s = t.screen()
            if DELETE_QUESTION in s:
                asked = True
                t.c.tmux.text("y")
                t.wait(lambda: DELETE_QUESTION not in t.screen())
                continue
            if WINDOW not in s and t.report_now():
                break
            if host_done is None and t.report_now():
                host_done = time.time()
            # A host that gave up before naming a file leaves the session
            # idle, waiting for a host as it does until the user cancels.
            idle = row(s, ROW_NAME) == ""
            if not cancelled and idle and host_done and time.time() > host_done + 3:
                cancelled = True
                t.c.tmux.keys("Space")
                t.terminal_mode()
                continue
            assert time.time() < deadline, f"no end; screen:\n{s}report: {t.report_now()!r}"
            time.sleep(0.1)
        r = t.report_now()
        if cancelled:
            assert r.startswith("fail "), r
        faults = int(fields(r)["faults"])
        assert faults > 0, r
        if direction == "download":
            if asked or cancelled:  # no file, or the partial one deleted on the user's word
                assert t.files() == [], t.files()
            else:  # tsubame took it as received (the host may have lost the last word)
                assert t.read("DATA.BIN") == data, r
            if r.startswith("ok "):
                assert not asked, r
        else:
            if r.startswith("ok "):
                with open(out, "rb") as f:
                    assert f.read() == data, r
        t.quit()
        outcome = "ok" if r.startswith("ok ") else "failed: " + r[5:r.index(";")]
        return f"{outcome}{', cancelled when idle' if cancelled else ''}, {faults} faults"
    return run


SEEDS = range(1, int(os.environ.get("TRANSFER_E2E_SEEDS", "8")) + 1)

CASES = [
    ("download_crc_ti_window_rows", case_download_crc_ti_window_rows),
    ("download_checksum", download_plain("--check checksum", "checksum", True)),
    ("download_no_ti", download_plain("--no-ti", "crc", False)),
    ("existing_file_yes", existing_file(["y"], "DATA.BIN")),
    ("existing_file_no_new_name", existing_file(["n", "NEW.BIN"], "NEW.BIN")),
    ("existing_file_no_empty_name", existing_file(["n", ""], None, refused=True)),
    ("restart_emptied", restart_download("y")),
    ("restart_new_file", restart_download("n")),
    ("disk_full_delete", disk_fills("y")),
    ("disk_full_keep", disk_fills("n")),
    ("upload", upload(33 * 1024 + 17)),
    ("upload_empty", upload(0)),
    ("upload_missing_named", upload(9000, asked_name="UP.BIN")),
    ("resume_right_check", resume(True)),
    ("resume_wrong_check", resume(False)),
    ("cancel_while_idle", case_cancel_while_idle),
    ("cancel_during_download", cancel_during("download")),
    ("cancel_during_upload", cancel_during("upload")),
    ("hostile_hangs_up_in_download", hostile("download", "--hang-up-after 3", 5)),
    ("hostile_hangs_up_in_upload", hostile("upload", "--hang-up-after 3", 5)),
    ("hostile_stops_reading_in_upload", hostile("upload", "--stop-reading-after 1", 30, 14)),
    ("hostile_failure_packet_while_idle", hostile("download", "--failure-first", 10)),
    ("line_full_space_cancels", case_line_full_space_cancels),
] + [(f"faults_{d}_seed{s}", faulty(d, s)) for d in ("download", "upload") for s in SEEDS]


def run_case(args, name, fn):
    c = Case(args)
    started = time.time()
    out = io.StringIO()
    try:
        note = fn(Transfer(c, args.bplus_host))
        line = f"PASS {name} ({time.time() - started:.1f} s{', ' + note if note else ''})"
        return True, line
    except Exception:
        traceback.print_exc(file=out)
        return False, f"FAIL {name} ({time.time() - started:.1f} s)\n{out.getvalue()}"
    finally:
        c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tsubame", required=True)
    ap.add_argument("--bplus-host", required=True)
    ap.add_argument("-k", default="")
    ap.add_argument("-j", type=int, default=len(CASES))
    args = ap.parse_args()
    args.tsubame = os.path.abspath(args.tsubame)
    args.bplus_host = os.path.abspath(args.bplus_host)
    if shutil.which("tmux") is None:
        print("tmux is not installed")
        return 1
    chosen = [(n, f) for n, f in CASES if args.k in n]
    passed = failed = 0
    started = time.time()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.j)) as pool:
        futures = [pool.submit(run_case, args, n, f) for n, f in chosen]
        for fut in concurrent.futures.as_completed(futures):
            good, line = fut.result()
            passed += good
            failed += not good
            print(line, flush=True)
    print(f"{passed} passed, {failed} failed ({time.time() - started:.1f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
