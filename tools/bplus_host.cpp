// The B Plus test host: plays the host's side of a packet exchange, a
// download or an upload over the line on its standard input and output, so
// that TSUBAME can reach it as TSUBAME_COM1=exec:bplus-host .... It has its
// own framing, reception and session logic; only the block check and the
// masking table come from TSUBAME's code. Faults are injected from a seed,
// both directions can be paced to a line speed, and every wait is bounded.
//
// Standard error is the line too when it runs under exec:, so nothing is
// written there once the exchange runs: --trace and --report take files.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "bplus/check.h"
#include "bplus/quote.h"
#include "tools/bplus_payload.h"

namespace {

// DLE opens the frames, acknowledgements and wait signals on this line. ETX ends a frame's data
// with the check still to come. ENQ and NAK act on their own, even when they turn up inside a
// frame (see frame_control).
constexpr uint8_t etx = 0x03;
constexpr uint8_t enq = 0x05;
constexpr uint8_t dle = 0x10;
constexpr uint8_t nak = 0x15;
constexpr uint8_t esc = 0x1B;

constexpr int max_frame_data = 1034;   // the longest packet TSUBAME can hold, type letter included
constexpr int max_packet_data = 1025;  // what TSUBAME takes in one packet (1026 with a spare)
constexpr int max_window = 7;          // more would let digits repeat inside the window
constexpr double wait_signal_s = 10;   // how long a wait signal holds off retries

// Fault kinds, as bits.
constexpr unsigned fault_corrupt = 1;
constexpr unsigned fault_drop = 2;
constexpr unsigned fault_insert = 4;
constexpr unsigned fault_ack = 8;
constexpr unsigned fault_delay = 16;
constexpr unsigned fault_wait = 32;  // a stray wait signal DLE ";" before a frame
// The kinds that fault_for_byte chooses among, drawn per byte at --fault-rate. The others (ack,
// delay, wait) are drawn once per frame or acknowledgement in fault_for_frame, at
// --frame-fault-rate.
constexpr unsigned byte_faults = fault_corrupt | fault_drop | fault_insert;

const char usage_text[] =
    "usage: bplus-host --mode packets|download FILE|upload NAME [options]\n"
    "\n"
    "Plays the host's side of B Plus over the line on standard input and output,\n"
    "for TSUBAME_COM1=\"exec:bplus-host ...\" (a pty in raw mode; with \"exec:exec\n"
    "bplus-host ...\" it is the line's own process, so closing the line waits for\n"
    "it). Writes a one-line result to --report: \"ok sent=N received=N resent=R\n"
    "naks=K faults=F ...\" or \"fail <reason>; <the same counters>\". Exit status 0\n"
    "ok, 1 fail, 2 bad usage.\n"
    "\n"
    "Modes:\n"
    "  --mode packets        sends --count data packets (\"N\" and a payload of 0 to\n"
    "                        --max-data bytes from --seed), each acknowledged, then\n"
    "                        receives --count packets and checks each payload\n"
    "                        (tools/bplus_payload.h makes both sides' payloads;\n"
    "                        the host's are indexes 0..N-1, the peer's N..2N-1).\n"
    "                        No session opening: check, quote set and window come\n"
    "                        from --check, --quote-set and --window.\n"
    "  --mode download FILE  the peer receives FILE: ENQ until the ready answer,\n"
    "                        ESC I, the \"+\" exchange, TD, TI, data, TC.\n"
    "  --mode upload NAME    asks the peer for NAME (TU, or Tu with --resume) and\n"
    "                        writes what arrives to --out.\n"
    "\n"
    "Exchange:\n"
    "  --count N             packets each way in packets mode (default 100)\n"
    "  --max-data N          longest payload in packets mode, 0-1024 (default 512)\n"
    "  --seed S              payload seed (default 1)\n"
    "  --then-send M         packets mode: then send M more (indexes 2N..2N+M-1)\n"
    "  --drop-acks K,N       leave the peer's packets K..K+N-1 unacknowledged,\n"
    "                        counted from 0 over the packets the peer sends (in the\n"
    "                        sessions the \"+\" reply is packet 0); a repeat of one\n"
    "                        and an ENQ are answered as usual, but lingering does\n"
    "                        not say a left-out acknowledgement again\n"
    "  --window N            send-ahead window 0-7: packets mode uses it as it is;\n"
    "                        the sessions offer it (default 1)\n"
    "  --check crc|checksum  block check (default crc)\n"
    "  --quote-set Q         an index 0-3 of the predefined sets, or an 8-byte\n"
    "                        bitmap as 16 hex digits (default 1)\n"
    "  --block-size N        offered block size in units of 128 bytes, 1-8 (default 8)\n"
    "  --short-offer N       send only the first N parameter bytes (default 17)\n"
    "  --no-plus             skip the \"+\" exchange (the defaults stay in force)\n"
    "  --no-ident            skip the identification request ESC I\n"
    "  --no-ti               download: no TI packet; upload: offer no file information\n"
    "  --name NAME           the name in TD and TI (default: FILE's last component)\n"
    "  --data-type A|B       data-type letter of TD, TU and TI (default B)\n"
    "  --restart-after K     download: after K data packets send Tf and start over\n"
    "  --hang-up-after K     after K data packets (sent, or received and\n"
    "                        acknowledged) hang up: exit at once, no linger\n"
    "  --stop-reading-after K  upload: after K data packets stop reading the line\n"
    "                        and acknowledge blindly (every digit in turn), so the\n"
    "                        peer sends until its line is full; until a hang-up\n"
    "  --failure-first       download: a failure packet before TD, then TD as usual\n"
    "  --out FILE            upload: where the file goes\n"
    "  --resume LEN          upload: ask to resume after LEN bytes of --out (Tu)\n"
    "  --resume-check V      the check value sent in Tu (default: the block check\n"
    "                        of the first LEN bytes of --out in the agreed mode)\n"
    "\n"
    "Faults (seeded; each direction has its own stream):\n"
    "  --fault-seed S        (default 1)\n"
    "  --fault-rate R        probability per byte for corrupt, drop and insert, and\n"
    "                        per frame for ack and delay (default 0)\n"
    "  --frame-fault-rate R  per-frame probability instead, for ack and delay\n"
    "  --tx-faults KINDS     faults in what the host sends, a comma list of\n"
    "                        corrupt, drop, insert, ack (drop one), delay, wait (a\n"
    "                        stray DLE \";\" before a frame), all, none\n"
    "  --rx-faults KINDS     faults in what the host receives (before its parser)\n"
    "  --delay-ms N          longest delay fault (default 300)\n"
    "\n"
    "Line and time:\n"
    "  --pace BPS            pace both directions to BPS bit/s, 10 bits a byte\n"
    "  --timeout S           longest wait without progress (default 30): then\n"
    "                        \"fail timeout <state>\"\n"
    "  --retry S             silence before the host asks with ENQ ENQ (sending)\n"
    "                        or sends NAK (receiving); it doubles while nothing\n"
    "                        moves, to 16 times its length at most (default 1)\n"
    "  --max-naks N          NAKs in a row, without progress, before the host gives\n"
    "                        up with a failure packet (default 16)\n"
    "  --linger S            after the result, serve the line until it has been\n"
    "                        quiet this long or hangs up (default 3)\n"
    "  --report FILE         the result line\n"
    "  --trace FILE          a line for every event, for debugging (appended)\n"
    "\n"
    "Behaviour: ENQ is answered with DLE and the last digit sent or accepted; a bad\n"
    "packet gets NAK; a repeated one its acknowledgement again; a NAK or silence\n"
    "while packets stand unacknowledged makes the host send ENQ ENQ and, when two\n"
    "answers in a row agree, resend every packet after the digit they give; DLE \";\"\n"
    "holds retries off for 10 seconds; a failure packet is acknowledged and ends\n"
    "the run. ESC I is sent up to three times, until an identification arrives\n"
    "whole and with its right sum.\n"
    "\n"
    "Examples:\n"
    "  TSUBAME_COM1=\"exec:bplus-host --mode packets --seed 7 --count 300 --window 2\n"
    "      --report /tmp/r\"   (with the exchange test driving TSUBAME's side)\n"
    "  bplus-host --mode packets --check checksum --quote-set 0 --fault-seed 3\n"
    "      --fault-rate 0.0002 --tx-faults all --rx-faults corrupt,drop --report r\n"
    "  TSUBAME_COM1=\"exec:bplus-host --mode download demo.bin --pace 38400 --report r\"\n"
    "  TSUBAME_COM1=\"exec:bplus-host --mode upload README.TXT --out /tmp/got\n"
    "      --resume 4096 --report r\"\n";

// ---- options --------------------------------------------------------------

struct host_options {
    std::string mode;
    std::string file;  // download: the file sent; upload: the name asked for
    std::string name;
    std::string out;
    std::string report;
    std::string trace;
    int count = 100;
    int then_send = 0;
    // With the defaults, -1 and a count of 0, the range from -1 up to but not including -1 is
    // empty, so ack_packet leaves nothing out.
    int drop_acks_from = -1;  // the peer's packets from this one on are not acknowledged
    int drop_acks_count = 0;
    int max_data = 512;
    uint32_t seed = 1;
    int window = 1;
    int check = 1;
    // Says which of the next two fields holds: the index into quote_sets when true, the bitmap
    // when false.
    bool quote_is_index = true;
    int quote_index = 1;
    uint8_t quote_bitmap[8] = {};
    int block_size = 8;
    int short_offer = 17;
    bool no_plus = false;
    bool no_ident = false;
    bool no_ti = false;
    char data_type = 'B';
    // -1 switches this off, because a packet count is never negative. 0 is a real value here: Tf
    // then goes out before the first data packet.
    int restart_after = -1;
    int hang_up_after = -1;       // data packets before the host hangs up
    int stop_reading_after = -1;  // upload: data packets before the host stops reading
    bool failure_first = false;   // download: a failure packet before TD
    // -1 means a fresh upload. The parser takes only 1 and up, so a resumed upload has at least
    // one byte to compute its check from.
    long resume = -1;
    bool resume_check_given = false;
    uint32_t resume_check = 0;
    uint32_t fault_seed = 1;
    double fault_rate = 0;
    // Negative means not given; parse_options then copies fault_rate into it once all options are
    // read.
    double frame_fault_rate = -1;
    unsigned tx_faults = 0;
    unsigned rx_faults = 0;
    int delay_ms = 300;
    long pace = 0;
    double timeout = 30;
    double retry = 1;
    int max_naks = 16;
    double linger = 3;
};

host_options opt;

// The whole text must be one number within low to high; "12k" and "" are refused. Base 0 lets
// strtol read the prefix, so "0x10" is 16 and "010" is 8. *value is written only on success.
bool parse_long(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a new one.
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

bool parse_double(const char* text, double low, double high, double* value) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // The range test is written as a negation so that "nan", which strtod accepts, is refused:
    // each comparison with it is false.
    if (errno != 0 || end == text || *end != '\0' || !(v >= low && v <= high)) return false;
    *value = v;
    return true;
}

// Collects the named kinds as bits, starting from none: "drop,ack" gives 2 | 8 = 10. Empty words
// and "none" add nothing, so "none,drop" is just drop. An unknown word makes the whole option bad.
bool parse_kinds(const char* text, unsigned* kinds) {
    *kinds = 0;
    std::string list = text;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string word =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (word == "corrupt")
            *kinds |= fault_corrupt;
        else if (word == "drop")
            *kinds |= fault_drop;
        else if (word == "insert")
            *kinds |= fault_insert;
        else if (word == "ack")
            *kinds |= fault_ack;
        else if (word == "delay")
            *kinds |= fault_delay;
        else if (word == "wait")
            *kinds |= fault_wait;
        else if (word == "all")
            *kinds |= byte_faults | fault_ack | fault_delay | fault_wait;
        else if (word != "none" && !word.empty())
            return false;
        // The loop leaves after the word that no comma follows. As start may equal the list's
        // size, a comma at the end yields one last empty word, which is ignored.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// Tries the text as an index 0 to 3 first and only then as a bitmap, so a plain "2" means a
// predefined set. Spaces and colons between the hex digits are dropped before they are counted.
bool parse_quote(const char* text) {
    long index;
    if (parse_long(text, 0, 3, &index)) {
        opt.quote_is_index = true;
        opt.quote_index = static_cast<int>(index);
        return true;
    }
    std::string hex;
    for (const char* p = text; *p; ++p)
        if (*p != ' ' && *p != ':') hex += *p;
    if (hex.size() != 16) return false;
    for (int i = 0; i < 8; ++i) {
        // Two digits make one byte, in the order written: "5f" gives 95. A digit that is not
        // hexadecimal stops strtol early, which the test on *end catches.
        char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char* end = nullptr;
        long v = strtol(pair, &end, 16);
        if (*end != '\0') return false;
        opt.quote_bitmap[i] = static_cast<uint8_t>(v);
    }
    opt.quote_is_index = false;
    return true;
}

// 0 ok, 1 --help answered, -1 bad usage (message on standard error).
int parse_options(int argc, char** argv) {
    // Prints the message and gives -1, so that each branch can end with "return bad(...)". The
    // value is left out when it is null, as it is when an option came last without one.
    auto bad = [](const char* what, const char* value) {
        fprintf(stderr, "bplus-host: bad %s%s%s (see --help)\n", what, value ? ": " : "",
                value ? value : "");
        return -1;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            return 1;
        }
        // Only a look at the next argument, null at the end of the list. It is consumed when
        // need() moves i past it, so an option without a value leaves i alone. The branches call
        // need() before they read v, as it is what refuses a null one.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto need = [&](void) {
            if (!v) return false;
            ++i;
            return true;
        };
        long n;
        double d;
        if (a == "--mode") {
            if (!need()) return bad("--mode", nullptr);
            opt.mode = v;
            if (opt.mode == "download" || opt.mode == "upload") {
                // download and upload take a second value. After need(), i stands on the mode
                // word, so the file name is the argument after that.
                if (i + 1 >= argc) return bad("--mode", "a file name must follow");
                opt.file = argv[++i];
            } else if (opt.mode != "packets") {
                return bad("--mode", v);
            }
        } else if (a == "--count") {
            if (!need() || !parse_long(v, 0, 100000, &n)) return bad("--count", v);
            opt.count = static_cast<int>(n);
        } else if (a == "--then-send") {
            if (!need() || !parse_long(v, 0, 100000, &n)) return bad("--then-send", v);
            opt.then_send = static_cast<int>(n);
        } else if (a == "--drop-acks") {
            long from;
            long count;
            // Built before need() has tested v, hence the guard against null. "3,2" splits into
            // from 3 and count 2, which covers the peer's packets 3 and 4.
            std::string list = v ? v : "";
            size_t comma = list.find(',');
            if (!need() || comma == std::string::npos ||
                !parse_long(list.substr(0, comma).c_str(), 0, 100000, &from) ||
                !parse_long(list.substr(comma + 1).c_str(), 1, 100000, &count))
                return bad("--drop-acks", v);
            opt.drop_acks_from = static_cast<int>(from);
            opt.drop_acks_count = static_cast<int>(count);
        } else if (a == "--max-data") {
            // One less than a packet holds, because the type letter "N" takes a byte: 1025 - 1 =
            // 1024.
            if (!need() || !parse_long(v, 0, max_packet_data - 1, &n)) return bad("--max-data", v);
            opt.max_data = static_cast<int>(n);
        } else if (a == "--seed") {
            if (!need() || !parse_long(v, 0, 0xFFFFFFFFL, &n)) return bad("--seed", v);
            opt.seed = static_cast<uint32_t>(n);
        } else if (a == "--window") {
            if (!need() || !parse_long(v, 0, max_window, &n)) return bad("--window", v);
            opt.window = static_cast<int>(n);
        } else if (a == "--check") {
            if (!need()) return bad("--check", nullptr);
            if (strcmp(v, "crc") == 0)
                opt.check = 1;
            else if (strcmp(v, "checksum") == 0)
                opt.check = 0;
            else
                return bad("--check", v);
        } else if (a == "--quote-set") {
            if (!need() || !parse_quote(v)) return bad("--quote-set", v);
        } else if (a == "--block-size") {
            if (!need() || !parse_long(v, 1, 8, &n)) return bad("--block-size", v);
            opt.block_size = static_cast<int>(n);
        } else if (a == "--short-offer") {
            if (!need() || !parse_long(v, 0, 17, &n)) return bad("--short-offer", v);
            opt.short_offer = static_cast<int>(n);
        } else if (a == "--no-plus") {
            opt.no_plus = true;
        } else if (a == "--no-ident") {
            opt.no_ident = true;
        } else if (a == "--no-ti") {
            opt.no_ti = true;
        } else if (a == "--name") {
            if (!need() || !*v) return bad("--name", v);
            opt.name = v;
        } else if (a == "--data-type") {
            if (!need() || (strcmp(v, "A") != 0 && strcmp(v, "B") != 0))
                return bad("--data-type", v);
            opt.data_type = v[0];
        } else if (a == "--restart-after") {
            if (!need() || !parse_long(v, 0, 1000000, &n)) return bad("--restart-after", v);
            opt.restart_after = static_cast<int>(n);
        } else if (a == "--hang-up-after") {
            if (!need() || !parse_long(v, 0, 1000000, &n)) return bad("--hang-up-after", v);
            opt.hang_up_after = static_cast<int>(n);
        } else if (a == "--stop-reading-after") {
            if (!need() || !parse_long(v, 0, 1000000, &n)) return bad("--stop-reading-after", v);
            opt.stop_reading_after = static_cast<int>(n);
        } else if (a == "--failure-first") {
            opt.failure_first = true;
        } else if (a == "--out") {
            if (!need()) return bad("--out", nullptr);
            opt.out = v;
        } else if (a == "--resume") {
            if (!need() || !parse_long(v, 1, 0x7FFFFFFFL, &n)) return bad("--resume", v);
            opt.resume = n;
        } else if (a == "--resume-check") {
            if (!need() || !parse_long(v, 0, 0xFFFFFFFFL, &n)) return bad("--resume-check", v);
            opt.resume_check = static_cast<uint32_t>(n);
            opt.resume_check_given = true;
        } else if (a == "--fault-seed") {
            if (!need() || !parse_long(v, 0, 0xFFFFFFFFL, &n)) return bad("--fault-seed", v);
            opt.fault_seed = static_cast<uint32_t>(n);
        } else if (a == "--fault-rate") {
            if (!need() || !parse_double(v, 0, 1, &d)) return bad("--fault-rate", v);
            opt.fault_rate = d;
        } else if (a == "--frame-fault-rate") {
            if (!need() || !parse_double(v, 0, 1, &d)) return bad("--frame-fault-rate", v);
            opt.frame_fault_rate = d;
        } else if (a == "--tx-faults") {
            if (!need() || !parse_kinds(v, &opt.tx_faults)) return bad("--tx-faults", v);
        } else if (a == "--rx-faults") {
            if (!need() || !parse_kinds(v, &opt.rx_faults)) return bad("--rx-faults", v);
        } else if (a == "--delay-ms") {
            if (!need() || !parse_long(v, 0, 60000, &n)) return bad("--delay-ms", v);
            opt.delay_ms = static_cast<int>(n);
        } else if (a == "--pace") {
            if (!need() || !parse_long(v, 0, 100000000L, &n)) return bad("--pace", v);
            opt.pace = n;
        } else if (a == "--timeout") {
            if (!need() || !parse_double(v, 0.1, 86400, &d)) return bad("--timeout", v);
            opt.timeout = d;
        } else if (a == "--retry") {
            if (!need() || !parse_double(v, 0.01, 60, &d)) return bad("--retry", v);
            opt.retry = d;
        } else if (a == "--max-naks") {
            if (!need() || !parse_long(v, 1, 10000, &n)) return bad("--max-naks", v);
            opt.max_naks = static_cast<int>(n);
        } else if (a == "--linger") {
            if (!need() || !parse_double(v, 0, 3600, &d)) return bad("--linger", v);
            opt.linger = d;
        } else if (a == "--report") {
            if (!need()) return bad("--report", nullptr);
            opt.report = v;
        } else if (a == "--trace") {
            if (!need()) return bad("--trace", nullptr);
            opt.trace = v;
        } else {
            return bad("option", argv[i]);
        }
    }
    // Checks across options wait until the whole line is read, so the options may come in any
    // order.
    if (opt.mode.empty()) return bad("usage", "--mode is missing");
    if (opt.mode == "upload" && opt.out.empty()) return bad("usage", "upload needs --out");
    if (opt.resume >= 0 && opt.mode != "upload") return bad("usage", "--resume is for uploads");
    if (opt.stop_reading_after >= 0 && opt.mode != "upload")
        return bad("usage", "--stop-reading-after is for uploads");
    if (opt.frame_fault_rate < 0) opt.frame_fault_rate = opt.fault_rate;
    // The name the peer sees has no directories: "dir/demo.bin" gives "demo.bin". In packets mode
    // there is no file and the name stays empty.
    if (opt.name.empty() && !opt.file.empty()) {
        size_t slash = opt.file.find_last_of('/');
        opt.name = slash == std::string::npos ? opt.file : opt.file.substr(slash + 1);
    }
    return 0;
}

