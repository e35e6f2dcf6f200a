// TSUBAME's packet layer and session against the independent test host
// over a real line: TSUBAME's side runs here on the POSIX machine, the
// host's side is bplus-host on the far end of an exec: line. In the packet
// exchanges the host sends its packets (TSUBAME takes them with
// receive_packet and send_ack), then TSUBAME sends its own (send_current,
// and wait_ack(0) at the end); both sides check every payload against the
// shared generator. The transfers run a whole session each.
//
// BPLUS_HOST_EXTRA adds host options to every run (faults, "--trace FILE");
// BPLUS_EXCHANGE_SEED=N runs only the N-th seed of the fault runs. For the
// transfer fault runs BPLUS_TRANSFER_SEEDS=N runs N seeds from each set's
// first, BPLUS_FAULT_RATE and BPLUS_FRAME_FAULT_RATE set the host's rates,
// and BPLUS_EXCHANGE_VERBOSE prints a line for every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "bplus/check.h"
#include "bplus/codes.h"
#include "bplus/link.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/session.h"
#include "bplus/state.h"
#include "bplus/transfer.h"
#include "core/config.h"
#include "core/program.h"
#include "platform/common/machine_internal.h"
#include "serial/com.h"
#include "tools/bplus_payload.h"
#include "xferui/transfer_window.h"

