// What every Qt test suite starts from: the bridge running offscreen with the program's icons.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The icon files held by a packed icon store, in order.
std::vector<std::string> QtTest_IconFiles(std::string_view block);

// Starts the bridge and loads the first icon store as its images, and the file-type icons.
void QtTest_Start();
