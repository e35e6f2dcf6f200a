// The B Plus test host: plays the host's side of a packet exchange, a
// download or an upload over the line on its standard input and output, so
// that TSUBAME can reach it as TSUBAME_COM1=exec:bplus-host .... It has its
// own framing, reception, session logic, block check and masking, and
// shares no code with TSUBAME. Faults are injected from a seed, both
// directions can be paced to a line speed, and every wait is bounded.
//
// Standard error is the line too when it runs under exec:, so nothing is
// written there once the exchange runs: --trace and --report take files.
//
// This header is what the host's files share. One run is one process, and
// its state is one record, `host`, defined in main.cpp; each part says which
// files write it, and the others only read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace bplus_host {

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
constexpr unsigned byte_faults = fault_corrupt | fault_drop | fault_insert;

struct host_options {
    std::string mode;
    std::string file;  // download: the file sent; upload: the name asked for
    std::string name;
    std::string out;
    std::string report;
    std::string trace;
    int count = 100;
    int then_send = 0;
    int drop_acks_from = -1;  // the peer's packets from this one on are not acknowledged
    int drop_acks_count = 0;
    int max_data = 512;
    uint32_t seed = 1;
    int window = 1;
    int check = 1;
    bool quote_is_index = true;
    int quote_index = 1;
    uint8_t quote_bitmap[8] = {};
    int block_size = 8;
    int short_offer = 17;
    bool no_plus = false;
    bool no_ident = false;
    bool no_ti = false;
    char data_type = 'B';
    int restart_after = -1;
    int hang_up_after = -1;       // data packets before the host hangs up
    int stop_reading_after = -1;  // upload: data packets before the host stops reading
    bool failure_first = false;   // download: a failure packet before TD
    long resume = -1;
    bool resume_check_given = false;
    uint32_t resume_check = 0;
    uint32_t fault_seed = 1;
    double fault_rate = 0;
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
    long gap_drops;  // bad or out-of-order packets dropped without a NAK of their own
};

struct fault_stream {
    uint32_t state;
    unsigned kinds;
};

// Bytes in a block with a read position: runs go in and out with one copy,
// and the space taken is given back once the reader has caught up.
struct byte_queue {
    std::vector<uint8_t> buf;
    size_t head = 0;

