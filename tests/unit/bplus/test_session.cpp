// The B Plus session over the fake machine: the answers to the host's
// openings, the parameter exchange, refused packets and the clean-up.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bplus/quote.h"
#include "bplus/state.h"
#include "session_host.h"

using namespace shost;

namespace {

const std::string ready = bytes_of({0x10, '+', '+', 0x10, '0'});
const std::string ident = std::string("#XXX,CA,SS7o,PB,+") + '\0' + "1128\r";
// What a session cancelled from the keyboard ends with, no packet sent before.
const std::string cancelled = frame('1', "FATransfer cancelled") + xon;

const std::string ti_data = std::string("TIB") + '\0' +
                            "2048 4294966756 19941231 45296 19941231 45296 " + '\x07' + "FOO.BIN";

class BplusSessionTest : public HostTest {
   protected:
    int16_t run(std::vector<step> steps) {
        script = std::move(steps);
        return bplus_session(&default_session_options);
    }
};

struct idle_case {
    const char* name;
    std::string host;
    bool cancel;  // the user presses the cancel key afterwards
    std::string answer;
};

const idle_case idle_cases[] = {
    {"ENQ", "\x05", true, ready},
    {"ENQ twice", "\x05\x05", true, ready + ready},
    {"identification request", "\x1bI", true, ident},
    {"ESC and another letter", "\x1bJ", true, ""},
    {"DLE and not B",
     "\x10"
     "A",
     true, ""},
    {"other bytes", "hello\r\n\x03", true, ""},
    {"DLE and then silence", "\x10", false, ""},
};

TEST_F(BplusSessionTest, AnswersWhileIdle) {
    for (const idle_case& c : idle_cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<step> steps = {send(c.host, ready)};
        if (c.cancel) steps.push_back(press(space_key));
        EXPECT_EQ(run(steps), session_cancelled);
        EXPECT_EQ(shown(sent()), shown(ready + c.answer + cancelled));
    }
}

struct merge_case {
    const char* name;
    std::string offer;  // the host's parameter bytes
    std::string reply;  // ours, as sent back
    uint16_t crc;
    int16_t send_ahead;
    int16_t block_size;
    std::vector<int> quote_set;
    int16_t download_resume, upload_resume, file_info;  // earlier: 1, 1, 0
};

const std::vector<int> set_0 = {0x94, 0, 0xD4, 0, 0, 0, 0, 0};
const std::vector<int> set_1 = {0x14, 0, 0xD4, 0, 0, 0, 0, 0};

const merge_case merge_cases[] = {
    // columns: name, offer, reply, crc, send_ahead, block_size, quote_set, download_resume,
    //   upload_resume, file_info
    {"long offer", bytes_of({2, 2, 10, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}),
     bytes_of({2, 2, 8, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1}), 1, 2, 8, set_1, 0, 0, 1},
    // Our windows go no further than acknowledgement digits stay unambiguous.
    {"host offers wide windows", bytes_of({9, 200, 8, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
     bytes_of({4, 4, 8, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1}), 1, 4, 8, set_1, 0, 0, 1},
    {"short offer", bytes_of({1, 1, 0, 1}),
     bytes_of({1, 1, 4, 1, 0, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0}), 1, 1, 4, set_0, 1, 1, 0},
    {"quote set with 91h",
     bytes_of({1, 1, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 1}),
     bytes_of({1, 1, 8, 0, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0x40, 0, 0, 0, 1}),
     0,
     1,
     8,
     {0x14, 0, 0xD4, 0, 0, 0, 0x40, 0},
     0,
     0,
     1},
    // We send ahead only as far as the host receives.
    {"host receives one at a time", bytes_of({2, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
     bytes_of({0, 2, 8, 0, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1}), 0, 0, 8, set_1, 0, 0, 1},
    {"host sends one at a time", bytes_of({0, 3, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
     bytes_of({3, 0, 8, 0, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1}), 0, 3, 8, set_1, 0, 0, 1},
};

TEST_F(BplusSessionTest, MergesTheParameters) {
    for (const merge_case& c : merge_cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        bplus.agreed_download_resume = 1;
        bplus.agreed_upload_resume = 1;
        bplus.agreed_file_info = 0;
        // Our reply goes checksummed and with every control value masked.
        std::string reply = frame('2', "+" + c.reply, false, true);
        EXPECT_EQ(run({send("\x05", ready), send(frame('1', "+" + c.offer), ready),
                       send(ack('2'), reply), press(space_key)}),
                  session_cancelled);
        std::string head = ready + ready + ack('1') + reply;
        EXPECT_EQ(shown(sent().substr(0, head.size())), shown(head));
        EXPECT_EQ(crc_mode, c.crc);
        EXPECT_EQ(bplus.send_ahead, c.send_ahead);
        EXPECT_EQ(bplus.agreed_block_size, c.block_size);
        uint8_t bitmap[8], want[256];
        for (int i = 0; i < 8; ++i) bitmap[i] = static_cast<uint8_t>(c.quote_set[i]);
        quote_table_from_bitmap(bitmap, want);
        EXPECT_EQ(std::memcmp(bplus.quote_table, want, sizeof want), 0);
        EXPECT_EQ(bplus.agreed_download_resume, c.download_resume);
        EXPECT_EQ(bplus.agreed_upload_resume, c.upload_resume);
        EXPECT_EQ(bplus.agreed_file_info, c.file_info);
    }
}

// Until the host has the reply it has not switched: a resend after its ENQ
// pair must be the very packet it missed, with the checksum; what the host
// sends after acknowledging it comes with the agreed CRC.
TEST_F(BplusSessionTest, ReplyIsResentWithTheChecksumAndTheCrcTakesOver) {
    std::string offer = bytes_of({2, 2, 10, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1});
    std::string reply =
        frame('2', "+" + bytes_of({2, 2, 8, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1}), false,
              true);
    EXPECT_EQ(run({send(frame('1', "+" + offer), ready), send(ack('1') + ack('1'), "\x05\x05"),
                   send(ack('2') + frame('3', ti_data, true), reply)}),
              0);
    EXPECT_EQ(shown(sent()), shown(ready + ack('1') + reply + "\x05\x05" + reply + ack('3')));
    EXPECT_EQ(crc_mode, 1);
    EXPECT_EQ(bplus.file_info.valid, 1);
}

// The host's acknowledgement of our reply is lost, and its next packet
// comes instead, with the agreed CRC: that packet tells the reply arrived,
// and the session takes it up at once.
TEST_F(BplusSessionTest, HostsNextPacketStandsForALostAcknowledgementOfTheReply) {
    std::string offer = bytes_of({2, 2, 10, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1});
    std::string reply =
        frame('2', "+" + bytes_of({2, 2, 8, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1}), false,
              true);
    EXPECT_EQ(run({send(frame('1', "+" + offer), ready), send(frame('3', ti_data, true), reply)}),
              0);
    EXPECT_EQ(shown(sent()), shown(ready + ack('1') + reply + ack('3')));
    EXPECT_EQ(crc_mode, 1);
    EXPECT_EQ(bplus.file_info.valid, 1);
}

// A session that ended on the NAK limit leaves no debt to the next one:
// its first damaged packet is asked for again, not the end of it.
TEST_F(BplusSessionTest, NaksOfAnEarlierSessionAreNotCountedAgainstTheNext) {
    bplus.nak_count = 17;
    std::string offer = bytes_of({2, 2, 10, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1});
    std::string damaged = frame('1', "+" + offer);
    damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
    std::string reply =
        frame('2', "+" + bytes_of({2, 2, 8, 1, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1}), false,
              true);
    EXPECT_EQ(run({send(damaged, ready), send(frame('1', "+" + offer), "\x15"),
                   send(ack('2') + frame('3', ti_data, true), reply)}),
              0);
    EXPECT_EQ(bplus.file_info.valid, 1);
}

TEST_F(BplusSessionTest, EnqResetsTheLink) {
    std::string short_offer = bytes_of({1, 1, 8, 1});
    std::string reply =
        frame('2', "+" + bytes_of({1, 1, 8, 1, 0, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0}), false,
              true);
    EXPECT_EQ(run({send(frame('1', "+" + short_offer), ready), send(ack('2'), reply), send("\x05"),
                   press(space_key, ready)}),
              session_cancelled);
    EXPECT_EQ(crc_mode, 0);
    EXPECT_EQ(bplus.agreed_block_size, 4);
    EXPECT_EQ(bplus.quote_table[0x00], 0);    // quote set 0 is gone
    EXPECT_EQ(bplus.quote_table[0x03], 'C');  // quote set 1
    EXPECT_EQ(bplus.send_ahead, 1);           // kept
    EXPECT_EQ(bplus.packet_no, '1');          // the digits started again: our failure packet is "1"
}

// The refused packet is let go, so the failure packet goes out at once, and
// the session takes the host's next packet.
TEST_F(BplusSessionTest, UnknownFirstPacketIsRefusedAndTheSessionListensOn) {
    std::string refusal = frame('2', "FNNot implemented");
    EXPECT_EQ(run({send(frame('1', "Nx"), ready), send(ack('2') + frame('3', ti_data), refusal)}),
              0);
    EXPECT_EQ(shown(sent()), shown(ready + refusal + ack('3') + xon));
    EXPECT_EQ(bplus.file_info.valid, 1);
}

// The host's failure packet while no transfer runs ends nothing: it is
// acknowledged, and the session hears the host's next packets as before it.
TEST_F(BplusSessionTest, HostFailurePacketWhileIdleEndsNothing) {
    EXPECT_EQ(
        run({send(frame('1', "FXHost gives up"), ready), send(frame('2', "TDBDATA.BIN"), ack('1')),
             send(frame('3', "Nhello"), ack('2')), send(frame('4', "TC"), ack('3'))}),
        0);
    EXPECT_EQ(shown(sent()), shown(ready + ack('1') + ack('2') + ack('3') + ack('4')));
    std::ifstream in("DATA.BIN", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "hello");

    // Cancelled afterwards, the session says so with a failure packet of its own.
    TearDown();
    SetUp();
    EXPECT_EQ(run({send(frame('1', "FXHost gives up"), ready), press(space_key, ack('1'))}),
              session_cancelled);
    EXPECT_EQ(shown(sent()), shown(ready + ack('1') + frame('2', "FATransfer cancelled") + xon));
}

TEST_F(BplusSessionTest, EverySessionMaySendItsFailurePacket) {
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        script = {press(space_key, ready)};
        next_step = 0;
        size_t start = sent().size();
        mark = start;
        EXPECT_EQ(bplus_session(nullptr), session_cancelled);
        EXPECT_EQ(shown(sent().substr(start)), shown(ready + cancelled));
    }
}

TEST_F(BplusSessionTest, CleanupDrainsUntilQuietAndSendsXon) {
    struct drain_case {
        const char* name;
        std::vector<step> host;
        std::string sent;
    } cases[] = {
        {"quiet line", {}, xon},
        {"bytes before", {send("junk")}, xon},
        {"bytes after the first XON", {send("junk"), send("more", xon)}, xon + xon},
    };
    for (const drain_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ(packet_pool_init(), 0);
        bplus.fail_state = fail_received;
        bplus.host_file_name = strdup("HOST.TXT");
        bplus.local_file_name = strdup("LOCAL.TXT");
        script = c.host;
        session_cleanup(-1);
        EXPECT_EQ(shown(sent()), shown(c.sent));
        EXPECT_EQ(fake_line_pending(0) + com_pending(), 0u);
        EXPECT_EQ(bplus.host_file_name, nullptr);
        EXPECT_EQ(bplus.local_file_name, nullptr);
        EXPECT_EQ(bplus.packet_pool, nullptr);
    }
}

}  // namespace
