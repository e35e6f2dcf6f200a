#!/usr/bin/env python3
"""A serial line between two ptys: what one end writes reaches the other end
no faster than --bps bit/s, 10 bits a byte, each direction on its own, as a
UART would send it (a byte arrives when its stop bit has gone out).

Each end is a pty slave, in raw mode; the relay holds both slaves open, so
an end may close and reopen its side. The relay reads at most --buffer bytes
ahead per direction (the transmit buffer of a serial driver): a writer that
outruns the line blocks on a full pty instead of queueing without bound.
--bps 0 carries the bytes as fast as they come.

Prints "END_A END_B" (the two slaves' paths) on a line once it is ready and
runs until SIGTERM or SIGINT; then, with --log, writes one line per delivery
"SECONDS a|b BYTES" (CLOCK_MONOTONIC; a: from end A to end B).

usage: pace_relay.py --bps N [--buffer 4096] [--log FILE]
"""
import argparse
import os
import pty
import select
import signal
import sys
import time
import tty

TICK = 0.001  # deliveries at most this often: a few bytes at a time


class Direction:
    def __init__(self, name, src, dst, byte_time, limit):
        self.name, self.src, self.dst = name, src, dst
        self.byte_time, self.limit = byte_time, limit
        self.buf = bytearray()
        self.start = 0.0  # when the line began sending buf[0]

    def wants_input(self):
        return len(self.buf) < self.limit

    def take(self, now):
        try:
            data = os.read(self.src, self.limit - len(self.buf))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:  # EIO: no end holds the slave (cannot happen while we hold it)
            return
        if not self.buf:
            self.start = max(self.start, now)  # the line was idle or is finishing a byte
        self.buf += data

    def due(self, now):
        """Bytes whose stop bit has gone out by now."""
        if not self.byte_time:
            return len(self.buf)
        return min(len(self.buf), int((now - self.start) / self.byte_time))

    def next_wake(self, now):
        if not self.buf or not self.byte_time:
            return None
        return max(self.start + self.byte_time, now + TICK)

    def deliver(self, now, log):
        n = self.due(now)
        if n <= 0:
            return
        try:
            done = os.write(self.dst, self.buf[:n])
        except (BlockingIOError, InterruptedError):
            done = 0
        if done:
            del self.buf[:done]
            log.append((now, self.name, done))
        if self.byte_time:
            self.start += done * self.byte_time
            if done < n:
                self.start = now  # the far end's input is full: the line waits
        elif done < n:
            pass  # unpaced: tried again when the far end is writable


def open_end():
    master, slave = pty.openpty()
    tty.setraw(slave)
    os.set_blocking(master, False)
    return master, slave, os.ttyname(slave)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\nusage:")[0])
    ap.add_argument("--bps", type=int, required=True, help="bit/s, 0 for no pacing")
    ap.add_argument("--buffer", type=int, default=4096, help="bytes read ahead per direction")
    ap.add_argument("--log", help="where the deliveries go on the way out")
    args = ap.parse_args()

    ma, _sa, pa = open_end()
    mb, _sb, pb = open_end()
    byte_time = 10.0 / args.bps if args.bps else 0.0
    limit = args.buffer if args.bps else 65536
    dirs = [Direction("a", ma, mb, byte_time, limit), Direction("b", mb, ma, byte_time, limit)]
    log = []
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    print(pa, pb, flush=True)

    while not stop:
        now = time.monotonic()
        for d in dirs:
            d.deliver(now, log)
        readers = [d.src for d in dirs if d.wants_input()]
        writers = [d.dst for d in dirs if d.buf and not d.byte_time]
        wakes = [w for d in dirs if (w := d.next_wake(now)) is not None]
        timeout = max(0.0, min(wakes) - now) if wakes else 1.0
        try:
            ready, _, _ = select.select(readers, writers, [], timeout)
        except InterruptedError:
            continue
        now = time.monotonic()
        for d in dirs:
            if d.src in ready:
                d.take(now)

    if args.log:
        with open(args.log, "w") as f:
            for t, name, n in log:
                f.write(f"{t:.6f} {name} {n}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