    bool empty() const { return head == buf.size(); }
    size_t size() const { return buf.size() - head; }
    const uint8_t* data() const { return buf.data() + head; }
    uint8_t operator[](size_t i) const { return buf[head + i]; }
    uint8_t front() const { return buf[head]; }
    void push_back(uint8_t b) { buf.push_back(b); }
    void append(const uint8_t* bytes, size_t n) { buf.insert(buf.end(), bytes, bytes + n); }
    void consume(size_t n) {
        head += n;
        if (head == buf.size()) {
            buf.clear();
            head = 0;
        } else if (head >= 65536 && head * 2 >= buf.size()) {
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }
    void pop_front() { consume(1); }
};

struct host_line {
    byte_queue tx;   // bytes to write
    byte_queue rx;   // bytes read, faults applied, not taken yet
    double tx_next;  // pacing: when the next write may start
    double rx_next;
    double tx_hold;  // a delay fault: no writing before this
    double rx_hold;
    double tx_idle_since;  // when tx last ran empty
    double last_rx;        // when a byte last arrived
    bool deaf;             // --stop-reading-after: nothing is read any more
    bool closed;
    int saved_flags[2];
};

struct out_packet {
    uint8_t digit;
    std::vector<uint8_t> data;
};

enum parse_phase { p_idle, p_dle, p_digit, p_data, p_data_dle, p_check, p_check_dle };

struct host_link {
    uint8_t seq_no;  // the digit of the last packet sent or accepted
    std::deque<out_packet> outstanding;
    int window;  // packets that may stay unacknowledged when the next goes
    bool resyncing;
    std::vector<uint8_t> replies;  // answers collected since ENQ ENQ
    double sender_mark;            // last acknowledgement or ENQ pair
    double receiver_mark;          // last NAK for silence, or repeated acknowledgement
    double wait_until;             // DLE ";" holds retries off until then
    double last_progress;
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
    bool gap;          // a NAK went for a bad or missing packet; cleared by ENQ or that packet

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

struct agreed_values {
    int window;
    int block;
    int check;
};

struct host_state {
    host_options opt = {};        // options.cpp, before the run; read only after that
    host_counters counters = {};  // counted where each thing happens
    // The result (report.cpp, through set_result and fail), what the host
    // waits for (the flows, the session and linger) and the fields that the
    // flows add to the report line.
    std::string state_name = "starting";  // for the time-out report
    bool result_known = false;
    bool result_ok = false;
    std::string result_reason;
    std::string extra_report;     // mode-specific fields after the counters
    fault_stream tx_faults = {};  // seeded by main.cpp, drawn by faults.cpp
    fault_stream rx_faults = {};
    host_line io = {};  // line.cpp; stop_reading makes it deaf
    // frame.cpp: the host's masking, 0 bare, else the byte after DLE.
    uint8_t quote_table[256] = {};
    bool crc = false;  // the check in use: CRC or checksum; packets.cpp and session.cpp set it
    // link.cpp and the frame reader; main.cpp, the packets flow and the
    // session opening set its digits and window.
    host_link conn = {};
    agreed_values agreed = {0, 4, 0};  // session.cpp, from the parameter exchange
};

extern host_state host;

inline bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

inline std::string text_of(const std::vector<uint8_t>& data, size_t from) {
    std::string s;
    for (size_t i = from; i < data.size(); ++i) s += static_cast<char>(data[i]);
    return s;
}

inline void push_text(std::vector<uint8_t>* data, const std::string& text) {
    for (char ch : text) data->push_back(static_cast<uint8_t>(ch));
}

inline std::string decimal(long long v) {
    return std::to_string(v);
}

// options.cpp: 0 ok, 1 --help answered, -1 bad usage (message on standard error).
int parse_options(int argc, char** argv, host_options* opt);

// report.cpp: the clock, the trace file and the one-line result.
double now_s();
void trace_open(const std::string& path);  // starts the trace's clock; "" traces nothing
void trace(const char* format, ...);       // a line of the trace file, with the time
void write_report();
void set_result(bool ok, const std::string& reason);  // the first result stands
void fail(const std::string& reason);

// faults.cpp: seeded fault streams, one for each direction.
void fault_seed(fault_stream* f, uint32_t seed, uint32_t salt);
uint32_t fault_number(fault_stream* f);
unsigned fault_for_byte(fault_stream* f);  // a byte fault kind, or 0 when the byte stays
bool fault_for_frame(fault_stream* f, unsigned kind);

// line.cpp: fds 0 and 1 in non-blocking mode, paced, with the byte faults.
void line_setup();
void send_raw(const uint8_t* bytes, size_t n);
void send_raw(std::initializer_list<uint8_t> bytes);
void tx_frame_faults();
void line_wait(double deadline);
bool line_hangup_signalled();
int raw_byte(double deadline);  // the next byte unparsed; -1 at the deadline, -2 on a hangup

// check.cpp: the block check (a CRC-16 with polynomial 1021h from FFFFh, or
// an 8-bit rotating checksum with end-around carry), the sequence digits and
// the masking table, apart from any other state.
uint16_t check_begin(bool crc);
uint16_t check_add(uint16_t reg, uint8_t b, bool crc);
uint16_t check_run(uint16_t reg, const uint8_t* bytes, size_t n, bool crc);
// Over what a packet's check covers: the digit, the unmasked data and ETX.
uint16_t frame_check(uint8_t digit, const std::vector<uint8_t>& data, bool crc);
uint8_t next_digit(uint8_t d);  // "0" after "9" and after anything above it
// From an 8-byte quote-set bitmap: 0 for a byte sent bare, else the byte
// sent after DLE in its place.
void quote_table_of(const uint8_t bitmap[8], uint8_t table[256]);
// The predefined quote sets by index.
inline constexpr uint8_t quote_set_bitmaps[4][8] = {
    {0x94, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00},  // NUL, ETX, ENQ, DLE, XON, XOFF, NAK
    {0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00},  // the same without NUL
    {0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x50, 0x00},  // the one above, 91h and 93h
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // every value 00h-1Fh and 80h-9Fh
};

// frame.cpp: the masking of what the host sends and the reader of frames.
void use_quote_bitmap(const uint8_t bitmap[8]);
std::vector<uint8_t> build_frame(uint8_t digit, const std::vector<uint8_t>& data);
int digits_before(uint8_t d, uint8_t later);  // how many digits d lies before later, 0-9
void frame_abort(const char* why);
void parse_byte(uint8_t c);
// Parses a run of the peer's bytes, stopping early once a result falls;
// gives how many were taken.
size_t parse_run(const uint8_t* bytes, size_t n);

// link.cpp: acknowledgements, resends and retries; the flows' packet calls.
void progress();
void send_ack_digit(uint8_t digit, const char* why);
void send_nak(const char* why, bool counts);
void nak_bad_packet(const char* why);  // once for a gap, then quietly
void on_ack(uint8_t d);
void on_nak();
void on_enq();
void on_wait_signal();
void on_packet(uint8_t d, const std::vector<uint8_t>& data);
void step();
bool stopped();
bool send_packet(const std::vector<uint8_t>& data);  // false when the run stopped
bool wait_all_acked();
bool receive_packet(std::vector<uint8_t>* data);
void ack_packet();
void linger();

// session.cpp: the opening of a transfer session, and the hostile ends.
bool open_session();
[[noreturn]] void hang_up_now();
void stop_reading();

// The three flows (packets.cpp, download.cpp, upload.cpp).
void run_packets();
void run_download();
void run_upload();

}  // namespace bplus_host