namespace {

struct exchange_case {
    uint32_t seed;
    int count;     // packets each way
    int max_data;  // longest payload
    int window;    // send-ahead of both sides
    bool crc;
    int quote;                // predefined quote set
    std::string extra;        // further host options (faults, pacing)
    int then_send = 0;        // packets the host sends after TSUBAME's
    int16_t error_score = 0;  // TSUBAME's at the start
};

struct exchange_outcome {
    bool opened = false;
    int received = 0;        // host packets TSUBAME accepted
    int corrupt = 0;         // of them, payloads that differ: accepted but wrong
    int out_of_order = 0;    // accepted with a payload of another index
    int sent = 0;            // TSUBAME packets sent (and, at the end, acknowledged)
    int received_after = 0;  // host packets TSUBAME accepted after its own
    bool completed = false;
    int16_t code = 0;    // the failure code when not completed
    std::string report;  // the host's result line
    std::map<std::string, long> figures;
};

std::string read_text(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::map<std::string, long> figures_of(const std::string& report) {
    std::map<std::string, long> figures;
    size_t pos = 0;
    while (pos < report.size()) {
        size_t end = report.find(' ', pos);
        if (end == std::string::npos) end = report.size();
        std::string word = report.substr(pos, end - pos);
        size_t eq = word.find('=');
        if (eq != std::string::npos) figures[word.substr(0, eq)] = atol(word.c_str() + eq + 1);
        pos = end + 1;
    }
    return figures;
}

// The engine's code behind a null from receive_packet or a failed wait: what
// the packet layer's state shows of it.
int16_t failure_code(int16_t code) {
    if (code < 0) return code;
    if (bplus.nak_count > 16) return code_too_many_naks;
    if (bplus.fail_state == fail_received) return code_stop;
    return code_failed;
}

// Opens COM1 on the host with these options, the machine and the packet
// layer fresh: false when the line does not open. "exec" makes the host the
// line's own process, so that closing the line waits for the host (and its
// report) rather than for the shell. With relay options the host runs behind
// fault-relay, which puts seeded noise on the line both ways.
bool open_line(const std::string& host_options, comm_settings_t* settings,
               const std::string& relay = "") {
    std::string command = std::string("exec:exec ") +
                          (relay.empty() ? "" : FAULT_RELAY_PATH " " + relay + " -- ") +
                          BPLUS_HOST_PATH + " " + host_options;
    if (const char* extra = getenv("BPLUS_HOST_EXTRA")) command += std::string(" ") + extra;
    setenv("TSUBAME_COM1", command.c_str(), 1);
    machine_reset(80, 25);
    com_reset_for_tests();
    link_reset();
    packet_reset();
    *settings = {};
    settings->port = 0;
    settings->baud = 38400;
    settings->data_bits = 8;
    settings->stop_bits = 1;
    settings->xflow = 0;
    settings->ctsrts = 1;
    settings->break_ms = 250;
    settings->flow_timeout_s = 10;
    return com_open(settings) == 0;
}

exchange_outcome run_exchange(const exchange_case& c) {
    exchange_outcome out;
    static std::random_device entropy;
    std::string report_path = (std::filesystem::temp_directory_path() /
                               ("bplus-exchange-" + std::to_string(entropy()) + ".txt"))
                                  .string();

    std::string options =
        "--mode packets --seed " + std::to_string(c.seed) + " --count " + std::to_string(c.count) +
        " --max-data " + std::to_string(c.max_data) + " --window " + std::to_string(c.window) +
        " --check " + (c.crc ? "crc" : "checksum") + " --quote-set " + std::to_string(c.quote) +
        " --then-send " + std::to_string(c.then_send) + " --report " + report_path + " " + c.extra;
    program_reset();
    comm_settings_t settings;
    if (!open_line(options, &settings)) return out;
    out.opened = true;

    crc_mode = c.crc ? 1 : 0;
    select_quote_set(c.quote);
    bplus.packet_no = '0';
    bplus.packet_ack = '0';
    bplus.send_ahead = static_cast<int16_t>(c.window);
    bplus.error_score = c.error_score;
    bplus.fail_state = fail_none;
    if (packet_pool_init() != 0) {
        com_close();
        out.opened = false;
        return out;
    }

    uint8_t payload[packet_data_size];
    bool failed = false;
    for (int i = 0; i < c.count && !failed; ++i) {
        packet_buffer* p = receive_packet(rx_wait_dle);
        if (!p) {
            out.code = failure_code(0);
            failed = true;
            break;
        }
        int n = bplus_payload(c.seed, static_cast<uint32_t>(i), c.max_data, payload);
        bool same = p->length == n + 1 && p->data[0] == 'N' &&
                    memcmp(p->data + 1, payload, static_cast<size_t>(n)) == 0;
        if (!same) {
            // Another packet's payload, or damage that passed the check.
            bool other = false;
            for (int j = 0; j < c.count && !other; ++j) {
                int m = bplus_payload(c.seed, static_cast<uint32_t>(j), c.max_data, payload);
                other = j != i && p->length == m + 1 && p->data[0] == 'N' &&
                        memcmp(p->data + 1, payload, static_cast<size_t>(m)) == 0;
            }
            ++(other ? out.out_of_order : out.corrupt);
        }
        ++out.received;
        send_ack(p);
    }
    for (int i = 0; i < c.count && !failed; ++i) {
        if (get_free_buffer() < 0) {
            out.code = code_failed;
            failed = true;
            break;
        }
        int n = bplus_payload(c.seed, static_cast<uint32_t>(c.count + i), c.max_data, payload);
        bplus.current_packet->data[0] = 'N';
        memcpy(bplus.current_packet->data + 1, payload, static_cast<size_t>(n));
        int16_t r = send_current(n + 1);
        if (r < 0) {
            out.code = failure_code(r);
            failed = true;
            break;
        }
        ++out.sent;
    }
    if (!failed) {
        int16_t r = wait_ack(0);
        if (r < 0) {
            out.code = failure_code(r);
            failed = true;
        }
    }
    for (int i = 0; i < c.then_send && !failed; ++i) {
        packet_buffer* p = receive_packet(rx_wait_dle);
        if (!p) {
            out.code = failure_code(0);
            failed = true;
            break;
        }
        int n = bplus_payload(c.seed, static_cast<uint32_t>(2 * c.count + i), c.max_data, payload);
        if (p->length != n + 1 || p->data[0] != 'N' ||
            memcmp(p->data + 1, payload, static_cast<size_t>(n)) != 0)
            ++out.corrupt;
        ++out.received_after;
        send_ack(p);
    }
    out.completed = !failed;
    // The host's result waits for our last acknowledgement when the host
    // sent last: the line stays open until the host has written it.
    if (c.then_send > 0) {
        for (int i = 0; i < 20 && read_text(report_path).empty(); ++i) get_byte_timed(1);
    }

    com_close();
    // A released line stays open for the port's next opening: hung up here,
    // the host ends and its report is final.
    machine_close_released_lines();
    packet_pool_release();
    out.report = read_text(report_path);
    out.figures = figures_of(out.report);
    remove(report_path.c_str());
    return out;
}

bool report_ok(const exchange_outcome& o) {
    return o.report.compare(0, 3, "ok ") == 0;
}

std::string describe(const exchange_case& c, const exchange_outcome& o) {
    return "seed " + std::to_string(c.seed) + " window " + std::to_string(c.window) +
           (c.crc ? " crc" : " checksum") + " quote " + std::to_string(c.quote) + " " + c.extra +
           ": TSUBAME received " + std::to_string(o.received) + ", sent " + std::to_string(o.sent) +
           ", code " + std::to_string(o.code) + "; host: " + o.report;
}

// ---- without faults --------------------------------------------------------

struct clean_case {
    bool crc;
    int window;
    int quote;
    int max_data;
    const char* extra;
};

class CleanExchange : public ::testing::TestWithParam<clean_case> {};

TEST_P(CleanExchange, EveryPacketArrivesIntactBothWays) {
    const clean_case& k = GetParam();
    exchange_case c{11,
                    k.extra[0] ? 20 : 120,
                    k.max_data,
                    k.window,
                    k.crc,
                    k.quote,
                    std::string("--retry 0.5 ") + k.extra};
    exchange_outcome o = run_exchange(c);
    ASSERT_TRUE(o.opened);
    EXPECT_TRUE(o.completed) << describe(c, o);
    EXPECT_EQ(o.received, c.count) << describe(c, o);
    EXPECT_EQ(o.corrupt + o.out_of_order, 0) << describe(c, o);
    EXPECT_EQ(o.sent, c.count) << describe(c, o);
    ASSERT_TRUE(report_ok(o)) << describe(c, o);
    EXPECT_EQ(o.figures["sent"], c.count);
    EXPECT_EQ(o.figures["received"], c.count);
    // TSUBAME keeps to its window: never more than send_ahead + 1 packets out.
    EXPECT_GE(o.figures["peer_ahead"], 1);
    EXPECT_LE(o.figures["peer_ahead"], k.window + 1) << describe(c, o);
    // A clean line needs no NAK from either side.
    EXPECT_EQ(o.figures["naks"], 0) << describe(c, o);
    EXPECT_EQ(o.figures["naks_sent"], 0) << describe(c, o);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CleanExchange,
    ::testing::Values(clean_case{true, 0, 1, 1024, ""}, clean_case{true, 1, 0, 1024, ""},
                      clean_case{true, 2, 3, 1024, ""}, clean_case{false, 0, 3, 1024, ""},
                      clean_case{false, 1, 1, 1024, ""}, clean_case{false, 2, 2, 1024, ""},
                      // Paced to 38400 bit/s both ways: small packets, so it stays short.
                      clean_case{true, 2, 1, 96, "--pace 38400"},
                      clean_case{false, 0, 0, 96, "--pace 38400"}),
    [](const ::testing::TestParamInfo<clean_case>& param) {
        const clean_case& k = param.param;
        return std::string(k.crc ? "Crc" : "Checksum") + "Window" + std::to_string(k.window) +
               "Quote" + std::to_string(k.quote) + (k.extra[0] ? "Paced" : "");
    });

// ---- the turn from sending to receiving ------------------------------------

// After TSUBAME's last packet the host sends its own. When the host's
// acknowledgement of TSUBAME's last packet is lost, the host's next packet,
// numbered after it, is the only sign that it arrived: the wait for that
// acknowledgement must end there and leave the packet to receive_packet.
// Four packets: one more than the buffers a wait that takes them in and
// holds them can keep, so such a wait fails at once instead of hanging.
class TurnExchange : public ::testing::TestWithParam<bool> {};

TEST_P(TurnExchange, HostPacketsAfterTsubamesArrive) {
    bool skip_ack = GetParam();
    for (int window : {0, 2}) {
        exchange_case c{21,
                        5,
                        64,
                        window,
                        true,
                        1,
                        skip_ack ? "--retry 0.3 --timeout 8 --drop-acks 4,1" : "--retry 0.3",
                        4};
        exchange_outcome o = run_exchange(c);
        ASSERT_TRUE(o.opened);
        EXPECT_TRUE(o.completed) << describe(c, o);
        EXPECT_EQ(o.received_after, 4) << describe(c, o);
        EXPECT_EQ(o.corrupt, 0) << describe(c, o);
        EXPECT_TRUE(report_ok(o)) << describe(c, o);
    }
}

std::string turn_name(const ::testing::TestParamInfo<bool>& param) {
    return param.param ? std::string("Lost") : std::string("Sent");
}

INSTANTIATE_TEST_SUITE_P(Acknowledgement, TurnExchange, ::testing::Values(false), turn_name);
INSTANTIATE_TEST_SUITE_P(LostAcknowledgement, TurnExchange, ::testing::Values(true), turn_name);

// ---- a resend that closes the window ------------------------------------------

// Both of TSUBAME's packets arrive but neither acknowledgement does; the host
// asks for a resend with NAK. The resend run takes send_ahead to 0, so after
// sending the first packet again it waits for its acknowledgement; the host,
// holding both, answers the repeat with the digit of the second (everything
// up to it), which covers the first as well and must end the wait.
TEST(ResendExchange, AWindowClosedInTheResendStillTakesTheAcknowledgement) {
    exchange_case c{31, 3, 64, 1, true, 1, "--retry 0.05 --timeout 15 --drop-acks 0,2"};
    c.error_score = 9;  // the resend run makes it 12
    exchange_outcome o = run_exchange(c);
    ASSERT_TRUE(o.opened);
    EXPECT_TRUE(o.completed) << describe(c, o);
    EXPECT_EQ(o.sent, 3) << describe(c, o);
    EXPECT_TRUE(report_ok(o)) << describe(c, o);
}

// ---- whole transfers: TSUBAME's session against the host ---------------------

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::string text;
    FILE* f = fopen(path.string().c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

void write_all(const fs::path& path, const std::string& data) {
    FILE* f = fopen(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Stands in for the user while a session runs, on the user tick: presses the
// cancel key when the host has given up (its report says "fail") and
// TSUBAME, with no failure packet exchanged, still waits for it; when the
// host finished long ago and TSUBAME still has not; or when a run goes on
// far too long. A host that went silent would otherwise cost TSUBAME
// sixteen 16-second waits.
struct session_watch {
    std::string report;
    uint64_t start_ms = 0;
    uint64_t next_look_ms = 0;
    uint64_t host_failed_ms = 0;
    uint64_t host_done_ms = 0;
    uint64_t pressed_ms = 0;
    const char* pressed = nullptr;  // why the cancel key went first, or null
    isr_fn chained = nullptr;
};

session_watch watch;

constexpr uint8_t vector_user_tick = 0x1C;
constexpr uint16_t space_key = 0x3920;
constexpr uint64_t watch_host_failed_ms = 5000;
constexpr uint64_t watch_host_done_ms = 25000;
constexpr uint64_t watch_limit_ms = 100000;
const char watch_gave_up[] = "the host gave up";
const char watch_done[] = "the host had finished";
const char watch_limit[] = "no end";

void watch_tick() {
    if (watch.chained) watch.chained();
    uint64_t now = host_now_ms();
    if (now < watch.next_look_ms) return;
    watch.next_look_ms = now + 200;
    std::string host = read_text(watch.report);
    if (host.compare(0, 5, "fail ") == 0 && watch.host_failed_ms == 0) watch.host_failed_ms = now;
    if (host.compare(0, 3, "ok ") == 0 && watch.host_done_ms == 0) watch.host_done_ms = now;
    const char* why = nullptr;
    if (watch.host_failed_ms != 0 && bplus.fail_state == fail_none &&
        now - watch.host_failed_ms > watch_host_failed_ms)
        why = watch_gave_up;
    else if (watch.host_done_ms != 0 && now - watch.host_done_ms > watch_host_done_ms)
        why = watch_done;
    else if (now - watch.start_ms > watch_limit_ms)
        why = watch_limit;
    if (why == nullptr || now - watch.pressed_ms < 2000) return;
    if (watch.pressed == nullptr) watch.pressed = why;
    watch.pressed_ms = now;
    kbd_buffer_put(space_key);
}

// A directory of its own as the current one (TSUBAME's files land there)
// and one for the host's files.
class TransferExchange : public ::testing::Test {
   protected:
    void SetUp() override {
        static std::random_device entropy;
        root = fs::temp_directory_path() / ("bplus-transfer-" + std::to_string(entropy()));
        fs::create_directories(root / "tsubame");
        fs::create_directories(root / "host");
        previous = fs::current_path();
        fs::current_path(root / "tsubame");
        reset_session();
        // Every byte value, the masked ones among them, in a file of 5000.
        data = file_data(77, 5000);
    }
    void TearDown() override {
        fs::current_path(previous);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    static void reset_session() { program_reset(); }

    static std::string file_data(uint32_t seed, size_t size) {
        std::string bytes;
        uint8_t payload[1024];
        for (uint32_t i = 0; bytes.size() < size; ++i) {
            int n = bplus_payload(seed, i, 1000, payload);
            bytes.append(reinterpret_cast<char*>(payload), static_cast<size_t>(n));
        }
        bytes.resize(size);
        return bytes;
    }

    // Runs one session against the host (host_options may override the
    // retry and time-out given first), behind fault-relay when relay options
    // are given; gives the session's result. `pressed` tells whether the
    // watch had to press the cancel key, `seconds` how long the session took.
    int16_t run_session(const std::string& host_options, const std::string& relay = "") {
        comm_settings_t settings;
        report = (root / "report.txt").string();
        remove(report.c_str());
        pressed = nullptr;
        if (!open_line("--retry 0.5 --timeout 20 " + host_options + " --report " + report,
                       &settings, relay)) {
            ADD_FAILURE() << "the line did not open";
            return -999;
        }
        watch = session_watch{};
        watch.report = report;
        watch.start_ms = host_now_ms();
        watch.chained = get_vector(vector_user_tick);
        set_vector(vector_user_tick, watch_tick);
        int16_t r = bplus_session(nullptr);
        set_vector(vector_user_tick, watch.chained);
        pressed = watch.pressed;
        seconds = static_cast<double>(host_now_ms() - watch.start_ms) / 1000.0;
        // The host's result can wait for our last acknowledgement.
        for (int i = 0; i < 10 && read_text(report).empty(); ++i) get_byte_timed(1);
        com_close();
        // Hung up, the host ends: its report is final, and no later run meets it.
        machine_close_released_lines();
        return r;
    }

    // What the run left of the file, against what it should be.
    enum class kept { same, prefix, nothing, differs };

    static kept compare_file(const std::string& got, bool exists, const std::string& want) {
        if (!exists) return kept::nothing;
        if (got == want) return kept::same;
        if (got.size() < want.size() && want.compare(0, got.size(), got) == 0) return kept::prefix;
        return kept::differs;
    }

    // The file TSUBAME downloaded, under whatever name it got.
    kept downloaded(const std::string& want) {
        kept k = kept::nothing;
        for (const fs::directory_entry& e : fs::directory_iterator(root / "tsubame")) {
            kept one = compare_file(read_all(e.path()), true, want);
            if (k == kept::nothing || one == kept::differs) k = one;
        }
        return k;
    }

    fs::path root;
    fs::path previous;
    std::string data;
    std::string report;
    const char* pressed = nullptr;
    double seconds = 0;
};

TEST_F(TransferExchange, DownloadArrivesWithItsDate) {
    fs::path source = root / "host" / "DATA.BIN";
    write_all(source, data);
    // A date well in the past, on an even second.
    auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    stamp -= std::chrono::duration_cast<fs::file_time_type::duration>(stamp.time_since_epoch() %
                                                                      std::chrono::seconds(2));
    fs::last_write_time(source, stamp);

    EXPECT_EQ(run_session("--mode download " + source.string()), 0);
    std::string host = read_text(report);
    EXPECT_EQ(host.compare(0, 3, "ok "), 0) << host;
    EXPECT_EQ(read_all("DATA.BIN"), data);
    auto got = fs::last_write_time("DATA.BIN");
    EXPECT_LT(std::chrono::abs(got - stamp), std::chrono::seconds(1)) << host;
}

// Hostile names from a real host: what it names lands here, under a name
// without control bytes, and with its date when the TI's name is 32 bytes
// long (its length byte a blank). Nothing appears anywhere else.
TEST_F(TransferExchange, HostileNamesLandHereCleaned) {
    struct name_case {
        const char* what;
        std::string host_name;
        const char* local_name;
    };
    const name_case cases[] = {
        {"control bytes", "\x1b]0;x\x07.T\x01X", "_]0;x_.T_X"},
        {"a 32-byte name", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ABCDEFGH"},
        {"a path upwards", "../../\x1b[2J*.?", "_[2J_._"},
    };
    fs::path source = root / "host" / "SOURCE.BIN";
    write_all(source, data);
    auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    stamp -= std::chrono::duration_cast<fs::file_time_type::duration>(stamp.time_since_epoch() %
                                                                      std::chrono::seconds(2));
    fs::last_write_time(source, stamp);
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_session();
        // The shell that runs the host takes the name between single quotes,
        // control bytes and all.
        EXPECT_EQ(
            run_session("--mode download " + source.string() + " --name '" + c.host_name + "'"), 0);
        std::string host = read_text(report);
        EXPECT_EQ(host.compare(0, 3, "ok "), 0) << host;
        std::vector<std::string> here;
        for (const auto& e : fs::directory_iterator(root / "tsubame"))
            here.push_back(e.path().filename().string());
        EXPECT_EQ(here, std::vector<std::string>{c.local_name});
        EXPECT_EQ(read_all(c.local_name), data);
        EXPECT_LT(std::chrono::abs(fs::last_write_time(c.local_name) - stamp),
                  std::chrono::seconds(1));
        std::vector<std::string> root_entries;
        for (const auto& e : fs::directory_iterator(root))
            root_entries.push_back(e.path().filename().string());
        std::sort(root_entries.begin(), root_entries.end());
        EXPECT_EQ(root_entries, (std::vector<std::string>{"host", "report.txt", "tsubame"}));
        fs::remove(c.local_name);
    }
}

TEST_F(TransferExchange, DownloadWithChecksumAndShortOffer) {
    fs::path source = root / "host" / "PLAIN.TXT";
    write_all(source, data.substr(0, 700));
    EXPECT_EQ(run_session("--mode download " + source.string() +
                          " --check checksum --short-offer 4 --no-ti --window 0"),
              0);
    std::string host = read_text(report);
    EXPECT_EQ(host.compare(0, 3, "ok "), 0) << host;
    EXPECT_EQ(read_all("PLAIN.TXT"), data.substr(0, 700));
}

TEST_F(TransferExchange, UploadComesWithItsInformation) {
    write_all("UP.BIN", data);
    fs::path out = root / "host" / "got.bin";
    EXPECT_EQ(run_session("--mode upload UP.BIN --out " + out.string()), 0);
    std::string host = read_text(report);
    ASSERT_EQ(host.compare(0, 3, "ok "), 0) << host;
    EXPECT_EQ(read_all(out), data);
    std::map<std::string, long> f = figures_of(host);
    EXPECT_EQ(f["ti_size"], 5000) << host;
    EXPECT_EQ(f["ti_zone"], -540) << host;
    EXPECT_EQ(f["data_packets"], 5) << host;  // 1024 bytes a packet
}

TEST_F(TransferExchange, UploadResumesWhenTheChecksAgree) {
    write_all("UP.BIN", data);
    fs::path out = root / "host" / "got.bin";
    write_all(out, data.substr(0, 3000));
    EXPECT_EQ(run_session("--mode upload UP.BIN --resume 3000 --out " + out.string()), 0);
    std::string host = read_text(report);
    ASSERT_EQ(host.compare(0, 3, "ok "), 0) << host;
    EXPECT_EQ(read_all(out), data);
    EXPECT_EQ(figures_of(host)["data_packets"], 2) << host;
}

TEST_F(TransferExchange, UploadResumeWithAnotherCheckIsRefused) {
    write_all("UP.BIN", data);
    fs::path out = root / "host" / "got.bin";
    write_all(out, data.substr(0, 3000));
    EXPECT_LT(run_session("--mode upload UP.BIN --resume 3000 --resume-check 12345 --out " +
                          out.string()),
              0);
    std::string host = read_text(report);
    EXPECT_EQ(host.compare(0, 20, "fail resume refused;"), 0) << host;
}

// ---- lost acknowledgements at the ends of a transfer ---------------------------

// The host takes "TC" but its acknowledgement never comes, nor is it said
// again. TSUBAME's wait for it must end on its own: after its 16 seconds of
// silence it asks with ENQ ENQ, the host (still on the line) answers, "TC"
// goes again and is acknowledged. Peer packets: the "+" reply 0, TI 1, the
// five data packets 2-6, "TC" 7.
TEST_F(TransferExchange, UploadEndsWhenTheAcknowledgementOfTcIsLost) {
    write_all("UP.BIN", data);
    fs::path out = root / "host" / "got.bin";
    EXPECT_EQ(run_session("--mode upload UP.BIN --out " + out.string() +
                          " --drop-acks 7,1 --linger 25 --timeout 30"),
              0);
    EXPECT_EQ(pressed, nullptr);
    std::string host = read_text(report);
    ASSERT_EQ(host.compare(0, 3, "ok "), 0) << host;
    EXPECT_EQ(read_all(out), data);
    std::map<std::string, long> f = figures_of(host);
    EXPECT_EQ(f["data_packets"], 5) << host;
    EXPECT_GE(f["enq_answers"], 1) << host;
    EXPECT_GE(seconds, 14.0);
    EXPECT_LT(seconds, 25.0);
}

// The host's acknowledgement of TSUBAME's "+" reply is lost and its next
// packet, "TD" or "TU", comes at once: numbered after the reply, it stands
// for the acknowledgement, and the transfer goes on from it without delay.
TEST_F(TransferExchange, HostsRequestStandsForTheLostAcknowledgementOfTheReply) {
    fs::path source = root / "host" / "DATA.BIN";
    write_all(source, data);
    EXPECT_EQ(run_session("--mode download " + source.string() + " --drop-acks 0,1"), 0);
    std::string host = read_text(report);
    EXPECT_EQ(host.compare(0, 3, "ok "), 0) << host;
    EXPECT_EQ(read_all("DATA.BIN"), data);
    EXPECT_LT(seconds, 5.0);

    reset_session();
    write_all("UP.BIN", data);
    fs::path out = root / "host" / "got.bin";
    EXPECT_EQ(run_session("--mode upload UP.BIN --out " + out.string() + " --drop-acks 0,1"), 0);
    host = read_text(report);
    EXPECT_EQ(host.compare(0, 3, "ok "), 0) << host;
    EXPECT_EQ(read_all(out), data);
    EXPECT_LT(seconds, 5.0);
}

// ---- hostile hosts ---------------------------------------------------------------

// A host that hangs up, stops reading or fails while idle: each session ends
// by itself (the watch never presses the cancel key), a dead line at once or
// after the link's 16 seconds, and a failure packet while idle ends nothing.
struct hostile_case {
    const char* name;
    bool upload;
    const char* host;  // the host's further options
    int16_t result;    // the session's
    double min_s, max_s;
};

TEST_F(TransferExchange, HostileHostsEndEverySession) {
    const hostile_case cases[] = {
        {"a failure packet while idle, then TD", false, "--failure-first", 0, 0, 5},
        {"hangs up in a download", false, "--hang-up-after 2", -1, 0, 4},
        {"hangs up in an upload", true, "--hang-up-after 2", code_line_lost, 0, 4},
        // Last: this host writes its report only once the line is closed.
        {"stops reading in an upload", true, "--stop-reading-after 1", code_line_stuck, 15, 30},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_session();
        for (const fs::directory_entry& e : fs::directory_iterator(root / "tsubame"))
            fs::remove(e.path());
        std::string big = file_data(5, 200000);
        fs::path host_file = root / "host" / (c.upload ? "got.bin" : "DATA.BIN");
        std::string options;
        if (c.upload) {
            write_all("UP.BIN", big);
            options = "--mode upload UP.BIN --out " + host_file.string();
        } else {
            write_all(host_file, big);
            options = "--mode download " + host_file.string();
        }
        int16_t r = run_session(options + " " + c.host);
        std::string host = read_text(report);
        EXPECT_EQ(r, c.result) << host;
        EXPECT_EQ(pressed, nullptr) << host;
        EXPECT_GE(seconds, c.min_s) << host;
        EXPECT_LE(seconds, c.max_s) << host;
        if (c.result == 0) {
            EXPECT_EQ(host.compare(0, 3, "ok "), 0) << host;
            EXPECT_EQ(read_all("DATA.BIN"), big);
        } else if (!c.upload) {
            EXPECT_EQ(host.compare(0, 8, "fail hun"), 0) << host;
            // What came before the hang-up is kept (no one answers the
            // question here): a part of the file, no more.
            std::string part = read_all("DATA.BIN");
            EXPECT_GT(part.size(), 0u);
            EXPECT_LT(part.size(), big.size());
            EXPECT_EQ(big.compare(0, part.size(), part), 0);
        }
    }
}

// ---- with faults -------------------------------------------------------------

struct fault_totals {
    int runs = 0;
    int completed = 0;
    int failures = 0;
    long faults = 0;
    long resent = 0;
    long naks_to_host = 0;
    long naks_from_host = 0;
    int corrupt = 0;       // damaged payloads that TSUBAME accepted
    int host_corrupt = 0;  // damaged payloads that the host accepted
    int out_of_order = 0;
    std::map<int, int> codes;
};

// Runs `seeds` seeds, windows and quote sets taking turns, with every fault
// kind in both directions.
fault_totals run_faulty(bool crc, int seeds, int count, const char* rate, bool strict) {
    fault_totals t;
    const char* only = getenv("BPLUS_EXCHANGE_SEED");
    for (int s = 0; s < seeds; ++s) {
        if (only && atoi(only) != s) continue;
        exchange_case c{static_cast<uint32_t>(100 + s),
                        count,
                        256,
                        s % 3,
                        crc,
                        s % 4,
                        std::string("--retry 0.1 --timeout 20 --fault-seed ") +
                            std::to_string(s + 1) + " --fault-rate " + rate +
                            " --frame-fault-rate 0.01 --delay-ms 60"
                            " --tx-faults all --rx-faults all"};
        exchange_outcome o = run_exchange(c);
        if (!o.opened) {
            ADD_FAILURE() << "the line did not open";
            return t;
        }
        ++t.runs;
        t.faults += o.figures["faults"];
        t.resent += o.figures["resent"];
        t.naks_to_host += o.figures["naks"];
        t.naks_from_host += o.figures["naks_sent"];
        t.corrupt += o.corrupt;
        t.out_of_order += o.out_of_order;
        if (o.report.find("fail corrupt packet") == 0) ++t.host_corrupt;
        if (o.completed) {
            ++t.completed;
            if (strict) {
                EXPECT_EQ(o.received, c.count) << describe(c, o);
                EXPECT_TRUE(report_ok(o)) << describe(c, o);
            }
        } else {
            ++t.failures;
            ++t.codes[o.code];
            // A run may fail, but only as the packet layer says it fails. (The
            // host may have everything by then: TSUBAME's last wait can fail.)
            if (strict) {
                EXPECT_TRUE(o.code == code_too_many_naks || o.code == code_stop) << describe(c, o);
            }
        }
        if (strict) {
            EXPECT_EQ(o.corrupt, 0) << describe(c, o);
            EXPECT_EQ(o.out_of_order, 0) << describe(c, o);
            EXPECT_NE(o.report.find("fail corrupt packet"), 0u) << describe(c, o);
        }
    }
    return t;
}

void print_totals(const char* title, const fault_totals& t) {
    printf("%s: %d seeds, %d completed, %d failed", title, t.runs, t.completed, t.failures);
    for (const auto& [code, n] : t.codes) printf(" (code %d: %d)", code, n);
    printf(
        "; faults injected %ld, packets resent by the host %ld, NAKs to the host %ld, "
        "NAKs from the host %ld; silent corruptions: TSUBAME %d, host %d; out of order %d\n",
        t.faults, t.resent, t.naks_to_host, t.naks_from_host, t.corrupt, t.host_corrupt,
        t.out_of_order);
    fflush(stdout);
}

TEST(FaultyExchange, CrcNeverAcceptsADamagedPacket) {
    fault_totals t = run_faulty(true, 40, 200, "0.0002", true);
    print_totals("CRC-16 with faults", t);
    EXPECT_EQ(t.runs, 40);
    EXPECT_GT(t.faults, 0);
    EXPECT_EQ(t.corrupt + t.host_corrupt + t.out_of_order, 0);
    // Most runs get through: the faults are meant to be survivable.
    EXPECT_GE(t.completed, t.runs * 3 / 4);
}

// An 8-bit checksum lets some damage through; the figures are for reading.
TEST(FaultyExchange, ChecksumFigures) {
    fault_totals t = run_faulty(false, 10, 200, "0.0002", false);
    print_totals("checksum with faults", t);
    EXPECT_EQ(t.runs, 10);
}

// ---- whole transfers with faults ----------------------------------------------

// Seeded runs of whole sessions with every fault kind in both directions:
// each must end with the file identical, or with a clean failure (TSUBAME's
// result negative, the host's report "fail", what stands of the file a
// prefix of it); never with a different file.

struct transfer_fault_set {
    bool upload;
    bool crc;
    int first;  // seeds first..first+count-1
    int count;
};

void PrintTo(const transfer_fault_set& s, std::ostream* out) {
    *out << (s.crc ? "crc " : "checksum ") << (s.upload ? "uploads" : "downloads") << " from seed "
         << s.first;
}

struct transfer_tally {
    int runs = 0;
    int completed = 0;
    int host_unsure = 0;  // of them, the host missed TSUBAME's last acknowledgement
    int failed = 0;
    std::map<std::string, int> reasons;  // failures by what ended TSUBAME's side, and the host's
    int resumed = 0;
    long faults = 0;
    long host_resent = 0;
    long tsubame_resent = 0;  // TSUBAME's packets that reached the host again
    long naks_to_host = 0;
    long naks_from_host = 0;
    int silent = 0;  // files that differ without a failure, or that are no prefix
    int hung = 0;    // runs the watch had to end though the host did not give up
    double seconds = 0;
    double longest = 0;
};

// The host's failure reason with its numbers left out, so that reasons add up.
std::string reason_of(const std::string& report) {
    if (report.compare(0, 5, "fail ") != 0) return report.empty() ? "no report" : "ok";
    std::string reason = report.substr(5, report.find(';') - 5);
    std::string plain;
    for (char ch : reason)
        if (ch < '0' || ch > '9') plain += ch;
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    return plain;
}

// What ended TSUBAME's side of a failed session, as the packet layer's
// state shows it afterwards.
std::string tsubame_cause(int16_t r, const char* pressed) {
    if (pressed) return std::string("cancelled (") + pressed + ")";
    if (bplus.fail_state == fail_received) return "the host's failure packet";
    if (bplus.nak_count > 16) return "TSUBAME's NAK limit";
    if (bplus.enq_count > enq_limit) return "TSUBAME's ENQ limit";
    return "code " + std::to_string(r);
}

class FaultyTransfer : public TransferExchange,
                       public ::testing::WithParamInterface<transfer_fault_set> {
   protected:
    void run_seed(const transfer_fault_set& set, int seed, transfer_tally* t) {
        const char* rate = getenv("BPLUS_FAULT_RATE") ? getenv("BPLUS_FAULT_RATE") : "0.0002";
        const char* frame_rate =
            getenv("BPLUS_FRAME_FAULT_RATE") ? getenv("BPLUS_FRAME_FAULT_RATE") : "0.01";
        // The host's window; TSUBAME offers the widest, so the host's bounds both.
        static constexpr int windows[] = {0, 1, 2, 7};
        int window = windows[(seed + seed / 4) % 4];
        size_t size = 2000 + static_cast<size_t>(seed * 7907 + (set.upload ? 3001 : 0)) % 49000;
        std::string want = file_data(static_cast<uint32_t>(1000 + seed), size);
        long resume =
            set.upload && seed % 3 == 1 ? static_cast<long>(size) * (1 + seed % 5) / 7 : -1;
        if (resume == 0) resume = 1;
        for (const fs::directory_entry& e : fs::directory_iterator(root / "tsubame"))
            fs::remove(e.path());
        fs::path host_file = root / "host" / (set.upload ? "got.bin" : "DATA.BIN");
        std::string options;
        if (set.upload) {
            write_all("UP.BIN", want);
            if (resume > 0) write_all(host_file, want.substr(0, static_cast<size_t>(resume)));
            options = "--mode upload UP.BIN --out " + host_file.string();
            if (resume > 0) options += " --resume " + std::to_string(resume);
        } else {
            write_all(host_file, want);
            options = "--mode download " + host_file.string();
        }
        options += std::string(" --window ") + std::to_string(window) + " --check " +
                   (set.crc ? "crc" : "checksum") + " --quote-set " + std::to_string(seed % 4) +
                   " --fault-seed " + std::to_string(seed + 1) + " --fault-rate " + rate +
                   " --frame-fault-rate " + frame_rate +
                   " --delay-ms 60 --tx-faults all --rx-faults all --retry 0.1";
        reset_session();
        int16_t r = run_session(options);
        std::string host = read_text(report);
        std::map<std::string, long> f = figures_of(host);
        kept k = set.upload ? compare_file(read_all(host_file), fs::exists(host_file), want)
                            : downloaded(want);
        std::string what = "seed " + std::to_string(seed) + (set.upload ? " upload" : " download") +
                           " of " + std::to_string(size) + " bytes" +
                           (resume > 0 ? " resumed at " + std::to_string(resume) : "") +
                           ", window " + std::to_string(window) + ": result " + std::to_string(r) +
                           (pressed ? std::string(", cancelled: ") + pressed : "") + ", " +
                           std::to_string(seconds) + " s; host: " + host;

        ++t->runs;
        if (resume > 0) ++t->resumed;
        t->faults += f["faults"];
        t->host_resent += f["resent"];
        t->tsubame_resent += f["repeats"];
        t->naks_to_host += f["naks"];
        t->naks_from_host += f["naks_sent"];
        t->seconds += seconds;
        if (seconds > t->longest) t->longest = seconds;
        bool host_ok = host.compare(0, 3, "ok ") == 0;
        if (pressed != nullptr && pressed != watch_gave_up) ++t->hung;
        if (r == 0) {
            if (k != kept::same) ++t->silent;
            ++t->completed;
            if (!host_ok && k == kept::same) ++t->host_unsure;
        } else {
            if (k == kept::differs) ++t->silent;
            ++t->failed;
            ++t->reasons[tsubame_cause(r, pressed) + ", the host: " + reason_of(host)];
        }
        if (getenv("BPLUS_EXCHANGE_VERBOSE")) printf("%s\n", what.c_str());
        if (!set.crc) return;
        // The CRC lets no damage through: the file is whole after a success,
        // a prefix of itself after a failure.
        if (r == 0) {
            EXPECT_EQ(k, kept::same) << what;
            // Only the last acknowledgement of a download can leave the host unsure.
            if (!host_ok) {
                EXPECT_TRUE(!set.upload && reason_of(host).find("TC") != std::string::npos) << what;
            }
        } else {
            EXPECT_NE(k, kept::differs) << what;
            EXPECT_FALSE(host_ok) << what;
        }
        EXPECT_TRUE(pressed == nullptr || pressed == watch_gave_up) << what;
    }
};

void print_tally(const char* title, const transfer_tally& t) {
    printf(
        "%s: %d seeds (%d resumed), %d completed (the host unsure of the last "
        "acknowledgement in %d), %d failed",
        title, t.runs, t.resumed, t.completed, t.host_unsure, t.failed);
    for (const auto& [reason, n] : t.reasons) printf(" (%s: %d)", reason.c_str(), n);
    printf(
        "; faults injected %ld, packets resent by the host %ld, by TSUBAME %ld, NAKs to "
        "the host %ld, from the host %ld; silent corruptions %d; hung %d; %.1f s, the "
        "longest %.1f s\n",
        t.faults, t.host_resent, t.tsubame_resent, t.naks_to_host, t.naks_from_host, t.silent,
        t.hung, t.seconds, t.longest);
    fflush(stdout);
}

TEST_P(FaultyTransfer, EndsWithTheFileOrACleanFailure) {
    const transfer_fault_set& set = GetParam();
    transfer_tally t;
    const char* only = getenv("BPLUS_EXCHANGE_SEED");
    int count = getenv("BPLUS_TRANSFER_SEEDS") ? atoi(getenv("BPLUS_TRANSFER_SEEDS")) : set.count;
    for (int s = set.first; s < set.first + count; ++s) {
        if (only && atoi(only) != s) continue;
        run_seed(set, s, &t);
    }
    std::string title = std::string(set.crc ? "CRC-16 " : "checksum ") +
                        (set.upload ? "uploads" : "downloads") + " with faults, seeds " +
                        std::to_string(set.first) + "-" + std::to_string(set.first + count - 1);
    print_tally(title.c_str(), t);
    EXPECT_GT(t.faults, 0);
    if (set.crc) {
        EXPECT_EQ(t.silent, 0);
        EXPECT_EQ(t.hung, 0);
        // The faults are meant to be survivable: most runs get through.
        EXPECT_GE(t.completed, t.runs * 3 / 4);
    }
}

std::string fault_set_name(const ::testing::TestParamInfo<transfer_fault_set>& param) {
    const transfer_fault_set& s = param.param;
    return std::string(s.crc ? "Crc" : "Checksum") + (s.upload ? "Uploads" : "Downloads") +
           "Seeds" + std::to_string(s.first) + "To" + std::to_string(s.first + s.count - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, FaultyTransfer,
    ::testing::Values(
        transfer_fault_set{false, true, 0, 10}, transfer_fault_set{false, true, 10, 10},
        transfer_fault_set{false, true, 20, 10}, transfer_fault_set{true, true, 0, 10},
        transfer_fault_set{true, true, 10, 10}, transfer_fault_set{true, true, 20, 10},
        // The 8-bit checksum lets some damage through: figures only.
        transfer_fault_set{false, false, 0, 10}, transfer_fault_set{true, false, 0, 10}),
    fault_set_name);

// ---- whole transfers through a noisy line -------------------------------------

// The host behind fault-relay: flips, drops, inserts, bursts and stalls fall
// on the line itself, in both directions, from the relay's seed. Whatever
// the noise does, a session that says it completed has the file byte for
// byte, and one that did not says so on both sides and leaves at most a
// prefix of the file; the host, told complete, has the file too. The noise
// is meant to be survivable at every window: most sessions complete, and a
// wide window completes about as often as a narrow one.
struct relay_case {
    bool upload;
    int window;  // the host's offer: TSUBAME agrees to no more than it offers itself
    uint32_t seed;
};

constexpr char line_noise[] =
    "--flip 0.00008 --drop 0.00001 --insert 0.00001 --burst 0.00001,12 --stall 0.00002,400";

TEST_F(TransferExchange, NoisyLineEndsWithTheFileOrAFailureBothSidesTell) {
    const relay_case cases[] = {{false, 1, 1}, {false, 1, 2}, {false, 7, 3}, {false, 7, 4},
                                {true, 1, 5},  {true, 1, 6},  {true, 7, 7},  {true, 7, 8}};
    int completed = 0;
    int completed_by[2][2] = {};  // [upload][wide window]
    for (const relay_case& c : cases) {
        std::string what = std::string(c.upload ? "upload" : "download") + ", window " +
                           std::to_string(c.window) + ", seed " + std::to_string(c.seed);
        SCOPED_TRACE(what);
        reset_session();
        for (const fs::directory_entry& e : fs::directory_iterator(root / "tsubame"))
            fs::remove(e.path());
        size_t size = 24000 + c.seed * 4099 % 20000;
        std::string want = file_data(2000 + c.seed, size);
        fs::path host_file = root / "host" / (c.upload ? "got.bin" : "DATA.BIN");
        fs::remove(host_file);
        std::string options;
        if (c.upload) {
            write_all("UP.BIN", want);
            options = "--mode upload UP.BIN --out " + host_file.string();
        } else {
            write_all(host_file, want);
            options = "--mode download " + host_file.string();
        }
        options += " --window " + std::to_string(c.window) + " --quote-set " +
                   std::to_string(c.seed % 4) + " --retry 0.3";
        std::string relay_report = (root / "relay.txt").string();
        int16_t r = run_session(options, "--seed " + std::to_string(c.seed) + " " + line_noise +
                                             " --report " + relay_report);
        std::string host = read_text(report);
        std::string relay = read_text(relay_report);
        bool host_ok = host.compare(0, 3, "ok ") == 0;
        kept k = c.upload ? compare_file(read_all(host_file), fs::exists(host_file), want)
                          : downloaded(want);
        std::string outcome = "result " + std::to_string(r) +
                              (pressed ? std::string(", cancelled: ") + pressed : "") + ", " +
                              std::to_string(seconds) + " s; host: " + host + "; relay: " + relay;
        if (getenv("BPLUS_EXCHANGE_VERBOSE")) printf("%s: %s\n", what.c_str(), outcome.c_str());
        EXPECT_GT(figures_of(relay)["faults"], 0) << outcome;
        if (r == 0) {
            ++completed;
            ++completed_by[c.upload][c.window > 1];
            EXPECT_EQ(k, kept::same) << outcome;
            // Only the last acknowledgement of a download can leave the host unsure.
            if (!host_ok) {
                EXPECT_TRUE(!c.upload && reason_of(host).find("TC") != std::string::npos)
                    << outcome;
            }
        } else {
            EXPECT_NE(k, kept::differs) << outcome;
            EXPECT_FALSE(host_ok) << outcome;
        }
        if (host_ok) {
            EXPECT_EQ(k, kept::same) << outcome;
        }
        EXPECT_TRUE(pressed == nullptr || pressed == watch_gave_up) << outcome;
    }
    EXPECT_GE(completed, 6);
    for (int upload : {0, 1}) {
        SCOPED_TRACE(upload ? "uploads" : "downloads");
        EXPECT_GE(completed_by[upload][1], completed_by[upload][0] - 1);
    }
}

}  // namespace
