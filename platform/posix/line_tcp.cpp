// A raw TCP connection (tcp:HOST:PORT) as a COM port's line, and the dialling
// that telnet: lines share.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/lines_internal.h"

namespace {

// Resolves a host and port, connects a non-blocking socket and wraps it in a line whose reading
// and writing is the shared line_pump_io. tcp_open and telnet_open both go through tcp_dial, which
// tries tcp_connect on one resolved address after another. The dial blocks its caller: this limit
// applies to each address, so two silent ones can take ten seconds.
constexpr int tcp_connect_timeout_ms = 5000;

// The descriptor goes first, since line_free deletes the posix_line that holds it.
void tcp_close(line* l) {
    close(impl_of(l)->fd);
    line_free(l);
}

constexpr line_ops tcp_ops = {line_pump_io, line_no_params, line_no_mcr, line_no_break, tcp_close};

// A connected non-blocking socket, or -1 with errno.
int tcp_connect(const addrinfo* ai) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        // In both cases the attempt goes on in the kernel, so its end is awaited rather than
        // connect called again.
        if (err == EINPROGRESS || err == EINTR) {
            pollfd pfd{fd, POLLOUT, 0};
            int r;
            do {
                r = poll(&pfd, 1, tcp_connect_timeout_ms);
            } while (r < 0 && errno == EINTR);
            // A failed attempt also ends the poll, so SO_ERROR decides; its 0 for success
            // overwrites the EINPROGRESS in err.
            socklen_t len = sizeof err;
            if (r == 0)
                err = ETIMEDOUT;
            else if (r < 0)
                err = errno;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    if (err != 0) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = err;
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

// The connected socket of HOST:PORT (or [V6ADDRESS]:PORT) after the first
// `prefix` characters of `given`; -1 with the reason.
int tcp_dial(const std::string& given, size_t prefix, std::string* reason) {
    std::string rest = given.substr(prefix);
    std::string host;
    std::string port;
    size_t colon = rest.rfind(':');
    if (!rest.empty() && rest[0] == '[') {
        size_t close_bracket = rest.find(']');
        // "[::1]:23" has its bracket at 4 and last colon at 5, giving "::1" and "23"; "[::1]"
        // leaves both empty and fails with EINVAL.
        if (close_bracket != std::string::npos && close_bracket + 1 == colon) {
            host = rest.substr(1, close_bracket - 1);
            port = rest.substr(colon + 1);
        }
    } else if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || port.empty()) {
        *reason = line_failure(given, strerror(EINVAL));
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) {
        *reason = line_failure(given, gai == EAI_SYSTEM ? strerror(errno) : gai_strerror(gai));
        return -1;
    }
    int fd = -1;
    int err = ECONNREFUSED;
    // Stops at the first address that connects; if none does, the last one's error is reported.
    for (const addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = tcp_connect(ai);
        if (fd < 0) err = errno;
    }
    freeaddrinfo(found);
    if (fd < 0) *reason = line_failure(given, strerror(err));
    return fd;
}

line* tcp_open(const std::string& given, std::string* reason) {
    // 4 skips "tcp:".
    int fd = tcp_dial(given, 4, reason);
    return fd < 0 ? nullptr : line_new(given, &tcp_ops, line_kind::tcp, fd);
}
