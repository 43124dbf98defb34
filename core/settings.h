// Setting.dat in SysFilesDir and the listening port.
#pragma once

#include <string>
#include <string_view>

#include "core/structures.h"

// Fills Settings from Setting.dat (defaults for whatever is missing) and draws a random port
// when Port is 0 or RandomPort is 1. Never writes the file.
void Misc_LoadSettings();
// Writes all of Settings to Setting.dat (atomic replace). 1 when written; a failure is silent.
int Misc_SaveSettings();
// Opens the listening server on Settings.Port, asking for another port while it is busy;
// giving up sets NetStatus 3. The argument is not used.
void Misc_OpenListenPort(int unused = 0);

// The settings held in a Setting.dat text (without the random-port rule).
SettingsRecord Settings_FromBytes(std::string_view bytes);
// The exact bytes Misc_SaveSettings writes.
std::string Settings_ToBytes(const SettingsRecord& s);
