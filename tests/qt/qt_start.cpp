/*
 * Unpacks an icon store into separate files and, once the bridge is up, registers them as images
 * numbered by their position.
 */
#include "tests/qt/qt_start.h"

#include <cstdint>

#include "common/ids.h"
#include "core/main.h"
#include "core/misc.h"
#include "platform/qt/bridge.h"
#include "platform/ui/ui.h"
#include "resources/icon_stores.h"

std::vector<std::string> QtTest_IconFiles(std::string_view block) {
  std::vector<std::string> out;
  auto data = Misc_UnpackResource(block);
  if (!data) return out;
  std::string_view rest = *data;
  // An empty record ends the walk.
  for (std::string_view r = Misc_NextStoreRecord(rest); !r.empty(); r = Misc_NextStoreRecord(rest))
    out.emplace_back(r);
  return out;
}

void QtTest_Start() {
  // Static because Qt requires argc and argv to outlive the application object.
  static int argc = 1;
  static char name[] = "test_qt";
  static char* argv[] = {name, nullptr};
  qtbridge::Init(argc, argv);
  auto first = QtTest_IconFiles(IconStore_First());
  // The third record, i = 2, becomes image ImageFirstStore + 2.
  for (size_t i = 0; i < first.size(); ++i)
    ui::ImageLoadIcon(ImageFirstStore + static_cast<int>(i), first[i]);
  Main_LoadFileTypeIcons();
  qtbridge::DrainNow();
}
