// Bencode items as the .torrent reader reads them, and the two writers of the .torrent writer and
// creator. The readers work on one buffer whose last valid index is `last`; `pos` is moved past
// the item. They never read outside [0, last].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// "i" or "I", 1..17 characters of [0-9-], then "e" or "E". The value is an optional "-" and the
// digits up to the first other character (none gives 0). False on a structure error.
bool Bencode_ReadInteger(std::string_view data, int64_t& pos, int64_t last, int64_t& value);

// 1..17 digits, ":", then the bytes; at least one byte must follow the string. `value` views
// into `data`. False on a structure error.
bool Bencode_ReadString(std::string_view data, int64_t& pos, int64_t last, std::string_view& value);

// The "pieces" value: like a string, but 0 < n < (last - first byte) and n a multiple of 20.
bool Bencode_ReadPieces(std::string_view data, int64_t& pos, int64_t last, std::string_view& value);

// Appends "<byte count>:<bytes>" ("0:" for an empty text).
void Bencode_WriteString(std::string& out, std::string_view text);
// Appends "i<decimal>e".
void Bencode_WriteInteger(std::string& out, int64_t value);