// ---- clock, trace, result --------------------------------------------------

double now_s() {
    // The monotonic clock does not jump when the system time is set, so time-outs, pacing and
    // holds measured from it stay right.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Null without --trace, which turns trace() into nothing.
FILE* trace_file = nullptr;
double start_time = 0;

void trace(const char* format, ...) {
    if (!trace_file) return;
    fprintf(trace_file, "%9.3f ", now_s() - start_time);
    va_list args;
    va_start(args, format);
    vfprintf(trace_file, format, args);
    va_end(args);
    fputc('\n', trace_file);
    // Flushed line by line, because hang_up_now leaves with _exit, which does not write out
    // buffered text.
    fflush(trace_file);
}

struct host_counters {
    long sent;           // packets sent, resends not counted
    long received;       // packets accepted
    long resent;         // packets sent again
    long naks_received;  // NAKs from the peer
    long naks_sent;
    long enqs_sent;
    long enqs_answered;  // the peer's ENQs answered
    long faults;         // faults injected, both directions
    long silences;       // retries after silence (ENQ pairs or NAKs)
    long bad_frames;
    int peer_ahead;  // most packets the peer had out past our last acknowledgement
    long repeats;    // the peer's packets that came again after they were accepted
};

host_counters counters = {};
std::string state_name = "starting";  // what the host waits for, for the time-out report
// Set once, by the first set_result. It also ends the waiting loops through stopped().
bool result_known = false;
bool result_ok = false;
std::string result_reason;

std::string counter_text() {
    char text[256];
    snprintf(text, sizeof text,
             "sent=%ld received=%ld resent=%ld naks=%ld faults=%ld naks_sent=%ld enqs=%ld "
             "enq_answers=%ld silences=%ld bad_frames=%ld peer_ahead=%d repeats=%ld",
             counters.sent, counters.received, counters.resent, counters.naks_received,
             counters.faults, counters.naks_sent, counters.enqs_sent, counters.enqs_answered,
             counters.silences, counters.bad_frames, counters.peer_ahead, counters.repeats);
    return text;
}

std::string extra_report;  // mode-specific fields after the counters

// Writes to a second file and renames it over the report. It runs once when the result falls and
// again at the end of main, when the counters include what lingering added. Without --report the
// line only goes to the trace.
void write_report() {
    std::string line = result_ok ? "ok " + counter_text() + extra_report
                                 : "fail " + result_reason + "; " + counter_text() + extra_report;
    trace("result: %s", line.c_str());
    if (opt.report.empty()) return;
    std::string temp = opt.report + ".tmp";
    FILE* f = fopen(temp.c_str(), "w");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
    rename(temp.c_str(), opt.report.c_str());  // readers never see half a line
}

// The first result stands and later ones are ignored, so a hangup or time-out while lingering does
// not turn "ok" into "fail". The report is written at once, so it is there even if the process is
// ended before lingering is over.
void set_result(bool ok, const std::string& reason) {
    if (result_known) return;
    result_known = true;
    result_ok = ok;
    result_reason = reason;
    write_report();
}

// Records the failure but does not stop the caller, which must return by itself; the waiting loops
// notice it through stopped().
void fail(const std::string& reason) {
    set_result(false, reason);
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// ---- faults --------------------------------------------------------------

struct fault_stream {
    // Each direction has its own state, so faults drawn for what is sent do not shift those drawn
    // for what is received.
    uint32_t state;
    unsigned kinds;
};

fault_stream tx_faults;
fault_stream rx_faults;

// The salt gives the two directions different starting states from one seed. A state that comes
// out as 0 is replaced, and eight steps are run before the first draw is used.
void fault_seed(fault_stream* f, uint32_t seed, uint32_t salt) {
    f->state = seed * 0x9E3779B9u ^ salt;
    if (f->state == 0) f->state = 0x2545F491u;
    for (int i = 0; i < 8; ++i) bplus_payload_step(&f->state);
}

double fault_draw(fault_stream* f) {
    // Divides a 32-bit draw by 2 to the 32nd, giving 0 up to just under 1. A rate of 1 therefore
    // hits every time and a rate of 0 would never hit.
    return static_cast<double>(bplus_payload_step(&f->state)) / 4294967296.0;
}

uint32_t fault_number(fault_stream* f) {
    return bplus_payload_step(&f->state);
}

// A byte kind chosen among those switched on, or 0 when this byte stays.
unsigned fault_for_byte(fault_stream* f) {
    // With nothing switched on no number is drawn, and the stream stays where it is. This test
    // also makes sure that at least one choice is found below, so the remainder is never taken by
    // zero.
    if (!(f->kinds & byte_faults) || opt.fault_rate <= 0) return 0;
    if (fault_draw(f) >= opt.fault_rate) return 0;
    unsigned choices[3];
    int n = 0;
    for (unsigned k : {fault_corrupt, fault_drop, fault_insert})
        if (f->kinds & k) choices[n++] = k;
    // A second draw picks the kind: with corrupt and insert on, n is 2, and an even number gives
    // corrupt, an odd one insert.
    return choices[fault_number(f) % static_cast<uint32_t>(n)];
}

bool fault_for_frame(fault_stream* f, unsigned kind) {
    // A kind that is off draws nothing. Switching one on therefore changes which numbers the later
    // faults get, even under the same seed.
    if (!(f->kinds & kind) || opt.frame_fault_rate <= 0) return false;
    return fault_draw(f) < opt.frame_fault_rate;
}

// ---- the line: fds 0 and 1, pacing, delays --------------------------------

struct host_line {
    std::deque<uint8_t> tx;  // bytes to write
    std::deque<uint8_t> rx;  // bytes read, faults applied, not taken yet
    double tx_next;          // pacing: when the next write may start
    double rx_next;
    double tx_hold;  // a delay fault: no writing before this
    double rx_hold;
    double tx_idle_since;  // when tx last ran empty
    double last_rx;        // when a byte last arrived
    bool deaf;             // --stop-reading-after: nothing is read any more
    // Set on a hangup signal, at the end of input, or on a read or write error, and never cleared.
    // The loops that wait on the line test it, directly or through stopped().
    bool closed;
    int saved_flags[2];
};

host_line io = {};
// The handler does no more than set this flag; line_wait turns it into a closed line at a point
// where the queues are consistent.
volatile sig_atomic_t hangup_signal = 0;

void on_hangup(int) {
    hangup_signal = 1;
}

double pace_rate() {
    // Bytes per second at 10 bits a byte: --pace 38400 gives 3840. 0 means no pacing.
    return opt.pace > 0 ? static_cast<double>(opt.pace) / 10.0 : 0;
}

void restore_fds() {
    // The non-blocking flag belongs to the open file, which other processes may share, so it would
    // outlast this one. A negative entry means the flags could not be read, and then there is
    // nothing to put back.
    for (int fd = 0; fd < 2; ++fd)
        if (io.saved_flags[fd] >= 0) fcntl(fd, F_SETFL, io.saved_flags[fd]);
}

void line_setup() {
    for (int fd = 0; fd < 2; ++fd) {
        io.saved_flags[fd] = fcntl(fd, F_GETFL);
        if (io.saved_flags[fd] >= 0) fcntl(fd, F_SETFL, io.saved_flags[fd] | O_NONBLOCK);
    }
    atexit(restore_fds);
    struct sigaction sa = {};
    sa.sa_handler = on_hangup;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write to a line whose reader is gone then returns an error instead of ending the process,
    // so line_wait can mark the line closed and the result is still reported.
    signal(SIGPIPE, SIG_IGN);
    double now = now_s();
    io.tx_next = io.rx_next = now;
    io.tx_idle_since = io.last_rx = now;
}

// Bytes to the line, through the byte faults of the tx direction.
void send_raw(const uint8_t* bytes, size_t n) {
    // Sending onto an empty queue restarts the idle mark. If the faults then drop every byte, the
    // queue stays empty and the retry timers still count from this attempt.
    if (io.tx.empty()) io.tx_idle_since = now_s();
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        switch (fault_for_byte(&tx_faults)) {
            case fault_corrupt:
                ++counters.faults;
                // The mask is 1 to 255, never 0, so a corrupted byte always differs from the one
                // meant.
                b ^= static_cast<uint8_t>(1 + fault_number(&tx_faults) % 255);
                trace("fault tx: corrupt byte %u of %zu", static_cast<unsigned>(i), n);
                break;
            case fault_drop:
                ++counters.faults;
                trace("fault tx: drop byte %u of %zu", static_cast<unsigned>(i), n);
                // Goes on to the next byte without queueing this one.
                continue;
            case fault_insert:
                ++counters.faults;
                // The extra byte goes in front; the real one is still queued below.
                io.tx.push_back(static_cast<uint8_t>(fault_number(&tx_faults)));
                trace("fault tx: insert before byte %u of %zu", static_cast<unsigned>(i), n);
                break;
            default:
                break;
        }
        io.tx.push_back(b);
    }
}

void send_raw(std::initializer_list<uint8_t> bytes) {
    send_raw(bytes.begin(), bytes.size());
}

// The frame faults of the tx direction, drawn once per frame: a stray wait
// signal, a delay.
void tx_frame_faults() {
    if (fault_for_frame(&tx_faults, fault_wait)) {
        ++counters.faults;
        trace("fault tx: wait signal");
        // Goes through send_raw like other bytes, so the wait signal can itself be hit by a byte
        // fault.
        send_raw({dle, ';'});
    }
    if (!fault_for_frame(&tx_faults, fault_delay)) return;
    ++counters.faults;
    // The remainder by delay_ms + 1 lets the longest delay occur: 300 gives 0 to 300 ms.
    double d = static_cast<double>(fault_number(&tx_faults) % (opt.delay_ms + 1)) / 1000.0;
    double until = now_s() + d;
    // The hold is only ever moved later, and it stops the whole queue, including bytes queued
    // before this frame, so the order on the wire does not change.
    if (until > io.tx_hold) io.tx_hold = until;
    trace("fault tx: delay %.3f s", d);
}

void take_read(const uint8_t* bytes, size_t n) {
    double now = now_s();
    // Noted before the faults are applied: a byte that is then dropped still counts as activity on
    // the line for the silence timers.
    io.last_rx = now;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        switch (fault_for_byte(&rx_faults)) {
            case fault_corrupt:
                ++counters.faults;
                b ^= static_cast<uint8_t>(1 + fault_number(&rx_faults) % 255);
                trace("fault rx: corrupt 0x%02x", bytes[i]);
                break;
            case fault_drop:
                ++counters.faults;
                trace("fault rx: drop 0x%02x", bytes[i]);
                continue;
            case fault_insert:
                ++counters.faults;
                io.rx.push_back(static_cast<uint8_t>(fault_number(&rx_faults)));
                trace("fault rx: insert before 0x%02x", bytes[i]);
                break;
            default:
                break;
        }
        io.rx.push_back(b);
        // Once a frame: the end of a packet, or an acknowledgement's digit.
        bool frame_end = b == etx || (i > 0 && bytes[i - 1] == dle && is_digit(b));
        if (frame_end && fault_for_frame(&rx_faults, fault_delay)) {
            ++counters.faults;
            double d = static_cast<double>(fault_number(&rx_faults) % (opt.delay_ms + 1)) / 1000.0;
            // Holds back the next reads. The bytes of this chunk are already on their way into
            // io.rx, so the delay is felt by what follows the frame.
            if (now + d > io.rx_hold) io.rx_hold = now + d;
            trace("fault rx: delay %.3f s", d);
        }
    }
}

