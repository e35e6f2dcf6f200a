// The table the transfer interface hands to the transfers, over the fake
// machine: a transfer's wait serves the backlog viewer's keys and gives the
// characters typed behind them. (The B Plus tests run with a stand-in for
// this table; this is the real one.)
#include <gtest/gtest.h>

#include "bplus/link.h"
#include "platform/keycodes.h"
#include "screen/screen_state.h"
#include "screen/video.h"
#include "session_fixture.h"

namespace {

class TransferUiTest : public SessionTest {};

TEST_F(TransferUiTest, WaitServesTheViewersKeysAndGivesTheCharactersBehindThem) {
    receive_lines(30);
    fake_key(key_home);
    fake_keys("x");
    EXPECT_EQ(transfer_getkey(), 'x');
    EXPECT_TRUE(scr.viewer_open);
    EXPECT_EQ(transfer_getkey(), -1);

    fake_key(key_end);
    fake_key(key_f1);
    fake_keys("q");
    transfer_key_check();
    EXPECT_FALSE(scr.viewer_open);
    EXPECT_EQ(transfer_getkey(), 'q') << "the other extended key before it is taken";
}

}  // namespace
