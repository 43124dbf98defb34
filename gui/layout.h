// MainWindowLayout: what the user arranged in the main window, kept between runs in MainWin.dat.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

struct MainWindowLayoutRecord {
  int16_t WinX = 100;
  int16_t WinY = 100;
  int16_t WinW = 700;
  int16_t WinH = 400;
  int16_t SplitterPos = 120;
  uint8_t TabPos = 0;
  int32_t State = 0;
  // Read by workers (restore thread, display) without a lock.
  std::atomic<int32_t> MainWinVisible{1};
  std::atomic<uint8_t> Speed_CoboBox{0};
  std::atomic<uint8_t> DomainsName{1};
  std::string TorrentFilePath;
  std::string TorrentDirPath;
  std::string TorrentSavePath;
  std::array<int16_t, 14> TorrentColumnWidths{};
  std::array<int32_t, 14> TorrentColumnOrder{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  std::array<int16_t, 5> TrackerColumnWidths{};
  std::array<int32_t, 5> TrackerColumnOrder{0, 1, 2, 3, 4};
  std::array<int16_t, 11> PeerColumnWidths{};
  std::array<int32_t, 11> PeerColumnOrder{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::array<int16_t, 8> FilesColumnWidths{};
  std::array<int32_t, 8> FilesColumnOrder{0, 1, 2, 3, 4, 5, 6, 7};
  std::array<int16_t, 6> PieceColumnWidths{};
  std::array<int32_t, 6> PieceColumnOrder{0, 1, 2, 3, 4, 5};
};

extern MainWindowLayoutRecord MainWindowLayout;
