// Small routines shared by every subsystem.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sync.h"

// (ms / 16) + 1 attempts without waiting, 16 ms sleep after each failed one. 1 when held (the
// caller unlocks), else 0.
int Misc_TryLockMutexTimeout(plat::Mutex& m, uint16_t ms);

// Size text with 1..3 decimals: "∞" below zero, "<n> б" up to 999, then " Кб" .. " Тб"; empty
// from 1000 Тб on. Never depends on the locale.
std::string Misc_FormatSize(int64_t value, int decimals);
// Drops trailing zeros after the first "." and a "." left bare.
std::string Misc_TrimZeros(std::string_view text);

// Push `value` to the front, keep at most n samples, return their mean (truncated).
int32_t Misc_AverageLong(std::list<int32_t>& samples, int32_t value, int n);
uint16_t Misc_AverageWord(std::list<uint16_t>& samples, uint16_t value, int n);

// Dotted IPv4 to a number with the first octet in the low byte (network order in memory).
uint32_t Misc_IpToLong(std::string_view text);
uint8_t Misc_ReverseBits(uint8_t b);
int16_t Misc_SwapWord(uint16_t v);
int32_t Misc_SwapLong(uint32_t v);
uint64_t Misc_SwapQuad(uint64_t v);

// 1 when every character is a digit (hex digit); empty text gives 1.
int Misc_IsDigits(std::string_view text);
int Misc_IsHex(std::string_view text);

// The error of a socket as system text; empty when there is none (then *codeOut is untouched).
// `probe` first asks for the pending byte count so that a broken socket shows its error.
std::string Misc_SocketErrorText(int fd, int* codeOut, bool probe);

// " [dd/mm/yyyy  hh:ii:ss] —  " of SecondsClock.
std::string Misc_LogTimestamp();
// Appends timestamp + text to the log list with an image (25 file errors, 37 warnings).
void Misc_Log(const std::string& text, int image);

// Creates (replacing) a file of `size` bytes that reads as zeros. 1 on success.
int Misc_PreallocateFile(const std::string& path, int64_t size);
// Creates every missing folder above the file. 1 when the file's folder exists afterwards.
int Misc_CreateFileFolders(const std::string& path);

// Unpacks an embedded store: 4-byte LE size U (1..999,999), then zlib data giving exactly U
// bytes. Nothing (and *sizeOut 0) on any fault.
std::optional<std::string> Misc_UnpackResource(std::string_view block, uint32_t* sizeOut = nullptr);
// The next record of an unpacked store: 4-byte LE length, then that many bytes, taken off the
// front of `rest`. Empty at the end or when fewer bytes are left than the length says.
std::string_view Misc_NextStoreRecord(std::string_view& rest);
