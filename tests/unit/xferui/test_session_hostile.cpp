// Hostile hosts and dead lines over the fake machine: a session or a
// transfer whose host hangs up, stops reading, never starts or sends only
// junk ends by itself, and as soon as it can tell; a download cut short
// asks, as every failed download does, whether to delete what came.
#include <string>
#include <vector>

#include "bplus/state.h"
#include "transfer_fixture.h"

namespace {

using namespace xfer;

constexpr const char* delete_question = "受信途中のファイルを削除しますか";

// The peer stops reading: the line takes bytes until its buffer is full.
void fill_line() {
    fake_line_tx_blocked(0, true);
    while (com_putc('.') == 0) {
    }
}

class HostileTest : public TransferTest {
   protected:
    // A tick of the test's own after the host's: the hostile part.
    inline static isr_fn host_part = nullptr;
    inline static void (*on_tick)() = nullptr;
    inline static uint64_t started_ms = 0;

    static void hostile_tick() {
        if (host_part) host_part();
        if (on_tick) on_tick();
    }
    static uint64_t since_start() { return fake_now_ms() - started_ms; }

    void SetUp() override {
        TransferTest::SetUp();
        host_part = get_vector(vector_user_tick);
        set_vector(vector_user_tick, hostile_tick);
        on_tick = nullptr;
        started_ms = fake_now_ms();
    }

    static bool asked(const char* words) {
        for (const std::string& q : questions)
            if (q.find(words) != std::string::npos) return true;
        return false;
    }
};

// ---- sessions ---------------------------------------------------------------

struct session_case {
    const char* name;
    void (*before)();  // the line as the session starts, or null
    void (*tick)();    // the host on each tick, or null
    int16_t result;
    uint64_t min_ms, max_ms;  // when the session ends
    bool cancelled_sent;      // "ATransfer cancelled" reached the line
};

TEST_F(HostileTest, SessionsEndByThemselves) {
    const session_case cases[] = {
        // The user typed until the line was full, then started a transfer.
        {"a line full before the session", fill_line, nullptr, session_cancelled, 15000, 17500,
         false},
        {"the cancel key while the full line holds the ready answer",
         [] {
             fill_line();
             fake_key(space_key);
         },
         nullptr, session_cancelled, 0, 1300, false},
        {"a host that hangs up while idle", nullptr,
         [] {
             if (since_start() >= 2000) fake_line_hang_up(0);
         },
         session_cancelled, 2000, 2300, false},
        {"a host that never starts", nullptr, nullptr, code_timeout, 256000, 272500, true},
        {"a host that sends only what starts nothing", nullptr, [] { fake_line_push(0, "x\x10z"); },
         code_timeout, 256000, 272500, true},
    };
    for (const session_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.before) c.before();
        on_tick = c.tick;
        started_ms = fake_now_ms();
        EXPECT_EQ(bplus_session(nullptr), c.result);
        EXPECT_GE(since_start(), c.min_ms);
        EXPECT_LE(since_start(), c.max_ms);
        std::vector<std::string> ours = our_packets();
        bool cancelled = !ours.empty() && ours.back() == "FATransfer cancelled";
        EXPECT_EQ(cancelled, c.cancelled_sent);
    }
}

// After a failure the clean-up drains the line until it is quiet; a host
// that never goes quiet holds it 16 seconds at most.
TEST_F(HostileTest, CleanupDrainEndsThoughTheHostNeverGoesQuiet) {
    bplus.fail_state = fail_received;
    on_tick = [] { fake_line_push(0, "junk"); };
    started_ms = fake_now_ms();
    session_cleanup(-1);
    on_tick = nullptr;
    EXPECT_GE(since_start(), 16000u);
    EXPECT_LE(since_start(), 18500u);
    settle();
    EXPECT_NE(wire.find('\x11'), std::string::npos);  // XON
}

// ---- transfers ----------------------------------------------------------------

// The host hangs up after TSUBAME acknowledged its first data packet: the
// download ends at once, and the user is asked about what came.
TEST_F(HostileTest, DownloadWhoseHostHangsUpEndsAtOnceAndAsks) {
    for (const char* answer : {"n", "y"}) {
        SCOPED_TRACE(answer);
        TearDown();
        SetUp();
        link_session_start();
        script = {"TDBDATA.BIN", "Nfirst", "Nsecond", "TC"};
        answers = {answer};
        static uint64_t hung_up_ms;
        hung_up_ms = 0;
        on_our_ack = [](char digit) {
            if (digit != '2' || hung_up_ms != 0) return;
            fake_line_hang_up(0);
            hung_up_ms = fake_now_ms();
        };
        packet_buffer* p = first_packet();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(download(p), -1);
        ASSERT_NE(hung_up_ms, 0u);
        // At once: not one 16-second wait; the question is the user's time.
        EXPECT_LT(fake_now_ms() - hung_up_ms, 1000u);
        EXPECT_TRUE(asked(delete_question));
        EXPECT_EQ(std::filesystem::exists("DATA.BIN"), std::string(answer) == "n");
        if (std::string(answer) == "n") {
            std::ifstream in("DATA.BIN", std::ios::binary);
            std::string kept((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            EXPECT_EQ(kept, "first");
        }
    }
}

struct upload_case {
    const char* name;
    void (*at_first_data)();  // what happens once the first data packet is on the wire
    bool full_before;         // the line is full before the upload
    int16_t result;
    uint64_t max_ms;  // from the first data packet, or the start
};

TEST_F(HostileTest, UploadToADeadLineEnds) {
    const upload_case cases[] = {
        // columns: name, at_first_data, full_before, result, max_ms
        {"the host hangs up", [] { fake_line_hang_up(0); }, false, code_line_lost, 1000},
        {"the line takes nothing from the start", nullptr, true, code_line_stuck, 17500},
    };
    for (const upload_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        link_session_start();
        {
            std::ofstream out("DATA.TXT", std::ios::binary);
            out << pattern(5000);
        }
        script = {"TUADATA.TXT"};
        packet_buffer* p = first_packet();
        ASSERT_NE(p, nullptr);
        static void (*at_first)();
        static uint64_t first_ms;
        at_first = c.at_first_data;
        first_ms = 0;
        on_our_packet = [](const std::string& data) {
            if (data[0] != 'N' || first_ms != 0) return;
            first_ms = fake_now_ms();
            if (at_first) at_first();
        };
        if (c.full_before) fill_line();
        uint64_t start = fake_now_ms();
        EXPECT_EQ(upload(p, nullptr), c.result);
        uint64_t from = c.full_before ? start : first_ms;
        EXPECT_NE(from, 0u);
        EXPECT_LE(fake_now_ms() - from, c.max_ms);
    }
}

}  // namespace
