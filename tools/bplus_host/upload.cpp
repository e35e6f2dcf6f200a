// bplus-host's upload: asks the peer for a file with TU (or Tu to resume
// after what --out holds) and writes the data packets to --out, checking
// the size against TI.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/bplus_host/bplus_host.h"

namespace bplus_host {

namespace {

// An upload opens the session, prepares the output file, sends the request and then acts on each
// packet by its leading letters: N appends data, TI gives the size and name, TC ends the transfer.
// For a resume, the check value over the bytes already held is worked out before the file is
// opened for writing, and goes into the request. Each way out of the receive loop reaches the
// final close, which is skipped when TC has already closed the file.
bool resume_check_value(uint32_t* value) {
    // A given value is used as it is; the file is then neither read nor measured here.
    if (host.opt.resume_check_given) {
        *value = host.opt.resume_check;
        return true;
    }
    FILE* f = fopen(host.opt.out.c_str(), "rb");
    if (!f) return false;
    long total = 0;
    // host.crc selects the kind of check, so the session opening has to settle it before this
    // runs.
    uint16_t reg = check_begin(host.crc);
    int c;
    while (total < host.opt.resume && (c = fgetc(f)) != EOF) {
        reg = check_add(reg, static_cast<uint8_t>(c), host.crc);
        ++total;
    }
    fclose(f);
    // The file ended early, so there is no value for the full resume length.
    if (total < host.opt.resume) return false;
    *value = reg;
    return true;
}

// The numbers and name of a TI packet; false when it is malformed.
bool parse_ti(const std::vector<uint8_t>& data, long long numbers[6], std::string* name) {
    size_t pos = 4;  // "T", "I", data type, compression
    if (data.size() < pos) return false;
    for (int i = 0; i < 6; ++i) {
        while (pos < data.size() && data[pos] == ' ') ++pos;
        bool negative = pos < data.size() && data[pos] == '-';
        if (negative) ++pos;
        size_t digits = 0;
        long long v = 0;
        // Twelve digits at most keep v well inside a long long. A thirteenth digit is left unread
        // and then fails the test for a space below.
        while (pos < data.size() && is_digit(data[pos]) && digits < 12) {
            v = v * 10 + (data[pos++] - '0');
            ++digits;
        }
        // Each of the six numbers, the last one too, needs at least one digit and a space after
        // it.
        if (digits == 0 || pos >= data.size() || data[pos] != ' ') return false;
        ++pos;
        numbers[i] = negative ? -v : v;
    }
    if (pos >= data.size()) return false;
    // One byte gives the name's length, and the name must end exactly with the packet: a length of
    // 8 needs 8 more bytes, no fewer and no more.
    size_t n = data[pos++];
    if (pos + n != data.size()) return false;
    *name = text_of(data, pos);
    return true;
}

}  // namespace

void run_upload() {
    long long start = host.opt.resume >= 0 ? host.opt.resume : 0;
    if (!open_session()) return;
    uint32_t check = 0;
    if (host.opt.resume >= 0 && !resume_check_value(&check)) {
        fail("--out holds fewer than " + decimal(host.opt.resume) + " bytes");
        return;
    }
    // "r+b" needs an existing file and keeps its contents for the resume; "wb" creates the file or
    // empties it.
    FILE* out = fopen(host.opt.out.c_str(), host.opt.resume >= 0 ? "r+b" : "wb");
    // Whatever lies past the resume point is cut off: resuming at 1000 in a file of 1500 bytes
    // drops the last 500, so new data follows the checked bytes directly.
    if (!out ||
        (host.opt.resume >= 0 && (fseek(out, static_cast<long>(start), SEEK_SET) != 0 ||
                                  ftruncate(fileno(out), static_cast<off_t>(start)) != 0))) {
        if (out) fclose(out);
        fail("cannot write " + host.opt.out);
        return;
    }
    // Whole runs of packets to the disk at once: a write per four packets
    // would stand in the way of the acknowledgements.
    static char out_buffer[1 << 16];
    setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
    std::vector<uint8_t> request;
    if (host.opt.resume >= 0) {
        host.state_name = "answer to Tu";
        request = {'T', 'u', static_cast<uint8_t>(host.opt.data_type)};
        push_text(&request, decimal(host.opt.resume) + " " + decimal(check) + " " + host.opt.file);
    } else {
        host.state_name = "answer to TU";
        request = {'T', 'U', static_cast<uint8_t>(host.opt.data_type)};
        push_text(&request, host.opt.file);
    }
    if (!send_packet(request)) {
        fclose(out);
        return;
    }
    // Counts the whole file, not just this transfer, to match the TI size: resuming at 1000 and
    // receiving 500 gives 1500.
    long long bytes = start;
    long packets = 0;
    // Stays -1 when no TI packet comes, and the size comparison is then left out.
    long long ti_size = -1;
    for (;;) {
        host.state_name = "receiving data packet " + decimal(packets);
        std::vector<uint8_t> data;
        if (!receive_packet(&data)) break;
        if (data[0] == 'N') {
            size_t n = data.size() - 1;
            if (fwrite(data.data() + 1, 1, n, out) != n) {
                fail("write error on " + host.opt.out);
                break;
            }
            bytes += static_cast<long long>(n);
            ++packets;
            ack_packet();
            // The packet is counted and acknowledged first, so a setting of 3 hangs up after the
            // third acknowledgement. The call does not return.
            if (packets == host.opt.hang_up_after) hang_up_now();
            if (packets == host.opt.stop_reading_after) {
                stop_reading();
                break;
            }
        } else if (data[0] == 'T' && data.size() >= 2 && data[1] == 'I') {
            long long numbers[6];
            std::string name;
            if (!parse_ti(data, numbers, &name)) {
                fail("malformed TI packet");
                break;
            }
            ti_size = numbers[0];
            // Large enough: four labels of 9 characters and four numbers of at most 12 digits and
            // a sign make 88.
            char text[200];
            snprintf(text, sizeof text, " ti_size=%lld ti_zone=%lld ti_date=%lld ti_time=%lld",
                     numbers[0], numbers[1], numbers[2], numbers[3]);
            host.extra_report += text;
            host.extra_report += " ti_name=" + name;
            ack_packet();
        } else if (data[0] == 'T' && data.size() == 2 && data[1] == 'C') {
            // Closing writes out what is still buffered, so a full disk may only show here;
            // success is not reported before it.
            if (fclose(out) != 0) {
                out = nullptr;
                fail("write error on " + host.opt.out);
                break;
            }
            // Cleared so that the close after the loop does not close the file twice.
            out = nullptr;
            // Has to come before the result is set, because the report line is built at that
            // moment.
            host.extra_report += " bytes=" + decimal(bytes) + " data_packets=" + decimal(packets);
            if (ti_size >= 0 && ti_size != bytes)
                fail("size " + decimal(bytes) + " differs from TI " + decimal(ti_size));
            else
                set_result(true, "");
            // Acknowledged only once the result is written, as in run_packets, since the peer may
            // finish on it.
            ack_packet();
            break;
        } else {
            fail("unexpected packet " + text_of(data, 0).substr(0, 2));
            ack_packet();
            break;
        }
    }
    if (out) fclose(out);
}

}  // namespace bplus_host
