/*
 * Reads and writes single bencode items of .torrent data; nesting is left to the caller. Each
 * reader scans with a local position and sets pos and its value once the whole item has passed, so
 * after a false the caller's pos still marks the item's start. Strings and the pieces value share
 * one parser for their length and differ in the bounds they then apply.
 */
#include "torrent/bencode.h"

#include <charconv>

namespace {

// Reads the "<digits>:" head of a string; `first` is the index of its first data byte.
bool ReadStringHead(std::string_view data, int64_t& pos, int64_t last, int64_t& length,
                    int64_t& first) {
  int64_t p = pos;
  int64_t n = 0;
  int digits = 0;
  while (true) {
    if (p > last) return false;
    char c = data[static_cast<size_t>(p)];
    if (c == ':') break;
    if (c < '0' || c > '9') return false;
    // Keeps n below 10^17, which fits int64_t.
    if (++digits > 17) return false;
    n = n * 10 + (c - '0');
    ++p;
  }
  if (digits == 0) return false;
  length = n;
  first = p + 1;
  return true;
}

}  // namespace

bool Bencode_ReadInteger(std::string_view data, int64_t& pos, int64_t last, int64_t& value) {
  int64_t p = pos + 1;  // past "i"
  int64_t start = p;
  while (true) {
    if (p > last) return false;
    char c = data[static_cast<size_t>(p)];
    if (c == 'e' || c == 'E') break;
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
    if (p - start >= 17) return false;
    ++p;
  }
  if (p == start) return false;
  int64_t q = start;
  bool negative = false;
  if (data[static_cast<size_t>(q)] == '-') {
    negative = true;
    ++q;
  }
  int64_t v = 0;
  while (q < p && data[static_cast<size_t>(q)] >= '0' && data[static_cast<size_t>(q)] <= '9') {
    v = v * 10 + (data[static_cast<size_t>(q)] - '0');  // at most 17 digits: no overflow
    ++q;
  }
  value = negative ? -v : v;
  pos = p + 1;
  return true;
}

bool Bencode_ReadString(std::string_view data, int64_t& pos, int64_t last, std::string_view& value) {
  int64_t n = 0, first = 0;
  if (!ReadStringHead(data, pos, last, n, first)) return false;
  // With "4:spam" alone, last is 5 and first is 2, so 4 > 3 refuses it; one more byte after it
  // makes it pass.
  if (n > last - first) return false;
  value = data.substr(static_cast<size_t>(first), static_cast<size_t>(n));
  pos = first + n;
  return true;
}

bool Bencode_ReadPieces(std::string_view data, int64_t& pos, int64_t last, std::string_view& value) {
  int64_t n = 0, first = 0;
  if (!ReadStringHead(data, pos, last, n, first)) return false;
  // The >= asks for two bytes after the hashes, such as the ends of the info and outer
  // dictionaries; 20 is the size of a SHA-1.
  if (n <= 0 || n >= last - first || n % 20 != 0) return false;
  value = data.substr(static_cast<size_t>(first), static_cast<size_t>(n));
  pos = first + n;
  return true;
}

void Bencode_WriteString(std::string& out, std::string_view text) {
  char buf[24];
  // A 64-bit number needs at most 20 characters, so the buffer suffices. to_chars adds no
  // terminating zero, hence the end taken from r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(text.size()));
  out.append(buf, r.ptr);
  out.push_back(':');
  out.append(text);
}

void Bencode_WriteInteger(std::string& out, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.push_back('i');
  out.append(buf, r.ptr);
  out.push_back('e');
}
