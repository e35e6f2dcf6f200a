// bplus-host's line: fds 0 and 1 without blocking, each direction paced to
// the line speed and held by delay faults, the byte faults on the way in
// and out, and the hang-up signals.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <initializer_list>

#include "tools/bplus_host/bplus_host.h"

namespace bplus_host {

namespace {

// Moves bytes between the host's queues and fds 0 and 1, at the configured speed and with the
// configured faults. send_raw only queues into host.io.tx; line_wait does the real input and
// output in one poll round, and take_read puts what arrived into host.io.rx, where the readers
// find it. Byte faults are applied on the way into a queue, so queued bytes are final. line_setup
// must run first, as it makes the fds non-blocking and starts the pacing clocks. A signal sets
// only this flag, which line_wait and raw_byte turn into host.io.closed.
volatile sig_atomic_t hangup_signal = 0;

// One read or write of the line at most; what was read and not parsed yet
// stops the reading at rx_limit.
constexpr size_t io_block = 65536;
// Tested before a read, not after: a queue just under the limit can still grow by a whole
// io_block, and by any inserted bytes.
constexpr size_t rx_limit = 262144;

void on_hangup(int) {
    hangup_signal = 1;
}

// Bytes per second, at ten bits a byte: a pace of 9600 gives 960. 0 means no pacing, and line_wait
// tests for it before using the pacing times.
double pace_rate() {
    return host.opt.pace > 0 ? static_cast<double>(host.opt.pace) / 10.0 : 0;
}

// O_NONBLOCK belongs to the open file description, which other processes may share, so it would
// outlast this process if not put back. A saved value of -1 marks an fd whose flags could not be
// read.
void restore_fds() {
    for (int fd = 0; fd < 2; ++fd)
        if (host.io.saved_flags[fd] >= 0) fcntl(fd, F_SETFL, host.io.saved_flags[fd]);
}

}  // namespace

bool line_hangup_signalled() {
    return hangup_signal != 0;
}

void line_setup() {
    for (int fd = 0; fd < 2; ++fd) {
        host.io.saved_flags[fd] = fcntl(fd, F_GETFL);
        if (host.io.saved_flags[fd] >= 0) fcntl(fd, F_SETFL, host.io.saved_flags[fd] | O_NONBLOCK);
    }
    // Registered after the loop, so that restore_fds finds the saved flags filled in.
    atexit(restore_fds);
    struct sigaction sa = {};
    sa.sa_handler = on_hangup;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of killing the
    // process, and line_wait closes the line.
    signal(SIGPIPE, SIG_IGN);
    double now = now_s();
    host.io.tx_next = host.io.rx_next = now;
    host.io.tx_idle_since = host.io.last_rx = now;
}

// Bytes to the line, through the byte faults of the tx direction.
void send_raw(const uint8_t* bytes, size_t n) {
    // If faults then drop every byte, tx stays empty and this time stands; otherwise line_wait
    // sets it again when the queue drains.
    if (host.io.tx.empty()) host.io.tx_idle_since = now_s();
    if (!(host.tx_faults.kinds & byte_faults) || host.opt.fault_rate <= 0) {
        host.io.tx.append(bytes, n);  // no byte can draw a fault
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        switch (fault_for_byte(&host.tx_faults)) {
            case fault_corrupt:
                ++host.counters.faults;
                // The mask is 1 to 255, never 0, so a corrupted byte always differs from the
                // original.
                b ^= static_cast<uint8_t>(1 + fault_number(&host.tx_faults) % 255);
                trace("fault tx: corrupt byte %u of %zu", static_cast<unsigned>(i), n);
                break;
            case fault_drop:
                ++host.counters.faults;
                trace("fault tx: drop byte %u of %zu", static_cast<unsigned>(i), n);
                // Goes on with the for loop, past the push_back below, so the byte is never
                // queued.
                continue;
            case fault_insert:
                ++host.counters.faults;
                host.io.tx.push_back(static_cast<uint8_t>(fault_number(&host.tx_faults)));
                trace("fault tx: insert before byte %u of %zu", static_cast<unsigned>(i), n);
                break;
            default:
                break;
        }
        host.io.tx.push_back(b);
    }
}

void send_raw(std::initializer_list<uint8_t> bytes) {
    send_raw(bytes.begin(), bytes.size());
}

// The frame faults of the tx direction, drawn once per frame: a stray wait
// signal, a delay.
void tx_frame_faults() {
    // The signal passes through send_raw, so byte faults can hit it too.
    if (fault_for_frame(&host.tx_faults, fault_wait)) {
        ++host.counters.faults;
        trace("fault tx: wait signal");
        send_raw({dle, ';'});
    }
    if (!fault_for_frame(&host.tx_faults, fault_delay)) return;
    ++host.counters.faults;
    double d =
        static_cast<double>(fault_number(&host.tx_faults) % (host.opt.delay_ms + 1)) / 1000.0;
    double until = now_s() + d;
    // A hold is only ever extended, and it stops the whole tx queue, including bytes queued
    // earlier. A delay_ms of 300 draws 0 to 300 ms.
    if (until > host.io.tx_hold) host.io.tx_hold = until;
    trace("fault tx: delay %.3f s", d);
}

namespace {

void take_read(const uint8_t* bytes, size_t n) {
    double now = now_s();
    host.io.last_rx = now;
    bool byte_drawn = (host.rx_faults.kinds & byte_faults) && host.opt.fault_rate > 0;
    bool frame_drawn = (host.rx_faults.kinds & fault_delay) && host.opt.frame_fault_rate > 0;
    if (!byte_drawn && !frame_drawn) {
        host.io.rx.append(bytes, n);  // nothing to draw for any byte or frame
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        switch (fault_for_byte(&host.rx_faults)) {
            case fault_corrupt:
                ++host.counters.faults;
                b ^= static_cast<uint8_t>(1 + fault_number(&host.rx_faults) % 255);
                trace("fault rx: corrupt 0x%02x", bytes[i]);
                break;
            case fault_drop:
                ++host.counters.faults;
                trace("fault rx: drop 0x%02x", bytes[i]);
                continue;
            case fault_insert:
                ++host.counters.faults;
                host.io.rx.push_back(static_cast<uint8_t>(fault_number(&host.rx_faults)));
                trace("fault rx: insert before 0x%02x", bytes[i]);
                break;
            default:
                break;
        }
        host.io.rx.push_back(b);
        // Once a frame: the end of a packet, or an acknowledgement's digit.
        bool frame_end = b == etx || (i > 0 && bytes[i - 1] == dle && is_digit(b));
        if (frame_end && fault_for_frame(&host.rx_faults, fault_delay)) {
            ++host.counters.faults;
            double d =
                static_cast<double>(fault_number(&host.rx_faults) % (host.opt.delay_ms + 1)) /
                1000.0;
            // Measured from the arrival of this read, so several delays in one read do not add up:
            // the longest stands. The hold stops further reads in line_wait; bytes already in rx
            // stay there.
            if (now + d > host.io.rx_hold) host.io.rx_hold = now + d;
            trace("fault rx: delay %.3f s", d);
        }
    }
}

}  // namespace

// One round of the line: writes and reads what pacing and holds allow,
// waiting at most until `deadline` for something to do.
void line_wait(double deadline) {
    if (host.io.closed) return;
    double now = now_s();
    double rate = pace_rate();
    bool want_write = !host.io.tx.empty();
    bool can_write = want_write && now >= host.io.tx_hold && (rate == 0 || now >= host.io.tx_next);
    bool can_read = !host.io.deaf && host.io.rx.size() < rx_limit && now >= host.io.rx_hold &&
                    (rate == 0 || now >= host.io.rx_next);
    double due = deadline;
    if (want_write && !can_write) {
        // The later of the hold and the pacing time, as both must pass before a write; without
        // pacing only the hold counts.
        double t =
            host.io.tx_hold > host.io.tx_next || rate == 0 ? host.io.tx_hold : host.io.tx_next;
        if (t < due) due = t;
    }
    if (!can_read) {
        double t =
            host.io.rx_hold > host.io.rx_next || rate == 0 ? host.io.rx_hold : host.io.rx_next;
        if (t < due) due = t;
    }
    pollfd fds[2];
    int n = 0;
    int read_slot = -1;
    int write_slot = -1;
    if (can_read) {
        read_slot = n;
        fds[n++] = pollfd{0, POLLIN, 0};
    }
    if (can_write) {
        write_slot = n;
        fds[n++] = pollfd{1, POLLOUT, 0};
    }
    // The cast rounds down, so 1 is added: 2.5 ms waits 3. Without it a wait under 1 ms would
    // become 0 and the caller would spin.
    int timeout_ms = due <= now ? 0 : static_cast<int>((due - now) * 1000.0) + 1;
    // A signal that lands just before poll does not interrupt it; the cap lets the flag be seen
    // within a second.
    if (timeout_ms > 1000) timeout_ms = 1000;
    int ready = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    // Tested before ready, since a signal makes poll return -1. Bytes still in tx are not written.
    if (hangup_signal) {
        host.io.closed = true;
        return;
    }
    if (ready <= 0) return;
    // poll may have slept, and the credits below depend on the present time.
    now = now_s();
    if (write_slot >= 0 && (fds[write_slot].revents & (POLLOUT | POLLERR | POLLHUP))) {
        size_t allowed = host.io.tx.size();
        if (rate > 0) {
            // The bytes earned since tx_next, plus one so that a write on time can go: 10 ms late
            // at 960 bytes a second gives 9.6 + 1, so 10 bytes.
            double credit = (now - host.io.tx_next) * rate + 1;
            size_t c = credit > 256 ? 256 : static_cast<size_t>(credit);
            if (c < allowed) allowed = c;
        }
        if (allowed > io_block) allowed = io_block;
        ssize_t w = write(1, host.io.tx.data(), allowed);
        if (w > 0) {
            host.io.tx.consume(static_cast<size_t>(w));
            if (rate > 0) {
                // At most 10 ms of unused time is carried over, so idle time is not saved up:
                // after a long pause, 256 bytes at 960 a second put tx_next about 0.257 s ahead.
                double base = host.io.tx_next > now - 0.01 ? host.io.tx_next : now - 0.01;
                host.io.tx_next = base + static_cast<double>(w) / rate;
            }
            if (host.io.tx.empty()) host.io.tx_idle_since = now;
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            host.io.closed = true;
        }
    }
    if (read_slot >= 0 && (fds[read_slot].revents & (POLLIN | POLLERR | POLLHUP))) {
        size_t allowed = io_block;
        if (rate > 0) {
            double credit = (now - host.io.rx_next) * rate + 1;
            allowed = credit > 256 ? 256 : static_cast<size_t>(credit);
        }
        // Reused by each call; take_read copies the bytes into rx before the next read overwrites
        // them.
        static uint8_t chunk[io_block];
        ssize_t r = read(0, chunk, allowed);
        if (r > 0) {
            if (rate > 0) {
                double base = host.io.rx_next > now - 0.01 ? host.io.rx_next : now - 0.01;
                host.io.rx_next = base + static_cast<double>(r) / rate;
            }
            take_read(chunk, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            host.io.closed = true;  // a pty whose other side closed reads EIO
        }
    }
}

// The session opening reads the line before any frame: byte by byte, past
// the frame reader.
int raw_byte(double deadline) {
    // Bytes already queued are given out first, even when the deadline has passed or the line has
    // closed; -2 comes only once rx is empty.
    while (!host.io.closed && host.io.rx.empty()) {
        if (now_s() >= deadline) return -1;
        line_wait(deadline);
        if (hangup_signal) host.io.closed = true;
    }
    if (host.io.rx.empty()) return -2;
    uint8_t c = host.io.rx.front();
    host.io.rx.pop_front();
    return c;
}

}  // namespace bplus_host
