// Program entry, start-up and shutdown.
#pragma once

#include <string>
#include <vector>

// The process entry on the GUI thread; returns the exit status.
int Main_Run(int argc, char** argv);
void Misc_InitProgram();
void Main_OpenCommandLineFiles(const std::vector<std::string>& args);
int Misc_ShutdownAndSave();
// Fatal run-time error: message box with the source position, save, end of the process.
[[noreturn]] void Main_OnFatalError(const char* file, int line, const std::string& what);
#define KV_FATAL(what) Main_OnFatalError(__FILE__, __LINE__, (what))
// The program folder rule: creates missing folders; `report` shows the start-up warnings.
void Misc_CreateProgramFolders(bool report);
