// The test programs install the lock probe: a box asked under a program lock ends the process
// loudly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "core/globals.h"
#include "platform/ui/ui.h"

namespace {

TEST(LockProbe, ABoxUnderTheTorrentListLockAborts) {
  EXPECT_EQ(ui::MessageBox("без блокировки", "Kestavine", ui::BoxIcon::Info), ui::AnswerOk);
  EXPECT_DEATH(
      {
        std::lock_guard<plat::Mutex> lk(TorrentListMutex);
        ui::MessageBox("Удалить торрент?", "Kestavine", ui::BoxIcon::Question, ui::BoxButtons::YesNo);
      },
      "holding 1 program lock");
  // Re-entered locks count as held; a released lock does not.
  {
    std::lock_guard<plat::Mutex> a(TorrentListMutex);
    std::lock_guard<plat::Mutex> b(TorrentListMutex);
    EXPECT_EQ(plat::LocksHeld(), 2);
  }
  EXPECT_EQ(plat::LocksHeld(), 0);
}

}  // namespace
