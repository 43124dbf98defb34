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
  while (rest.size() >= 4) {
    uint32_t len = 0;
    for (int b = 0; b < 4; ++b) len |= uint32_t(uint8_t(rest[b])) << (8 * b);
    rest.remove_prefix(4);
    if (len == 0 || len > rest.size()) break;
    out.emplace_back(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  return out;
}

void QtTest_Start() {
  static int argc = 1;
  static char name[] = "test_qt";
  static char* argv[] = {name, nullptr};
  qtbridge::Init(argc, argv);
  auto first = QtTest_IconFiles(IconStore_First());
  for (size_t i = 0; i < first.size(); ++i)
    ui::ImageLoadIcon(ImageFirstStore + static_cast<int>(i), first[i]);
  Main_LoadFileTypeIcons();
  qtbridge::DrainNow();
}