// One round of the line: writes and reads what pacing and holds allow,
// waiting at most until `deadline` for something to do.
void line_wait(double deadline) {
    if (io.closed) return;
    double now = now_s();
    double rate = pace_rate();
    bool want_write = !io.tx.empty();
    bool can_write = want_write && now >= io.tx_hold && (rate == 0 || now >= io.tx_next);
    // Not reading once 65536 bytes wait here leaves the rest in the line, where it can slow the
    // peer down, and bounds the memory used.
    bool can_read =
        !io.deaf && io.rx.size() < 65536 && now >= io.rx_hold && (rate == 0 || now >= io.rx_next);
    double due = deadline;
    // A write held back by pacing or a delay wakes the wait when its time comes; otherwise it
    // would sit until the caller's deadline. The later of the two times counts, as both must have
    // passed.
    if (want_write && !can_write) {
        double t = io.tx_hold > io.tx_next || rate == 0 ? io.tx_hold : io.tx_next;
        if (t < due) due = t;
    }
    if (!can_read) {
        double t = io.rx_hold > io.rx_next || rate == 0 ? io.rx_hold : io.rx_next;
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
    // Rounded up, so that poll does not return just short of the time and make the loop spin: 12.5
    // ms becomes 13. The limit of one second bounds how long a signal that arrived just before the
    // call can go unnoticed.
    int timeout_ms = due <= now ? 0 : static_cast<int>((due - now) * 1000.0) + 1;
    if (timeout_ms > 1000) timeout_ms = 1000;
    // With neither direction allowed, n is 0 and poll is a plain sleep.
    int ready = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    // Looked at before the result of poll, because a signal makes poll fail and the return below
    // would pass it by.
    if (hangup_signal) {
        io.closed = true;
        return;
    }
    if (ready <= 0) return;
    now = now_s();
    // An error or hangup also leads to the write, whose errno then tells whether the line is
    // closed.
    if (write_slot >= 0 && (fds[write_slot].revents & (POLLOUT | POLLERR | POLLHUP))) {
        size_t allowed = io.tx.size();
        if (rate > 0) {
            // What the line could have carried since tx_next, plus one, so that a due write moves
            // at least one byte. At 3840 bytes per second and 5 ms late this is 19.2 + 1, so 20
            // bytes.
            double credit = (now - io.tx_next) * rate + 1;
            size_t c = credit > 256 ? 256 : static_cast<size_t>(credit);
            if (c < allowed) allowed = c;
        }
        if (allowed > 4096) allowed = 4096;
        uint8_t chunk[4096];
        for (size_t i = 0; i < allowed; ++i) chunk[i] = io.tx[i];
        ssize_t w = write(1, chunk, allowed);
        if (w > 0) {
            // Only what write accepted is removed; the rest stays at the front for the next round.
            io.tx.erase(io.tx.begin(), io.tx.begin() + w);
            if (rate > 0) {
                // The next slot follows the last one, so small oversleeps are made up. It starts
                // at most 10 ms in the past, so that a line that was idle for long does not save
                // up time and then send a burst.
                double base = io.tx_next > now - 0.01 ? io.tx_next : now - 0.01;
                io.tx_next = base + static_cast<double>(w) / rate;
            }
            if (io.tx.empty()) io.tx_idle_since = now;
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            io.closed = true;
        }
    }
    if (read_slot >= 0 && (fds[read_slot].revents & (POLLIN | POLLERR | POLLHUP))) {
        size_t allowed = 4096;
        if (rate > 0) {
            // The same reckoning as for writing: bytes beyond the allowance stay in the line until
            // their time has come.
            double credit = (now - io.rx_next) * rate + 1;
            allowed = credit > 256 ? 256 : static_cast<size_t>(credit);
        }
        uint8_t chunk[4096];
        ssize_t r = read(0, chunk, allowed);
        if (r > 0) {
            if (rate > 0) {
                double base = io.rx_next > now - 0.01 ? io.rx_next : now - 0.01;
                io.rx_next = base + static_cast<double>(r) / rate;
            }
            take_read(chunk, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            io.closed = true;  // a pty whose other side closed reads EIO
        }
    }
}

// ---- block check and masking ----------------------------------------------

uint8_t host_table[256];  // the host's masking: 0 bare, else the byte after DLE

void use_quote_bitmap(const uint8_t bitmap[8]) {
    quote_table_from_bitmap(bitmap, host_table);
}

// Masking replaces one byte by DLE and the table's value; 03h, when masked, travels as DLE 43h and
// unmask turns it back.
void put_masked(std::vector<uint8_t>* out, uint8_t b) {
    if (host_table[b]) {
        out->push_back(dle);
        out->push_back(host_table[b]);
    } else {
        out->push_back(b);
    }
}

// The check covers the digit, the data before masking and the ETX, but not the opening DLE "B".
// Masking the data does not change it, and the receiver must unmask first. The check bytes are
// masked too, as they can have any value.
std::vector<uint8_t> build_frame(uint8_t digit, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out = {dle, 'B', digit};
    // block_check keeps one running value, which frame_end uses as well. Each of them therefore
    // works out its check in one go, from start to ETX, with no other check in between.
    block_check(check_start, digit);
    for (uint8_t b : data) {
        put_masked(&out, b);
        block_check(check_add, b);
    }
    out.push_back(etx);
    uint16_t check = block_check(check_add, etx);
    if (crc_mode) {
        // High byte first: a check of 1203h goes out as 12h and then 03h. The checksum mode sends
        // only the low byte.
        put_masked(&out, static_cast<uint8_t>(check >> 8));
        put_masked(&out, static_cast<uint8_t>(check));
    } else {
        put_masked(&out, static_cast<uint8_t>(check));
    }
    return out;
}

// How many digits d lies before `later` (1-9), 0 when equal.
int digits_before(uint8_t d, uint8_t later) {
    // Adding 10 keeps the difference positive across the wrap: from '9' to '1' is (1 - 9 + 10) %
    // 10 = 2.
    return (later - d + 10) % 10;
}

// ---- the link: frames out, frames in, acknowledgements --------------------

struct out_packet {
    // A packet is kept unmasked with its digit, so that a resend builds the frame again under the
    // same number.
    uint8_t digit;
    std::vector<uint8_t> data;
};

// Where the parser stands within a frame. The phases ending in _dle have read a DLE whose partner
// byte is still to come, in the data or in the check.
enum parse_phase { p_idle, p_dle, p_digit, p_data, p_data_dle, p_check, p_check_dle };

struct host_link {
    // Both directions share one run of digits: after the host's packet 5, the peer's next packet
    // is 6.
    uint8_t seq_no;  // the digit of the last packet sent or accepted
    std::deque<out_packet> outstanding;
    // One more than this can be out at once: with 1, a second packet goes while the first is
    // unacknowledged, and the third waits. With 0, each waits for the one before.
    int window;  // packets that may stay unacknowledged when the next goes
    // True from ENQ ENQ until two answers agree or nothing is outstanding. No new packet is sent
    // in that time.
    bool resyncing;
    std::vector<uint8_t> replies;  // answers collected since ENQ ENQ
    double sender_mark;            // last acknowledgement or ENQ pair
    double receiver_mark;          // last NAK for silence, or repeated acknowledgement
    double wait_until;             // DLE ";" holds retries off until then
    double last_progress;
    // Doublings of the retry interval, 0 to 4; progress() sets it back to 0.
    int retry_level;
    int naks_in_row;
    bool expecting;  // waiting for a packet from the peer
    bool lingering;
    int reacks_left;
    // Accepted packets, type letter first, with their digits; each is
    // acknowledged once the flow has dealt with it.
    std::deque<std::pair<uint8_t, std::vector<uint8_t>>> inbox;
    std::deque<uint8_t> taken;     // digits of packets taken, not acknowledged yet
    std::deque<long> taken_index;  // their places among the peer's packets, from 0
    long taken_count;
    bool ack_dropped;  // the acknowledgement of the packet at seq_no was left out

    // The frame being read.
    parse_phase phase;
    uint8_t digit;
    std::vector<uint8_t> data;
    bool bad;
    int check_left;
    uint16_t check_value;
    double frame_start;

    // The digit of our last acknowledgement that went out (or of our last
    // packet): the peer's send-ahead is measured from it.
    uint8_t peer_base;
};

host_link conn = {};

// Called for each event that moves the exchange on. It restarts the --timeout clock and takes the
// retry interval back to its shortest.
void progress() {
    conn.last_progress = now_s();
    conn.retry_level = 0;
}

double retry_interval() {
    // With --retry 1 the levels 0 to 4 give 1, 2, 4, 8 and 16 seconds.
    return opt.retry * static_cast<double>(1 << conn.retry_level);
}

void bump_retry_level() {
    if (conn.retry_level < 4) ++conn.retry_level;
}

void send_ack_digit(uint8_t digit, const char* why) {
    // A dropped acknowledgement returns before peer_base is touched: the peer has not been told,
    // so its later packets still count as sent ahead.
    if (fault_for_frame(&tx_faults, fault_ack)) {
        ++counters.faults;
        trace("fault tx: ack %c dropped (%s)", digit, why);
        return;
    }
    tx_frame_faults();
    trace("send ack %c (%s)", digit, why);
    send_raw({dle, digit});
    // Moves the base forward only. From '4' to '6' is 2 and is taken; from '4' back to '3' is 9
    // and is ignored, as the peer has already had the later digit.
    if (digits_before(conn.peer_base, digit) <= 5) conn.peer_base = digit;
}

// `counts` is false for NAKs sent out of silence, which the --timeout limit covers; only NAKs for
// something wrong on the line add to the row.
void send_nak(const char* why, bool counts) {
    ++counters.naks_sent;
    trace("send NAK (%s)", why);
    send_raw({nak});
    if (!counts) return;
    // The row may reach max_naks; the one after it, the 17th by default, ends the run. The test on
    // result_known keeps the failure packet from being sent a second time while lingering.
    if (++conn.naks_in_row > opt.max_naks && !result_known) {
        fail("too many naks");
        // The peer learns it from a failure packet; its acknowledgement is not awaited.
        std::vector<uint8_t> data = {'F', 'A'};
        for (const char* p = "Too many errors"; *p; ++p) data.push_back(static_cast<uint8_t>(*p));
        // Built and queued directly, outside conn.outstanding and without moving seq_no, so that
        // no timer resends it.
        std::vector<uint8_t> frame = build_frame(next_seq(conn.seq_no), data);
        send_raw(frame.data(), frame.size());
    }
}

void send_frame(const out_packet& p) {
    tx_frame_faults();
    // Built anew for each sending, and the faults are drawn anew too, so a resend is not damaged
    // in the same place by rule.
    std::vector<uint8_t> frame = build_frame(p.digit, p.data);
    trace("send packet %c type %c, %zu data bytes, %zu on the wire", p.digit,
          p.data.empty() ? '-' : p.data[0], p.data.size(), frame.size());
    send_raw(frame.data(), frame.size());
}

void start_resync(const char* why) {
    conn.resyncing = true;
    // Only answers that come after this ENQ pair may be compared; one left from an earlier pair
    // could agree by chance.
    conn.replies.clear();
    conn.sender_mark = now_s();
    counters.enqs_sent += 2;
    trace("send ENQ ENQ (%s)", why);
    send_raw({enq, enq});
}

void resend_outstanding() {
    // Oldest first and under their old digits, so the peer can tell a repeat from the packet it is
    // missing.
    for (const out_packet& p : conn.outstanding) {
        ++counters.resent;
        send_frame(p);
    }
}

// An acknowledgement: it covers every outstanding packet up to its digit.
void take_ack(uint8_t d) {
    // With 5, 6 and 7 outstanding, an acknowledgement of 6 removes 5 and 6 and leaves 7. A digit
    // that is not in the queue changes nothing. At most 8 packets are out, so no digit can be
    // there twice.
    for (size_t i = 0; i < conn.outstanding.size(); ++i) {
        if (conn.outstanding[i].digit != d) continue;
        conn.outstanding.erase(conn.outstanding.begin(), conn.outstanding.begin() + i + 1);
        conn.sender_mark = now_s();
        conn.naks_in_row = 0;
        progress();
        trace("ack %c: %zu outstanding", d, conn.outstanding.size());
        // With nothing left to resend, the second answer need not be awaited.
        if (conn.outstanding.empty()) conn.resyncing = false;
        return;
    }
    trace("ack %c: not outstanding", d);
}

void on_ack(uint8_t d) {
    if (fault_for_frame(&rx_faults, fault_ack)) {
        ++counters.faults;
        trace("fault rx: ack %c dropped", d);
        return;
    }
    // First takes off what the digit covers, so that a resend below begins with the packet after
    // it.
    take_ack(d);
    if (!conn.resyncing) return;
    conn.replies.push_back(d);
    size_t n = conn.replies.size();
    // Say 5, 6 and 7 are out and the answers are 4, 5, 5. The 4 may be an older acknowledgement
    // and matches nothing, the first 5 clears packet 5, and the second agrees with it, so 6 and 7
    // go again.
    if (n >= 2 && conn.replies[n - 1] == conn.replies[n - 2]) {
        conn.resyncing = false;
        trace("answers agree on %c: resending %zu", d, conn.outstanding.size());
        resend_outstanding();
        conn.sender_mark = now_s();
    }
}

void on_nak() {
    ++counters.naks_received;
    // A NAK does not say which packet failed, so the host asks with ENQ ENQ first. More NAKs while
    // it is asking add nothing; another pair would only throw away the answers already collected.
    if (!conn.outstanding.empty() && !conn.resyncing) {
        start_resync("NAK");
    } else {
        trace("NAK ignored (%s)", conn.resyncing ? "asking already" : "nothing outstanding");
    }
}

void on_enq() {
    ++counters.enqs_answered;
    // seq_no moves on when a packet is accepted, so this answer also covers accepted packets that
    // the flow has not dealt with yet.
    send_ack_digit(conn.seq_no, "ENQ");
}

void on_wait_signal() {
    trace("wait signal");
    conn.wait_until = now_s() + wait_signal_s;
    // Counts as progress: a peer that keeps asking for time does not run into --timeout.
    progress();
}

void on_packet(uint8_t d, const std::vector<uint8_t>& data) {
    // Taken before the order of digits is looked at, so a failure packet gets through whatever its
    // number. It ends the run, so what was outstanding is dropped and will not be resent.
    if (!data.empty() && data[0] == 'F') {
        std::string text(data.begin() + 1, data.end());
        trace("failure packet %c: %s", d, text.c_str());
        send_ack_digit(d, "failure packet");
        conn.outstanding.clear();
        conn.resyncing = false;
        progress();
        fail(text == "r" ? "resume refused" : "failure packet " + text);
        return;
    }
    uint8_t expected = next_seq(conn.seq_no);
    if (d == expected) {
        // Numbered after ours: everything we sent was taken.
        if (!conn.outstanding.empty()) trace("packet %c covers our outstanding ones", d);
        // The peer numbers its packet after the last one it took from us, so this digit
        // acknowledges ours even if the acknowledgements themselves were lost.
        conn.outstanding.clear();
        conn.resyncing = false;
        conn.seq_no = d;
        conn.ack_dropped = false;
        // If our last acknowledgement was 5 and packet 8 arrives, the peer has 3 out.
        int ahead = digits_before(conn.peer_base, d);
        if (ahead > counters.peer_ahead) counters.peer_ahead = ahead;
        ++counters.received;
        conn.naks_in_row = 0;
        progress();
        trace("accept packet %c type %c, %zu bytes", d, data.empty() ? '-' : data[0], data.size());
        // Accepted but not acknowledged: that waits until the flow has taken it with
        // receive_packet and calls ack_packet.
        conn.inbox.emplace_back(d, data);
        return;
    }
    // With 6 expected, packet 4 gives 2 and is a repeat, while packet 7 gives 9, which means that
    // 6 was lost on the way. Up to 5 back counts as a repeat; anything further is taken as out of
    // order.
    int back = digits_before(d, expected);
    if (back >= 1 && back <= 5) {
        trace("packet %c again", d);
        ++counters.repeats;
        // Answers with the last digit accepted, not the repeat's own, so one answer covers all
        // that arrived since.
        send_ack_digit(conn.seq_no, "repeated packet");
    } else {
        send_nak("packet out of order", true);
    }
}

// For a frame that cannot be read to its end. The parser goes back to waiting for a DLE, so what
// remains of the frame is skipped unless it looks like a new signal.
void frame_abort(const char* why) {
    ++counters.bad_frames;
    conn.phase = p_idle;
    send_nak(why, true);
}

// Unmasking: DLE and 40h-5Fh give 00h-1Fh, DLE and 60h-7Fh give 80h-9Fh.
int unmask(uint8_t d) {
    if (d >= 0x40 && d < 0x60) return d - 0x40;
    if (d >= 0x60 && d < 0x80) return d + 0x20;
    return -1;
}

// Runs when the last check byte is in. The check is worked out here over the unmasked data, in one
// go, and the packet is passed on only if it matches.
void frame_end() {
    conn.phase = p_idle;
    block_check(check_start, conn.digit);
    for (uint8_t b : conn.data) block_check(check_add, b);
    uint16_t check = block_check(check_add, etx);
    // One check byte arrived in checksum mode, so only the low byte can be compared.
    if (!crc_mode) check &= 0xFF;
    // A frame marked bad is refused even if its check matches. An empty one is refused as well,
    // because the code that takes packets in reads the type letter data[0] without looking at the
    // size.
    if (conn.bad || check != conn.check_value || conn.data.empty()) {
        ++counters.bad_frames;
        trace("bad packet %c (%s)", conn.digit,
              conn.bad            ? "damaged data"
              : conn.data.empty() ? "empty"
                                  : "check");
        send_nak("bad packet", true);
        return;
    }
    on_packet(conn.digit, conn.data);
}

void check_byte(uint8_t b) {
    // High byte first, as build_frame sends it: 12h and then 03h give 1203h. check_left starts at
    // 2 for the CRC and 1 for the checksum.
    conn.check_value = static_cast<uint16_t>(conn.check_value << 8 | b);
    if (--conn.check_left == 0)
        frame_end();
    else
        conn.phase = p_check;
}

// A bare byte the masking would have hidden, met inside a frame.
bool frame_control(uint8_t c) {
    // A masked ENQ or NAK cannot look like this, so the peer has left the frame and is asking
    // something. The frame is dropped without a NAK, and the signal gets its usual answer.
    if (c == enq) {
        conn.phase = p_idle;
        ++counters.bad_frames;
        trace("ENQ inside a packet");
        on_enq();
        return true;
    }
    if (c == nak) {
        conn.phase = p_idle;
        ++counters.bad_frames;
        trace("NAK inside a packet");
        on_nak();
        return true;
    }
    return false;
}

// Takes one byte and keeps its place in conn, so a frame may be spread over any number of reads.
void parse_byte(uint8_t c) {
    switch (conn.phase) {
        case p_idle:
            if (c == dle)
                conn.phase = p_dle;
            else if (c == nak)
                on_nak();
            else if (c == enq)
                on_enq();
            else if (c == etx && conn.expecting)
                send_nak("stray ETX", true);  // the end of a packet whose start was lost
            return;
        case p_dle:
            // The default after a DLE: a partner byte with no meaning here is dropped and the
            // search starts over. After DLE DLE the second one still counts as an opening, in case
            // the first was a stray.
            conn.phase = p_idle;
            if (c == 'B')
                conn.phase = p_digit;
            else if (is_digit(c))
                on_ack(c);
            else if (c == ';')
                on_wait_signal();
            else if (c == enq)
                on_enq();
            else if (c == nak)
                on_nak();
            else if (c == dle)
                conn.phase = p_dle;
            return;
        case p_digit:
            if (is_digit(c)) {
                conn.digit = c;
                conn.data.clear();
                conn.bad = false;
                conn.phase = p_data;
                conn.frame_start = now_s();
            } else if (!frame_control(c)) {
                frame_abort("no digit after DLE B");
            }
            return;
        case p_data:
            if (c == dle) {
                conn.phase = p_data_dle;
            } else if (c == etx) {
                // The mode in force when the ETX arrives decides how many check bytes follow.
                conn.check_left = crc_mode ? 2 : 1;
                conn.check_value = 0;
                conn.phase = p_check;
            } else if (frame_control(c)) {
            } else {
                if (host_table[c]) conn.bad = true;  // the peer masks it: a damaged byte
                // A frame that grows too long is marked and read on to its end without storing
                // more, so the NAK goes out once, after the frame.
                if (conn.data.size() < static_cast<size_t>(max_frame_data))
                    conn.data.push_back(c);
                else
                    conn.bad = true;
            }
            return;
        case p_data_dle: {
            conn.phase = p_data;
            int v = unmask(c);
            if (v < 0) {
                conn.bad = true;
                // A damaged escape may have swallowed the end of the frame. The phase is p_data
                // again, so an ETX read now still leads to the check, and ENQ or NAK still acts.
                if (c == etx || c == enq || c == nak) parse_byte(c);  // the frame goes on from it
                return;
            }
            if (conn.data.size() < static_cast<size_t>(max_frame_data))
                conn.data.push_back(static_cast<uint8_t>(v));
            else
                conn.bad = true;
            return;
        }
        case p_check:
            if (c == dle) {
                conn.phase = p_check_dle;
            } else if (frame_control(c)) {
            } else if (host_table[c] || c == etx) {
                // Check bytes are masked like data, so a bare byte that needs masking shows
                // damage. ETX is named separately, so it is refused here under any quote set.
                frame_abort("control byte in the check");
            } else {
                check_byte(c);
            }
            return;
        case p_check_dle: {
            int v = unmask(c);
            if (v < 0) {
                if (!frame_control(c)) frame_abort("bad escape in the check");
                return;
            }
            check_byte(static_cast<uint8_t>(v));
            return;
        }
    }
}

// The timers of the link; gives the time at which the next one falls due.
double link_timers() {
    double now = now_s();
    // The line is never waited on for more than a second at a time, so the test for --timeout
    // below comes round often enough.
    double due = now + 1;
    if (now - conn.last_progress > opt.timeout) {
        fail("timeout " + state_name);
        return now;
    }
    // The end of a wait signal in force, or 0. The retry timers use it as a starting point, so
    // after the hold a full interval still has to pass.
    double hold = conn.wait_until > now ? conn.wait_until : 0;
    // A frame that stopped arriving.
    if (conn.phase != p_idle) {
        // Measured from the last byte and without the doubling: within a frame the bytes should
        // follow closely.
        double t = io.last_rx + opt.retry;
        if (now >= t) {
            trace("packet cut short");
            frame_abort("packet cut short");
        } else if (t < due) {
            due = t;
        }
    }
    // Silence counts only once the queue is written out. On a paced line a packet of 1024 bytes
    // takes a while to leave, and asking before that would repeat what is still under way.
    if (!conn.outstanding.empty() && io.tx.empty()) {
        double base = conn.sender_mark > io.tx_idle_since ? conn.sender_mark : io.tx_idle_since;
        if (hold > base) base = hold;
        double t = base + retry_interval();
        if (now >= t) {
            ++counters.silences;
            // Raised before the next wait, so with --retry 1 the first question comes after 1
            // second, the second 2 seconds later, then 4.
            bump_retry_level();
            start_resync(conn.resyncing ? "answers incomplete" : "no acknowledgement");
        } else if (t < due) {
            due = t;
        }
    } else if (conn.expecting && conn.outstanding.empty() && conn.phase == p_idle &&
               io.tx.empty() && io.rx.empty()) {
        // The latest of the last byte in, the last NAK, the end of a hold and the end of our own
        // sending. Only silence after all of these means that the peer has stalled.
        double base = io.last_rx > conn.receiver_mark ? io.last_rx : conn.receiver_mark;
        if (hold > base) base = hold;
        if (io.tx_idle_since > base) base = io.tx_idle_since;
        double t = base + retry_interval();
        if (now >= t) {
            ++counters.silences;
            bump_retry_level();
            conn.receiver_mark = now;
            send_nak("silence", false);
        } else if (t < due) {
            due = t;
        }
    } else if (conn.lingering && conn.reacks_left > 0 && io.tx.empty() && !conn.ack_dropped) {
        // Our last acknowledgement may have been lost: say it again.
        double base = io.last_rx > conn.receiver_mark ? io.last_rx : conn.receiver_mark;
        // Lingering repeats the acknowledgement after twice the retry time and at most reacks_left
        // times, which linger() sets to 2. One left out on purpose by --drop-acks is not repeated.
        double t = base + 2 * opt.retry;
        if (now >= t) {
            --conn.reacks_left;
            conn.receiver_mark = now;
            send_ack_digit(conn.seq_no, "linger");
        } else if (t < due) {
            due = t;
        }
    }
    return due;
}

// One turn: the bytes that came in, the timers, one wait of the line.
void step() {
    if (!io.rx.empty()) {
        // The caller looks at what they brought before anything waits; a
        // result that falls stops the parsing until the caller has seen it.
        bool known = result_known;
        // Goes on until the queue is empty or the result falls. Bytes after that stay queued, and
        // linger() has them parsed.
        while (!io.rx.empty() && result_known == known) {
            uint8_t c = io.rx.front();
            io.rx.pop_front();
            parse_byte(c);
        }
        // Lets the answers just queued start on their way without sleeping, then returns so that
        // the caller can test its condition first.
        if (!io.tx.empty()) line_wait(now_s());
        return;
    }
    double due = link_timers();
    if (io.closed) return;
    line_wait(due);
    // Recorded at once, while state_name still tells what was being waited for.
    if (io.closed && !result_known) fail("hangup " + state_name);
}

bool stopped() {
    return result_known || io.closed;
}

// Sends a packet once the window has room; false when the run stopped.
bool send_packet(const std::vector<uint8_t>& data) {
    // A new packet waits for room in the window and for the end of a resync, since a packet sent
    // during one would confuse which digits the answers refer to. With a window of 1, it waits
    // while 2 are out.
    while (!stopped() &&
           (conn.resyncing || conn.outstanding.size() > static_cast<size_t>(conn.window)))
        step();
    if (stopped()) return false;
    out_packet p{next_seq(conn.seq_no), data};
    conn.seq_no = p.digit;
    // The peer's numbering continues from our packet, so what it sends ahead is counted from here.
    conn.peer_base = p.digit;
    conn.ack_dropped = false;
    conn.outstanding.push_back(p);
    // The silence timer starts with the first packet outstanding. Later ones leave the mark alone,
    // so a steady stream does not put off the question about the oldest.
    if (conn.outstanding.size() == 1) conn.sender_mark = now_s();
    ++counters.sent;
    send_frame(p);
    return true;
}

bool wait_all_acked() {
    while (!stopped() && !conn.outstanding.empty()) step();
    // False when the run stopped, even if the last acknowledgement came in as well.
    return !stopped();
}

// Gives the oldest accepted packet and notes its digit as taken. The caller owes an ack_packet
// once it has dealt with the packet. A packet already in the inbox is still given when the run has
// stopped.
bool receive_packet(std::vector<uint8_t>* data) {
    // Only while this is set does silence or a stray ETX bring a NAK; at other times the host is
    // not waiting for a packet.
    conn.expecting = true;
    conn.receiver_mark = now_s();
    while (!stopped() && conn.inbox.empty()) step();
    conn.expecting = false;
    if (conn.inbox.empty()) return false;
    conn.taken.push_back(conn.inbox.front().first);
    conn.taken_index.push_back(conn.taken_count++);
    *data = conn.inbox.front().second;
    conn.inbox.pop_front();
    return true;
}

// Acknowledges the oldest packet taken with receive_packet, unless
// --drop-acks leaves it out.
void ack_packet() {
    if (conn.taken.empty()) return;
    uint8_t digit = conn.taken.front();
    long index = conn.taken_index.front();
    conn.taken.pop_front();
    conn.taken_index.pop_front();
    // Counted from 0 over the packets taken: --drop-acks 3,2 leaves out the indexes 3 and 4.
    if (index >= opt.drop_acks_from && index < opt.drop_acks_from + opt.drop_acks_count) {
        trace("packet %ld (%c) left unacknowledged", index, digit);
        // Remembered so that lingering does not say the digit after all.
        conn.ack_dropped = true;
        return;
    }
    conn.ack_dropped = false;
    send_ack_digit(digit, "packet");
}

// After the result: answer the line until it has been quiet for a while.
void linger() {
    // Keeps answering after the result, because the peer may still miss our last acknowledgement
    // and ask for it. The result can no longer change here.
    conn.lingering = true;
    conn.reacks_left = 2;
    conn.receiver_mark = now_s();
    state_name = "lingering";
    while (!io.closed) {
        double now = now_s();
        double quiet_since = io.last_rx > conn.receiver_mark ? io.last_rx : conn.receiver_mark;
        if (now - quiet_since > opt.linger && io.tx.empty()) break;
        // A second limit: a peer that keeps the line busy without moving the exchange on cannot
        // hold the host here for good.
        if (now - conn.last_progress > opt.timeout + opt.linger) break;
        // Packets that still arrive are acknowledged and their contents dropped.
        while (!conn.inbox.empty()) {
            conn.taken.push_back(conn.inbox.front().first);
            conn.taken_index.push_back(conn.taken_count++);
            conn.inbox.pop_front();
        }
        while (!conn.taken.empty()) ack_packet();
        step();
    }
    // What is still queued goes out before the exit.
    double end = now_s() + 2;
    while (!io.closed && !io.tx.empty() && now_s() < end) line_wait(end);
}

// ---- raw reading for the session opening ----------------------------------

int raw_byte(double deadline) {
    // Reads past the frame parser, for the opening, whose answers are not packets. Gives the byte,
    // -1 at the deadline or -2 when the line is closed; bytes that had already arrived are still
    // given first.
    while (!io.closed && io.rx.empty()) {
        if (now_s() >= deadline) return -1;
        line_wait(deadline);
        if (hangup_signal) io.closed = true;
    }
    if (io.rx.empty()) return -2;
    uint8_t c = io.rx.front();
    io.rx.pop_front();
    return c;
}

std::string text_of(const std::vector<uint8_t>& data, size_t from) {
    std::string s;
    for (size_t i = from; i < data.size(); ++i) s += static_cast<char>(data[i]);
    return s;
}

void push_text(std::vector<uint8_t>* data, const std::string& text) {
    for (char ch : text) data->push_back(static_cast<uint8_t>(ch));
}

// ---- packets mode ---------------------------------------------------------

void use_flag_parameters() {
    crc_mode = static_cast<uint16_t>(opt.check);
    if (opt.quote_is_index)
        use_quote_bitmap(quote_sets[opt.quote_index]);
    else
        use_quote_bitmap(opt.quote_bitmap);
}

void run_packets() {
    use_flag_parameters();
    conn.window = opt.window;
    uint8_t payload[max_packet_data];
    for (int i = 0; i < opt.count; ++i) {
        state_name = "sending packet " + std::to_string(i);
        // Both sides make payloads from the seed and the index alone, so nothing has to be
        // exchanged beforehand to check them.
        int n = bplus_payload(opt.seed, static_cast<uint32_t>(i), opt.max_data, payload);
        std::vector<uint8_t> data = {'N'};
        data.insert(data.end(), payload, payload + n);
        if (!send_packet(data)) return;
    }
    state_name = "acknowledgements of the host's packets";
    // The turn: the host listens only once all its own packets are through.
    if (!wait_all_acked()) return;
    for (int i = 0; i < opt.count; ++i) {
        state_name = "receiving packet " + std::to_string(i);
        std::vector<uint8_t> data;
        if (!receive_packet(&data)) return;
        // The peer's payloads follow the host's: with --count 100 its first packet has index 100.
        uint32_t index = static_cast<uint32_t>(opt.count + i);
        int n = bplus_payload(opt.seed, index, opt.max_data, payload);
        // The length is compared first, so memcmp does not read past a short packet.
        if (data.size() != static_cast<size_t>(n + 1) || data[0] != 'N' ||
            memcmp(data.data() + 1, payload, static_cast<size_t>(n)) != 0) {
            trace("packet %d differs: %zu bytes, %d expected", i, data.size(), n + 1);
            fail("corrupt packet " + std::to_string(i));
            // Acknowledged although it differs, so the peer is not left resending it.
            ack_packet();
            return;
        }
        bool last = i + 1 == opt.count;
        // The result stands before the last acknowledgement lets the peer finish.
        if (last && opt.then_send == 0) set_result(true, "");
        ack_packet();
    }
    for (int i = 0; i < opt.then_send; ++i) {
        state_name = "sending packet " + std::to_string(opt.count + i) + " after the turn";
        // Follows both earlier runs, so with --count 100 the first packet after the turn has index
        // 200.
        uint32_t index = static_cast<uint32_t>(2 * opt.count + i);
        int n = bplus_payload(opt.seed, index, opt.max_data, payload);
        std::vector<uint8_t> data = {'N'};
        data.insert(data.end(), payload, payload + n);
        if (!send_packet(data)) return;
    }
    state_name = "acknowledgements after the turn";
    if (!wait_all_acked()) return;
    // Does nothing when the loop above has already set the result. It is what ends a run with
    // --then-send, or with --count 0.
    set_result(true, "");
}

// ---- session opening and the parameter exchange ---------------------------

// Waits for DLE "+" "+" DLE "0", sending ENQ every few seconds (the first
// one at once with send_first); an answer counts only when whole after the
// last ENQ.
bool wait_ready(bool send_first) {
    static const uint8_t ready[] = {dle, '+', '+', dle, '0'};
    size_t matched = 0;
    double enq_every = 2;
    // Without send_first the host gives the peer 2 seconds to speak before its first ENQ.
    double next_enq = send_first ? now_s() : now_s() + enq_every;
    while (!io.closed) {
        double now = now_s();
        if (now - conn.last_progress > opt.timeout) {
            fail("timeout " + state_name);
            return false;
        }
        if (now >= next_enq) {
            trace("send ENQ (opening)");
            ++counters.enqs_sent;
            send_raw({enq});
            next_enq = now + enq_every;
            // Part of an answer from before this ENQ must not be completed by bytes that come
            // after it.
            matched = 0;
        }
        // Waits a second at most, so that the time-out and the next ENQ are looked at in between.
        int c = raw_byte(next_enq < now + 1 ? next_enq : now + 1);
        if (c < 0) continue;
        if (c == ready[matched]) {
            if (++matched == sizeof ready) {
                trace("ready answer");
                progress();
                return true;
            }
        } else {
            // The byte that broke the match may itself open the answer: in DLE DLE "+" "+" DLE "0"
            // the second DLE starts the count again at 1.
            matched = c == ready[0] ? 1 : 0;
        }
    }
    fail("hangup " + state_name);
    return false;
}

// The identification's text up to its CR, "" when none came in time; false
// on a hangup.
bool read_ident_text(std::string* text) {
    // Four retry times but at least 3 seconds: --retry 1 gives 4, --retry 0.5 gives 3.
    double deadline = now_s() + (opt.retry * 4 > 3 ? opt.retry * 4 : 3);
    text->clear();
    bool started = false;
    for (;;) {
        int c = raw_byte(deadline);
        if (c == -2) return false;
        if (c < 0) {
            // A reply cut short counts as none, so the caller sees either a whole text or an empty
            // one.
            text->clear();
            return true;
        }
        // Before it: what is left of a ready answer, or of an earlier reply.
        if (c == '#') {
            // Each "#" starts the text again, so a damaged earlier reply in front of a good one
            // does not spoil it.
            text->clear();
            started = true;
        }
        if (!started) continue;
        if (c == '\r') return true;
        *text += static_cast<char>(c);
        // Without a CR, noise could go on until the deadline; past 80 characters the text goes
        // back as it is for the caller to judge.
        if (text->size() > 80) return true;
    }
}

// The text must be "...,+", a NUL and four digits, with nothing after. The digits are the sum of
// the bytes before them, modulo 10000: "#A,+" gives 35 + 65 + 44 + 43 = 187, so "0187". The test
// nul < 2 keeps nul - 2 from wrapping.
bool good_identification(const std::string& text) {
    size_t nul = text.find('\0');
    if (nul == std::string::npos || text.size() != nul + 5 || nul < 2 ||
        text.compare(nul - 2, 2, ",+") != 0)
        return false;
    unsigned sum = 0;
    for (size_t i = 0; i <= nul; ++i) sum += static_cast<uint8_t>(text[i]);
    char digits[8];
    snprintf(digits, sizeof digits, "%04u", sum % 10000);
    return text.compare(nul + 1, 4, digits) == 0;
}

// Asks up to three times: a request or a reply that the line damaged is
// asked again, while a peer that always answers wrong still fails.
bool read_identification() {
    state_name = "identification";
    std::string text;
    bool answered = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        trace("send ESC I");
        send_raw({esc, 'I'});
        if (!read_ident_text(&text)) {
            fail("hangup " + state_name);
            return false;
        }
        // Decides the final reason: one reply of any kind makes it "bad identification" rather
        // than a time-out.
        answered = answered || !text.empty();
        bool good = good_identification(text);
        trace("identification %s: %s",
              good           ? "good"
              : text.empty() ? "missing"
                             : "bad",
              text.c_str());
        if (good) {
            extra_report += " ident=" + text.substr(0, text.find('\0'));
            progress();
            return true;
        }
    }
    fail(answered ? "bad identification" : "timeout " + state_name);
    return false;
}

struct agreed_values {
    int window;
    int block;
    int check;
};

// What holds when the "+" exchange is skipped: no send-ahead, blocks of 4 * 128 = 512 bytes, and
// the checksum.
agreed_values agreed = {0, 4, 0};

bool parameter_exchange() {
    state_name = "parameter exchange";
    // By place: 0 and 1 the two windows, 2 the block size, 3 the check, 4 the quote set's index, 6
    // to 13 its bitmap, 15 resuming, 16 file information. With a bitmap of the user's own, the
    // index still names set 1.
    uint8_t offer[17] = {};
    offer[0] = static_cast<uint8_t>(opt.window);
    offer[1] = static_cast<uint8_t>(opt.window);
    offer[2] = static_cast<uint8_t>(opt.block_size);
    offer[3] = static_cast<uint8_t>(opt.check);
    offer[4] = static_cast<uint8_t>(opt.quote_is_index ? opt.quote_index : 1);
    const uint8_t* bitmap = opt.quote_is_index ? quote_sets[opt.quote_index] : opt.quote_bitmap;
    memcpy(offer + 6, bitmap, 8);
    offer[14] = 0;
    offer[15] = opt.resume >= 0 ? 1 : 0;
    offer[16] = opt.no_ti ? 0 : 1;
    std::vector<uint8_t> data = {'+'};
    // --short-offer cuts the list here, so the peer has to do without the later parameters.
    data.insert(data.end(), offer, offer + opt.short_offer);
    if (!send_packet(data) || !wait_all_acked()) return false;
    state_name = "the peer's parameters";
    std::vector<uint8_t> reply;
    if (!receive_packet(&reply)) return false;
    ack_packet();
    // 18 is the letter "+" and all 17 parameters: the reply is expected whole even after a short
    // offer.
    if (reply.size() != 18 || reply[0] != '+') {
        fail("bad parameter reply");
        return false;
    }
    const uint8_t* r = reply.data() + 1;
    bool is_short = opt.short_offer < 13;
    // The reply may lower what we offered and add to the quote set, no more.
    bool sound = true;
    // The windows are compared crosswise, since what the peer sends ahead is bounded by what we
    // receive and the other way round. Bytes that were not offered are not judged.
    for (int i : {0, 1, 2, 3})
        if (i < opt.short_offer && r[i] > offer[i == 0 ? 1 : i == 1 ? 0 : i]) sound = false;
    // Each bit offered must still be set; more may be added. For an offered byte of 14h, 94h
    // passes and 04h does not.
    if (!is_short)
        for (int i = 0; i < 8; ++i)
            if ((r[6 + i] & offer[6 + i]) != offer[6 + i]) sound = false;
    if (!sound) {
        fail("parameter reply exceeds the offer");
        return false;
    }
    // The host sends ahead as far as the peer receives: the reply's second byte.
    agreed.window = r[1] > max_window ? max_window : r[1];
    // In units of 128 bytes: 0 stands for the default 4, and more than 8 is cut to 8, so a data
    // packet stays within 1025 bytes.
    agreed.block = r[2] == 0 ? 4 : r[2] > 8 ? 8 : r[2];
    agreed.check = r[3] != 0;
    // Switched only now, because the offer and its reply travel under the check and quote set that
    // open_session put in force.
    crc_mode = static_cast<uint16_t>(agreed.check);
    // A short offer goes by the index in the reply, with set 1 for an index out of range;
    // otherwise the bitmap in the reply counts.
    if (is_short)
        use_quote_bitmap(quote_sets[r[4] <= 3 ? r[4] : 1]);
    else
        use_quote_bitmap(r + 6);
    conn.window = agreed.window;
    char text[96];
    snprintf(text, sizeof text, " window=%d block=%d check=%s", agreed.window, agreed.block,
             agreed.check ? "crc" : "checksum");
    extra_report += text;
    trace("agreed:%s", text);
    return true;
}

// The order matters: the ready answer twice, once as it comes and once for an ENQ of our own, then
// the identification in raw bytes, and only then packets. From the "+" exchange on, the frame
// parser reads the line.
bool open_session() {
    // The B Plus defaults until the parameter exchange.
    crc_mode = 0;
    use_quote_bitmap(quote_sets[1]);
    conn.window = 0;
    state_name = "ready answer";
    if (!wait_ready(false)) return false;
    state_name = "ready answer after ENQ";
    if (!wait_ready(true)) return false;
    // The ready answer ends in DLE "0", so the numbering starts from there and the first packet
    // takes the next digit.
    conn.seq_no = '0';
    conn.peer_base = '0';
    if (!opt.no_ident && !read_identification()) return false;
    if (!opt.no_plus && !parameter_exchange()) return false;
    return true;
}

// ---- hostile ends ----------------------------------------------------------

// --hang-up-after: what is queued goes out, then the host is gone.
[[noreturn]] void hang_up_now() {
    trace("hanging up");
    double end = now_s() + 2;
    while (!io.closed && !io.tx.empty() && now_s() < end) line_wait(end);
    // Writes the report now, because _exit skips the lingering and the last write in main.
    fail("hung up " + state_name);
    _exit(1);
}

// --stop-reading-after: the line is not read any more, while every digit in
// turn is acknowledged, so that the peer's sending goes on until its line is
// full. Until the peer hangs up (or two minutes).
void stop_reading() {
    trace("stopping reading");
    // From here line_wait does not read; bytes from the peer stay in the line until it is full.
    io.deaf = true;
    uint8_t digit = '0';
    double end = now_s() + 120;
    while (!io.closed && !hangup_signal && now_s() < end) {
        // Since nothing is read, the host cannot know which packet is out. Going through all the
        // digits in turn makes sure that the right one comes round.
        send_raw({dle, digit});
        digit = next_seq(digit);
        line_wait(now_s() + 0.02);
    }
    fail("stopped reading " + state_name);
}

// ---- download -------------------------------------------------------------

std::string decimal(long long v) {
    return std::to_string(v);
}

void run_download() {
    // Opened before the session, so a missing file fails without starting an exchange.
    FILE* f = fopen(opt.file.c_str(), "rb");
    if (!f) {
        fail("cannot open " + opt.file);
        return;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        fclose(f);
        fail("cannot read " + opt.file);
        return;
    }
    if (!open_session()) {
        fclose(f);
        return;
    }
    if (opt.failure_first) {
        state_name = "answer to the failure packet before TD";
        std::vector<uint8_t> failure = {'F', 'X'};
        push_text(&failure, "Host failure while idle");
        if (!send_packet(failure) || !wait_all_acked()) {
            fclose(f);
            return;
        }
    }
    state_name = "answer to TD";
    std::vector<uint8_t> td = {'T', 'D', static_cast<uint8_t>(opt.data_type)};
    push_text(&td, opt.name);
    // Waits for the acknowledgement before TI, so nothing is sent ahead while the peer is still
    // deciding about the file.
    if (!send_packet(td) || !wait_all_acked()) {
        fclose(f);
        return;
    }
    if (!opt.no_ti) {
        state_name = "answer to TI";
        struct tm local;
        localtime_r(&st.st_mtime, &local);
        // Year, month and day as one decimal number. tm_year counts from 1900 and tm_mon from 0,
        // hence the additions.
        long date = (local.tm_year + 1900L) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
        // Seconds since midnight, rounded down to an even second: 13:05:07 gives 46800 + 300 + 6 =
        // 47106.
        long time_of_day = local.tm_hour * 3600L + local.tm_min * 60 + (local.tm_sec & ~1);
        // The sign is turned round: nine hours ahead of UTC gives -540.
        long zone = -(local.tm_gmtoff / 60);  // minutes to add to local time for UTC
        std::vector<uint8_t> ti = {'T', 'I', static_cast<uint8_t>(opt.data_type), 0};
        for (long long v : {static_cast<long long>(st.st_size), static_cast<long long>(zone),
                            static_cast<long long>(date), static_cast<long long>(time_of_day),
                            static_cast<long long>(date), static_cast<long long>(time_of_day)})
            push_text(&ti, decimal(v) + " ");
        // The name's length goes in one byte, so a longer name is cut to 255.
        std::string ti_name = opt.name.size() > 255 ? opt.name.substr(0, 255) : opt.name;
        ti.push_back(static_cast<uint8_t>(ti_name.size()));
        push_text(&ti, ti_name);
        if (!send_packet(ti)) {
            fclose(f);
            return;
        }
    }
    // The agreed unit times 128: 4 gives 512 and 8 gives 1024 bytes of file data per packet, with
    // the type letter on top.
    size_t block = static_cast<size_t>(agreed.block) * 128;
    long packets = 0;
    long long bytes = 0;
    bool restarted = false;
    for (;;) {
        if (opt.restart_after >= 0 && !restarted && packets == opt.restart_after) {
            state_name = "answer to Tf";
            restarted = true;
            // All data sent so far must be acknowledged before the file starts again, so that no
            // old block is resent among the new ones.
            if (!send_packet({'T', 'f'}) || !wait_all_acked()) {
                fclose(f);
                return;
            }
            rewind(f);
            // The byte count starts again with the file, while `packets` counts on. `restarted`
            // keeps this to one time.
            bytes = 0;
        }
        std::vector<uint8_t> data(block + 1);
        data[0] = 'N';
        size_t n = fread(data.data() + 1, 1, block, f);
        // End of the file or a read error; ferror tells them apart after the loop. An empty file
        // sends no data packet at all and goes straight to TC.
        if (n == 0) break;
        data.resize(n + 1);
        state_name = "sending data packet " + std::to_string(packets);
        if (!send_packet(data)) {
            fclose(f);
            return;
        }
        ++packets;
        bytes += static_cast<long long>(n);
        if (packets == opt.hang_up_after) hang_up_now();
    }
    // Asked before fclose, after which the stream may not be used. After a read error no TC is
    // sent, so the peer is not told that the file is complete.
    bool read_error = ferror(f) != 0;
    fclose(f);
    if (read_error) {
        fail("read error on " + opt.file);
        return;
    }
    state_name = "answer to TC";
    if (!send_packet({'T', 'C'}) || !wait_all_acked()) return;
    extra_report += " bytes=" + decimal(bytes) + " data_packets=" + decimal(packets);
    set_result(true, "");
}

// ---- upload ---------------------------------------------------------------

bool resume_check_value(uint32_t* value) {
    // A value from the command line goes out as it is, without reading --out.
    if (opt.resume_check_given) {
        *value = opt.resume_check;
        return true;
    }
    FILE* f = fopen(opt.out.c_str(), "rb");
    if (!f) return false;
    long total = 0;
    int c;
    while (total < opt.resume && (c = fgetc(f)) != EOF) {
        // The first byte starts the check and the others add to it. The mode is the one in force
        // now, so this must run after the session has agreed on one.
        block_check(total == 0 ? check_start : check_add, static_cast<uint8_t>(c));
        ++total;
    }
    fclose(f);
    // The file is shorter than the length to resume from, so there is no check to offer.
    if (total < opt.resume) return false;
    *value = block_check(check_read, 0);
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
        // Twelve digits at most, so v cannot overflow. A longer number leaves a digit where the
        // space should be and is refused below.
        while (pos < data.size() && is_digit(data[pos]) && digits < 12) {
            v = v * 10 + (data[pos++] - '0');
            ++digits;
        }
        // Each number needs at least one digit and a space after it, the last one included: "-540
        // " gives -540.
        if (digits == 0 || pos >= data.size() || data[pos] != ' ') return false;
        ++pos;
        numbers[i] = negative ? -v : v;
    }
    if (pos >= data.size()) return false;
    size_t n = data[pos++];
    // The name must fill the rest of the packet exactly; a length too long or too short makes the
    // packet malformed.
    if (pos + n != data.size()) return false;
    *name = text_of(data, pos);
    return true;
}

