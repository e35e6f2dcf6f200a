// bplus-host's command line: the usage text and the options into their record.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/bplus_host/bplus_host.h"

namespace bplus_host {

namespace {

// Turns the command line into the options record that main and the rest of the host read, and
// holds the text that --help prints. parse_options walks the arguments once from left to right and
// hands each value to a small parser that checks its syntax and range before the record is touched
// or, for kinds and bitmaps, while it is filled. The first bad argument ends the walk, so the
// record then holds what came before it. Checks that span several options, and defaults derived
// from other options, wait until the walk is over, which leaves the order of options free. Text
// and parser are not tied together: a changed range or option has to be changed in both.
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
    "or out-of-order packet gets one NAK, and those after it are dropped quietly\n"
    "until the peer sends ENQ or the missing packet (gap_drops counts them); a\n"
    "repeated one gets its acknowledgement again; a NAK or silence\n"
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

// Takes the whole of text as one integer from low to high, both included. On false *value is
// untouched, so a caller's earlier setting survives a refused one.
bool parse_long(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    // Base 0 lets the prefix choose: "16" and "0x10" both give 16, while a leading zero means
    // octal, so "010" gives 8.
    long v = strtol(text, &end, 0);
    // end == text catches a word with no digits, the empty one included; *end catches a tail, so
    // "12k" is refused and not read as 12.
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

// The floating-point twin of parse_long, with the same promise to leave *value alone on false.
bool parse_double(const char* text, double low, double high, double* value) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // The range test is written as a negated "inside" because strtod accepts "nan": every
    // comparison with a NaN is false, so v < low || v > high would let it through.
    if (errno != 0 || end == text || *end != '\0' || !(v >= low && v <= high)) return false;
    *value = v;
    return true;
}

// Gathers a comma list into a set of fault bits. The set starts from empty, so a second
// --tx-faults replaces the first and does not add to it. On an unknown word it returns false with
// the bits of the words before it already stored.
bool parse_kinds(const char* text, unsigned* kinds) {
    *kinds = 0;
    std::string list = text;
    size_t start = 0;
    // For "drop,ack" the first turn takes places 0-3 and moves start to 5, the second finds no
    // comma and takes the rest. A trailing comma leaves start equal to the size, where substr is
    // still valid and gives an empty word, which is passed over.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string word =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // "none" adds no bit but clears none either: "none,drop" is the same as "drop".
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
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// Accepts either a predefined set's index or a bitmap of its own, and records in quote_is_index
// which of the two was given. The index form is tried first.
bool parse_quote(const char* text, host_options* opt) {
    long index;
    if (parse_long(text, 0, 3, &index)) {
        opt->quote_is_index = true;
        opt->quote_index = static_cast<int>(index);
        return true;
    }
    std::string hex;
    // Spaces and colons are dropped before the digits are counted, so "14:00:..." and "1400..."
    // come out alike.
    for (const char* p = text; *p; ++p)
        if (*p != ' ' && *p != ':') hex += *p;
    if (hex.size() != 16) return false;
    for (int i = 0; i < 8; ++i) {
        // strtol needs a terminated string, hence the third byte. With "14" as the first pair,
        // byte 0 becomes 0x14; in the bit order of quote_table_of that is places 3 and 5, the
        // values 03h and 05h.
        char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char* end = nullptr;
        long v = strtol(pair, &end, 16);
        if (*end != '\0') return false;
        opt->quote_bitmap[i] = static_cast<uint8_t>(v);
    }
    // Set only once all eight bytes have parsed; a failure on the way leaves the bitmap partly
    // written but the choice between index and bitmap as it was.
    opt->quote_is_index = false;
    return true;
}

}  // namespace

// 0 ok, 1 --help answered, -1 bad usage (message on standard error).
int parse_options(int argc, char** argv, host_options* opt) {
    // Always gives -1, so a refusal can be reported and returned in one statement. A null value,
    // as when the option was the last word, prints the option's name alone.
    auto bad = [](const char* what, const char* value) {
        fprintf(stderr, "bplus-host: bad %s%s%s (see --help)\n", what, value ? ": " : "",
                value ? value : "");
        return -1;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            // Help goes to standard output and ends the walk at once, whatever follows; main turns
            // the 1 into exit status 0.
            fputs(usage_text, stdout);
            return 1;
        }
        // v only looks ahead. It is null at the end of the line, and options without a value never
        // use it.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Claims the looked-ahead word as this option's value by stepping i past it. It has to
        // come first in each condition: the short circuit after it is what keeps a null v away
        // from the parsers and strcmp.
        auto need = [&](void) {
            if (!v) return false;
            ++i;
            return true;
        };
        long n;
        double d;
        if (a == "--mode") {
            if (!need()) return bad("--mode", nullptr);
            opt->mode = v;
            if (opt->mode == "download" || opt->mode == "upload") {
                // need() has moved i onto the mode word, so the file name is the word after that.
                // It is taken as it stands, even if it begins with a dash.
                if (i + 1 >= argc) return bad("--mode", "a file name must follow");
                opt->file = argv[++i];
            } else if (opt->mode != "packets") {
                return bad("--mode", v);
            }
        } else if (a == "--count") {
            if (!need() || !parse_long(v, 0, 100000, &n)) return bad("--count", v);
            opt->count = static_cast<int>(n);
        } else if (a == "--then-send") {
            if (!need() || !parse_long(v, 0, 100000, &n)) return bad("--then-send", v);
            opt->then_send = static_cast<int>(n);
        } else if (a == "--drop-acks") {
            long from;
            long count;
            // This runs before need() has ruled out a null v, and a std::string must not be built
            // from a null pointer.
            std::string list = v ? v : "";
            size_t comma = list.find(',');
            // "3,2" gives from 3 and count 2, so ack_packet leaves out indexes 3 and 4. A missing
            // half, as in "3,", is an empty word, which parse_long refuses.
            if (!need() || comma == std::string::npos ||
                !parse_long(list.substr(0, comma).c_str(), 0, 100000, &from) ||
                !parse_long(list.substr(comma + 1).c_str(), 1, 100000, &count))
                return bad("--drop-acks", v);
            opt->drop_acks_from = static_cast<int>(from);
            opt->drop_acks_count = static_cast<int>(count);
        } else if (a == "--max-data") {
            // One less than max_packet_data, because the payload shares the packet's data with its
            // type letter.
            if (!need() || !parse_long(v, 0, max_packet_data - 1, &n)) return bad("--max-data", v);
            opt->max_data = static_cast<int>(n);
        } else if (a == "--seed") {
            // Parsed as a long and narrowed only after the range check, so a negative or too large
            // seed is refused and not wrapped.
            if (!need() || !parse_long(v, 0, 0xFFFFFFFFL, &n)) return bad("--seed", v);
            opt->seed = static_cast<uint32_t>(n);
        } else if (a == "--window") {
            // Zero is a working window: send_packet waits only while more packets than the window
            // are outstanding, so 0 lets one be in flight and 1 lets two.
            if (!need() || !parse_long(v, 0, max_window, &n)) return bad("--window", v);
            opt->window = static_cast<int>(n);
        } else if (a == "--check") {
            if (!need()) return bad("--check", nullptr);
            if (strcmp(v, "crc") == 0)
                opt->check = 1;
            else if (strcmp(v, "checksum") == 0)
                opt->check = 0;
            else
                return bad("--check", v);
        } else if (a == "--quote-set") {
            if (!need() || !parse_quote(v, opt)) return bad("--quote-set", v);
        } else if (a == "--block-size") {
            if (!need() || !parse_long(v, 1, 8, &n)) return bad("--block-size", v);
            opt->block_size = static_cast<int>(n);
        } else if (a == "--short-offer") {
            if (!need() || !parse_long(v, 0, 17, &n)) return bad("--short-offer", v);
            opt->short_offer = static_cast<int>(n);
        } else if (a == "--no-plus") {
            opt->no_plus = true;
        } else if (a == "--no-ident") {
            opt->no_ident = true;
        } else if (a == "--no-ti") {
            opt->no_ti = true;
        } else if (a == "--name") {
            // An empty name is refused because, after the loop, an empty name means that none was
            // given.
            if (!need() || !*v) return bad("--name", v);
            opt->name = v;
        } else if (a == "--data-type") {
            // The whole word is compared, so "AB" is refused although only the first letter is
            // kept.
            if (!need() || (strcmp(v, "A") != 0 && strcmp(v, "B") != 0))
                return bad("--data-type", v);
            opt->data_type = v[0];
        } else if (a == "--restart-after") {
            if (!need() || !parse_long(v, 0, 1000000, &n)) return bad("--restart-after", v);
            opt->restart_after = static_cast<int>(n);
        } else if (a == "--hang-up-after") {
            if (!need() || !parse_long(v, 0, 1000000, &n)) return bad("--hang-up-after", v);
            opt->hang_up_after = static_cast<int>(n);
        } else if (a == "--stop-reading-after") {
            // 0 is a real setting here; the mode check after the loop takes a negative value to
            // mean that the option was not given.
            if (!need() || !parse_long(v, 0, 1000000, &n)) return bad("--stop-reading-after", v);
            opt->stop_reading_after = static_cast<int>(n);
        } else if (a == "--failure-first") {
            opt->failure_first = true;
        } else if (a == "--out") {
            if (!need()) return bad("--out", nullptr);
            opt->out = v;
        } else if (a == "--resume") {
            // Starts at 1, while the later check treats anything from 0 up as a request to resume.
            if (!need() || !parse_long(v, 1, 0x7FFFFFFFL, &n)) return bad("--resume", v);
            opt->resume = n;
        } else if (a == "--resume-check") {
            if (!need() || !parse_long(v, 0, 0xFFFFFFFFL, &n)) return bad("--resume-check", v);
            opt->resume_check = static_cast<uint32_t>(n);
            // Any 32-bit number can be a check value, 0 too, so no number is left to mean "not
            // given" and a flag has to say it.
            opt->resume_check_given = true;
        } else if (a == "--fault-seed") {
            if (!need() || !parse_long(v, 0, 0xFFFFFFFFL, &n)) return bad("--fault-seed", v);
            opt->fault_seed = static_cast<uint32_t>(n);
        } else if (a == "--fault-rate") {
            // fault_for_byte compares this with a draw from 0 up to but not including 1, so 0
            // never strikes and 1 strikes every byte when a byte kind is switched on.
            if (!need() || !parse_double(v, 0, 1, &d)) return bad("--fault-rate", v);
            opt->fault_rate = d;
        } else if (a == "--frame-fault-rate") {
            if (!need() || !parse_double(v, 0, 1, &d)) return bad("--frame-fault-rate", v);
            opt->frame_fault_rate = d;
        } else if (a == "--tx-faults") {
            if (!need() || !parse_kinds(v, &opt->tx_faults)) return bad("--tx-faults", v);
        } else if (a == "--rx-faults") {
            if (!need() || !parse_kinds(v, &opt->rx_faults)) return bad("--rx-faults", v);
        } else if (a == "--delay-ms") {
            if (!need() || !parse_long(v, 0, 60000, &n)) return bad("--delay-ms", v);
            opt->delay_ms = static_cast<int>(n);
        } else if (a == "--pace") {
            if (!need() || !parse_long(v, 0, 100000000L, &n)) return bad("--pace", v);
            opt->pace = n;
        } else if (a == "--timeout") {
            // The lower bound matters: link_timers fails the run once the time since the last
            // progress exceeds this, which with 0 would happen almost at once.
            if (!need() || !parse_double(v, 0.1, 86400, &d)) return bad("--timeout", v);
            opt->timeout = d;
        } else if (a == "--retry") {
            // This is the base of a doubling wait: retry_interval multiplies it by up to 16, so 1
            // second grows to 16 and the largest value allowed, 60, to 960.
            if (!need() || !parse_double(v, 0.01, 60, &d)) return bad("--retry", v);
            opt->retry = d;
        } else if (a == "--max-naks") {
            // send_nak gives up when the count exceeds this number, so with 16 it is the
            // seventeenth NAK in a row that ends the run.
            if (!need() || !parse_long(v, 1, 10000, &n)) return bad("--max-naks", v);
            opt->max_naks = static_cast<int>(n);
        } else if (a == "--linger") {
            if (!need() || !parse_double(v, 0, 3600, &d)) return bad("--linger", v);
            opt->linger = d;
        } else if (a == "--report") {
            if (!need()) return bad("--report", nullptr);
            // Stored as soon as it is met, since main writes "fail usage" to this file after a bad
            // command line. That works only for errors found after --report has been read.
            opt->report = v;
        } else if (a == "--trace") {
            if (!need()) return bad("--trace", nullptr);
            opt->trace = v;
        } else {
            return bad("option", argv[i]);
        }
    }
    // From here on the checks need the whole line: --out or --resume may stand before or after
    // --mode.
    if (opt->mode.empty()) return bad("usage", "--mode is missing");
    if (opt->mode == "upload" && opt->out.empty()) return bad("usage", "upload needs --out");
    if (opt->resume >= 0 && opt->mode != "upload") return bad("usage", "--resume is for uploads");
    if (opt->stop_reading_after >= 0 && opt->mode != "upload")
        return bad("usage", "--stop-reading-after is for uploads");
    // A negative rate cannot come from the command line, so it means that --frame-fault-rate was
    // left out and frames share the byte rate. An explicit 0 is kept, which gives byte faults
    // without ack or delay faults.
    if (opt->frame_fault_rate < 0) opt->frame_fault_rate = opt->fault_rate;
    // Only fills a name that --name did not give. For "/tmp/demo.bin" the last slash is at place 4
    // and the name becomes "demo.bin"; without a slash the whole of file is used.
    if (opt->name.empty() && !opt->file.empty()) {
        size_t slash = opt->file.find_last_of('/');
        opt->name = slash == std::string::npos ? opt->file : opt->file.substr(slash + 1);
    }
    return 0;
}

}  // namespace bplus_host
