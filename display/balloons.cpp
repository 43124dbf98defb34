/*
 * Hands queued balloons to the tray one at a time. BalloonActive covers the wait between the shell
 * call and its shown event, BalloonShown the time after it; OutGui_BalloonStep takes a new item
 * only when both are clear. The ended event or the step count clears them.
 */
#include "display/balloons.h"

#include <mutex>
#include <optional>

#include "core/globals.h"
#include "platform/ui/ui.h"

std::atomic<uint8_t> BalloonActive{0};
uint8_t BalloonTicks = 0;

void OutGui_QueueBalloon(const std::string& title, const std::string& text, int kind) {
  if (Settings.BalloonTray != 1 || text.empty()) return;
  std::lock_guard<plat::Mutex> lk(BalloonQueueMutex);
  if (BalloonQueue.size() < kBalloonQueueMax) BalloonQueue.push_back({title, text, kind});
}

namespace {

void Count() {
  // The 61st counted step frees the slot, so a balloon whose end event never arrives cannot block
  // the queue.
  if (++BalloonTicks > kBalloonMaxTicks) {
    BalloonShown = 0;
    BalloonTicks = 0;
    BalloonActive = 0;
  }
}

}  // namespace

void OutGui_BalloonStep() {
  if (Settings.BalloonTray != 1) return;
  if (BalloonShown.load() == 1) {
    // The count goes on from the waiting phase and is not restarted here.
    BalloonActive = 0;
    Count();
    return;
  }
  if (BalloonActive.load() == 1) {
    Count();
    return;
  }
  std::optional<BalloonItem> item;
  {
    std::lock_guard<plat::Mutex> lk(BalloonQueueMutex);
    if (!BalloonQueue.empty()) {
      item = std::move(BalloonQueue.front());
      BalloonQueue.pop_front();
    }
  }
  // The shell is called outside the queue lock; its answer is not looked at.
  if (item && !item->Text.empty()) {
    ui::TrayBalloon(item->Title, item->Text, item->Icon, kBalloonTimeoutMs);
    BalloonActive = 1;
  }
  BalloonTicks = 0;
}

void OutGui_BalloonShownEvent() { BalloonShown = 1; }

void OutGui_BalloonEndedEvent() {
  BalloonShown = 0;
  BalloonActive = 0;
}

void OutGui_ResetBalloons(bool emptyQueue) {
  BalloonShown = 0;
  BalloonActive = 0;
  if (!emptyQueue) return;
  std::lock_guard<plat::Mutex> lk(BalloonQueueMutex);
  BalloonQueue.clear();
}
