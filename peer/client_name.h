// Client names from peer ids; pure text functions, callable from any thread.
#pragma once

#include <string>

std::string ClientName_Decode(const std::string& peerId);
std::string ClientName_FormatVersion(const std::string& version);
