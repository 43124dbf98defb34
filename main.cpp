#include "core/main.h"
#include "platform/qt/bridge.h"

int main(int argc, char** argv) {
  qtbridge::Init(argc, argv);
  return Main_Run(argc, argv);
}
