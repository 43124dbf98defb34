// Every test of this program checks that no box is asked while a program lock is held.
#include "platform/sync.h"
#include "platform/ui/ui.h"

[[maybe_unused]] static const bool gLockProbe = [] {
  ui::SetLockProbe(plat::LocksHeld);
  return true;
}();