void run_upload() {
    long long start = opt.resume >= 0 ? opt.resume : 0;
    if (!open_session()) return;
    uint32_t check = 0;
    // Worked out before the file is opened for writing and cut.
    if (opt.resume >= 0 && !resume_check_value(&check)) {
        fail("--out holds fewer than " + decimal(opt.resume) + " bytes");
        return;
    }
    // "r+b" keeps the bytes already there, while "wb" would empty the file.
    FILE* out = fopen(opt.out.c_str(), opt.resume >= 0 ? "r+b" : "wb");
    // Cuts the file to the resume length, so that nothing of an older, longer one remains behind
    // the new data.
    if (!out || (opt.resume >= 0 && (fseek(out, static_cast<long>(start), SEEK_SET) != 0 ||
                                     ftruncate(fileno(out), static_cast<off_t>(start)) != 0))) {
        if (out) fclose(out);
        fail("cannot write " + opt.out);
        return;
    }
    std::vector<uint8_t> request;
    if (opt.resume >= 0) {
        state_name = "answer to Tu";
        request = {'T', 'u', static_cast<uint8_t>(opt.data_type)};
        // The length, the check value and the name, with single spaces between them: "4096 51234
        // README.TXT".
        push_text(&request, decimal(opt.resume) + " " + decimal(check) + " " + opt.file);
    } else {
        state_name = "answer to TU";
        request = {'T', 'U', static_cast<uint8_t>(opt.data_type)};
        push_text(&request, opt.file);
    }
    // The acknowledgement is not awaited here. The peer's first packet covers the request in
    // on_packet, and until then receive_packet keeps the retry timers going.
    if (!send_packet(request)) {
        fclose(out);
        return;
    }
    // Counts from the resume point, so that it can be compared with the size in TI, which is taken
    // as that of the whole file.
    long long bytes = start;
    long packets = 0;
    long long ti_size = -1;
    for (;;) {
        state_name = "receiving data packet " + decimal(packets);
        std::vector<uint8_t> data;
        if (!receive_packet(&data)) break;
        if (data[0] == 'N') {
            size_t n = data.size() - 1;
            // Written before it is acknowledged, so the peer does not drop data that the host
            // could not store.
            if (fwrite(data.data() + 1, 1, n, out) != n) {
                fail("write error on " + opt.out);
                break;
            }
            bytes += static_cast<long long>(n);
            ++packets;
            ack_packet();
            if (packets == opt.hang_up_after) hang_up_now();
            if (packets == opt.stop_reading_after) {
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
            char text[200];
            snprintf(text, sizeof text, " ti_size=%lld ti_zone=%lld ti_date=%lld ti_time=%lld",
                     numbers[0], numbers[1], numbers[2], numbers[3]);
            extra_report += text;
            extra_report += " ti_name=" + name;
            ack_packet();
        } else if (data[0] == 'T' && data.size() == 2 && data[1] == 'C') {
            // Closed before the result is set, because buffered data may only fail to be written
            // now. The null pointer keeps the end of the function from closing it twice.
            if (fclose(out) != 0) {
                out = nullptr;
                fail("write error on " + opt.out);
                break;
            }
            out = nullptr;
            extra_report += " bytes=" + decimal(bytes) + " data_packets=" + decimal(packets);
            // -1 means that no TI came, and then there is no size to compare.
            if (ti_size >= 0 && ti_size != bytes)
                fail("size " + decimal(bytes) + " differs from TI " + decimal(ti_size));
            else
                set_result(true, "");
            // After the result, since this acknowledgement lets the peer finish and close the
            // line.
            ack_packet();
            break;
        } else {
            fail("unexpected packet " + text_of(data, 0).substr(0, 2));
            ack_packet();
            break;
        }
    }
    // Still open here when the loop was left early.
    if (out) fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    int parsed = parse_options(argc, argv);
    if (parsed != 0) {
        // Only possible if --report came before the bad option; the line then tells a waiting test
        // why nothing started.
        if (parsed < 0 && !opt.report.empty()) {
            FILE* f = fopen(opt.report.c_str(), "w");
            if (f) {
                fputs("fail usage\n", f);
                fclose(f);
            }
        }
        return parsed > 0 ? 0 : 2;
    }
    start_time = now_s();
    if (!opt.trace.empty()) trace_file = fopen(opt.trace.c_str(), "a");  // runs follow each other
    fault_seed(&tx_faults, opt.fault_seed, 0x74780000u);
    fault_seed(&rx_faults, opt.fault_seed, 0x72780000u);
    tx_faults.kinds = opt.tx_faults;
    rx_faults.kinds = opt.rx_faults;
    // After the options, so that a usage error is printed before the descriptors are changed.
    line_setup();
    conn.seq_no = '0';
    conn.peer_base = '0';
    conn.phase = p_idle;
    // Starts the time-out clock; left at 0, it would make the first look at the timers report a
    // time-out.
    progress();
    conn.sender_mark = conn.receiver_mark = now_s();
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
    trace("start:%s", args.c_str());

    if (opt.mode == "packets")
        run_packets();
    else if (opt.mode == "download")
        run_download();
    else
        run_upload();
    // For a flow that ended without a result of its own, such as a line found closed between two
    // waits.
    if (!result_known) fail(io.closed ? "hangup " + state_name : "stopped " + state_name);
    linger();
    write_report();  // the counters as they stand at the end
    // Lingering cannot change the result, so the exit status agrees with the report.
    return result_ok ? 0 : 1;
}
