// The far ends of the COM ports in the POSIX machine: a serial device (or a
// pty slave), a command on a pty of its own (exec:COMMAND), a raw TCP
// connection (tcp:HOST:PORT) or a telnet one (telnet:HOST:PORT). Each is a
// line_ops over one non-blocking descriptor.
//
// A line without modem-control wiring (pty, exec, tcp, telnet) reads CTS,
// DSR and DCD on while its peer is there. Once the peer hangs up (end of file
// or an error on the descriptor) the line is lost: it stops reading, DSR and
// DCD drop, CTS stays on, and bytes sent to it are dropped, as a modem that
// has lost its carrier keeps taking them. An exec:, tcp: or telnet: line
// stays so until its port is opened again, which dials it anew.
//
// This file holds what the line kinds share (the lines open, a line's birth
// and end, its hang-up, the pump over one descriptor) and the choice of kind
// by name; each kind is a file of its own: line_device.cpp, line_exec.cpp,
// line_tcp.cpp, line_telnet.cpp.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/posix/lines_internal.h"

namespace {

// Module state: the lines open now, for the clean-up at exit.
struct lines_state {
    std::vector<line*> open;
    posix_line_calls calls;
};
lines_state lines;

}  // namespace

line* line_new(const std::string& name, const line_ops* ops, line_kind kind, int fd) {
    line* l = new line{};
    l->ops = ops;
    l->name = name;
    l->impl = new posix_line{kind, fd, false, false, false,   std::string(),     0,
                             -1,   0,  0,     0,     nullptr, device_settings{}, 0};
    l->wait_fd = fd;
    l->wait_writable = false;
    l->modem_wired = false;
    l->modem_in = modem_unwired;
    lines.open.push_back(l);
    return l;
}

void line_free(line* l) {
    for (size_t i = 0; i < lines.open.size(); ++i) {
        if (lines.open[i] == l) {
            lines.open.erase(lines.open.begin() + static_cast<long>(i));
            break;
        }
    }
    delete impl_of(l);
    delete l;
}

// The far end is gone: the line reads as hung up from now on. A device is
// given up (its descriptor and locks) and looked for again a second later.
void line_hang_up(line* l) {
    posix_line* p = impl_of(l);
    p->gone = true;
    l->wait_fd = -1;
    l->wait_writable = false;
    l->modem_in = line_cts;
    line_out_consumed(l, l->out_len);
    l->lost = true;
    ++l->losses;
    if (p->kind == line_kind::device) {
        device_release(p);
        device_lock_drop(p);
        l->seeks = true;
        l->wake_ms = host_now_ms() + device_retry_ms;
    }
}

bool line_read_in(line* l, void (*take)(line* l, const uint8_t* bytes, size_t n)) {
    posix_line* p = impl_of(l);
    if (p->read_held) return true;
    uint8_t chunk[line_in_capacity];
    for (;;) {
        size_t room = line_in_room(l);
        if (room == 0) return true;
        if (room > sizeof chunk) room = sizeof chunk;
        line_count_read();
        ssize_t n = read(p->fd, chunk, room);
        if (n > 0) {
            take(l, chunk, static_cast<size_t>(n));
            // Less than asked: the kernel had no more. Another read now would
            // only find nothing, at the cost of a trip through the driver.
            p->drained = static_cast<size_t>(n) < room;
            if (p->drained) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            p->drained = true;
            return true;
        }
        line_hang_up(l);  // end of file, EIO from a pty, a reset connection
        return false;
    }
}

// Reads what the kernel holds, writes what the line holds in one write:
// what the kernel does not take now waits until the descriptor is writable.
void line_pump_io(line* l) {
    posix_line* p = impl_of(l);
    if (p->gone) {
        line_out_consumed(l, l->out_len);
        return;
    }
    if (!line_read_in(l, line_in_put)) return;
    while (l->out_len > 0) {
        size_t offered = l->out_len;
        ssize_t n = p->kind == line_kind::tcp ? send(p->fd, l->out_buf, offered, MSG_NOSIGNAL)
                                              : write(p->fd, l->out_buf, offered);
        if (n > 0) {
            line_out_consumed(l, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < offered) break;  // the kernel is full now
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
        line_hang_up(l);
        return;
    }
    l->wait_writable = l->out_len > 0;
}

bool posix_line_drained(const line* l) {
    const posix_line* p = static_cast<const posix_line*>(l->impl);
    return p->drained && !p->gone && l->wait_fd >= 0;
}

short posix_line_poll_events(const line* l) {
    short events = 0;
    // A full buffer must not wake anyone: the bytes wait in the kernel.
    if (line_in_room(l) > 0) events |= POLLIN;
    if (l->wait_writable || l->out_len > 0) events |= POLLOUT;
    return events;
}

void posix_line_pump_polled(line* l, short revents) {
    posix_line* p = impl_of(l);
    bool readable = (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    bool writable = (revents & POLLOUT) != 0 && (l->out_len > 0 || l->wait_writable);
    // A device's modem lines, a telnet peer's answers and a command that
    // may have ended, or whose pty is to take a new size, want their pump
    // whatever the descriptor says.
    bool own_work = l->modem_wired || p->kind == line_kind::telnet ||
                    (p->kind == line_kind::exec && (exec_end_unseen(p) || exec_size_unseen(p)));
    if (!readable && !writable && !own_work) return;
    p->read_held = !readable;
    l->ops->pump(l);
    p->read_held = false;
}

void line_count_read() {
    ++lines.calls.reads;
}

void line_count_reap() {
    ++lines.calls.reaps;
}

posix_line_calls posix_lines_calls() {
    return lines.calls;
}

line* posix_line_open(const std::string& given, std::string* reason) {
    if (given.compare(0, 5, "exec:") == 0) return exec_open(given, reason);
    if (given.compare(0, 4, "tcp:") == 0) return tcp_open(given, reason);
    if (given.compare(0, 7, "telnet:") == 0) return telnet_open(given, reason);
    return device_open(given, reason);
}

// The program ends with lines open: their devices and lock files are given
// up, their commands are hung up (without waiting: an ending program must
// end at once). Nothing is freed; the process is ending. Safe to run twice.
void posix_lines_at_exit() {
    for (line* l : lines.open) {
        posix_line* p = impl_of(l);
        if (p->kind == line_kind::device) {
            device_release(p);
            device_lock_drop(p);
        }
        if (p->kind == line_kind::exec && p->fd >= 0) exec_hang_up(p, false);
    }
}
