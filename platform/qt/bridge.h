// The Qt 6 side of the GUI layer: the application object, the drain of the change queue on the
// GUI thread, the prompt service with real dialogs, the tray and the loop driver.
#pragma once

namespace qtbridge {

// Creates the application and installs the drain, prompt service and loop driver. With no
// display configured it falls back to the offscreen platform instead of aborting.
void Init(int& argc, char** argv);

}  // namespace qtbridge
