// The texts of the torrent list's rows, built from prepared torrent entries.
#include <clocale>
#include <locale>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "display/refresh.h"
#include "display/torrent_rows.h"
#include "gui/controls.h"
#include "platform/clock.h"

namespace {

// Sets the global pause switch for one scope. The destructor puts back 0, not the earlier value,
// and also runs when a test leaves early.
struct PauseAllGuard {
  explicit PauseAllGuard(uint8_t v) { PauseAll = v; }
  ~PauseAllGuard() { PauseAll = 0; }
};

// A base entry with every displayed figure filled in except the speeds, so a case sets only the
// fields it is about.
TorrentEntry Entry(int8_t state) {
  TorrentEntry e;
  e.DisplayName = "Дистрибутив";
  e.State = state;
  e.Meta.TotalSize = 734003200;  // 700 MiB
  e.Meta.InfoHash = "0123456789abcdef0123456789abcdef01234567";
  e.Stats.ActiveSeeds = 2;
  e.Stats.SeedersTotal = 15;
  e.Stats.ActivePeers = 1;
  e.Stats.LeechersTotal = 40;
  e.Stats.Eta = -1;
  e.Stats.Uploaded = 0;
  e.Label = "Linux";
  e.AddedDate = 1767225600 + 9 * 3600 + 5 * 60;  // 01.01.2026 09:05 local
  return e;
}

// Durations show the two largest units and cut off the rest: 3605 seconds is one hour and no
// minutes, and the 5 seconds are dropped. Any negative value gives the infinity sign. The last
// case is the largest 32-bit value: 68 years of 31556926 seconds leave 1612679, which holds two
// whole weeks.
TEST(DurationText, Table) {
  struct Case {
    int32_t Seconds;
    const char* Text;
  } cases[] = {
      {-5, "∞"},
      {-1, "∞"},
      {0, "0 сек."},
      {59, "59 сек."},
      {60, "1 мин. 0 сек."},
      {3599, "59 мин. 59 сек."},
      {3600, "1 ч. 0 мин. "},
      {3605, "1 ч. 0 мин. "},
      {3660, "1 ч. 1 мин. "},
      {86400, "1 дн. 0 ч. "},
      {86400 + 3600 + 60, "1 дн. 1 ч. "},
      {604799, "6 дн. 23 ч. "},
      {604800, "1 нед. 0 дн. "},
      {8 * 86400, "1 нед. 1 дн. "},
      {31556925, "52 нед. 1 дн. "},
      {31556926, "1 Год 0 нед. "},
      {2 * 31556926 + 3 * 604800 + 86400, "2 Год 3 нед. "},
      {2147483647, "68 Год 2 нед. "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OutGui_FormatDuration(c.Seconds), c.Text) << c.Seconds;
}

TEST(StateText, EveryStateAndPauseAll) {
  const char* plain[] = {"Добавление", "Загружается", "Раздаётся", "Пауза", "Остановлен",
                         "Ошибка."};
  for (int s = 0; s <= 5; ++s) EXPECT_EQ(OutGui_StateText(s), plain[s]);
  // Numbers outside the known states give an empty text, on both sides of the range.
  EXPECT_EQ(OutGui_StateText(6), "");
  EXPECT_EQ(OutGui_StateText(-1), "");
  PauseAllGuard pause(1);
  // Pause-all replaces the text of running torrents only; the other states keep theirs, and an
  // individually paused torrent stays distinct from the general pause.
  EXPECT_EQ(OutGui_StateText(StateDownloading), "Пауза (All)");
  EXPECT_EQ(OutGui_StateText(StateSeeding), "Пауза (All)");
  EXPECT_EQ(OutGui_StateText(StatePaused), "Пауза");
  EXPECT_EQ(OutGui_StateText(StateStopped), "Остановлен");
  EXPECT_EQ(OutGui_StateText(StateError), "Ошибка.");
}

TEST(RowTexts, FullRowOfADownloadingTorrent) {
  TorrentEntry e = Entry(StateDownloading);
  e.DownSpeed = 1536;
  e.UpSpeed = 0;
  e.Stats.Eta = 3660;
  e.Stats.Uploaded = 1048576;
  e.Stats.Ratio = 0.5f;
  e.Stats.Availability = 2;
  // The entry is first copied into a plain row and the texts are built from that copy, so both
  // steps are covered here.
  const auto t = OutGui_RowTexts(OutGui_RowFromEntry(e));
  EXPECT_EQ(t[0], "Дистрибутив");
  EXPECT_EQ(t[1], "Загружается");
  EXPECT_EQ(t[2], "700 Мб");
  EXPECT_EQ(t[3], "");  // owner-drawn
  // The connected count comes first and the total known follows in brackets.
  EXPECT_EQ(t[4], "2 (15)");
  EXPECT_EQ(t[5], "1 (40)");
  EXPECT_EQ(t[6], "1.5 Кб/с");
  EXPECT_EQ(t[6].substr(t[6].size() - 2), "\xD1\x81");  // Cyrillic es
  // A speed of zero leaves the cell blank instead of showing a zero.
  EXPECT_EQ(t[7], "");
  EXPECT_EQ(t[8], "1 ч. 1 мин. ");
  EXPECT_EQ(t[9], "1 Мб");
  EXPECT_EQ(t[10], "Linux");
  EXPECT_EQ(t[11], "2.000");
  EXPECT_EQ(t[12], "0.500");
  EXPECT_EQ(t[13], "01.01.2026  09:05");
}

// An unknown time of -1 reads as infinity while downloading or paused but as a dash while seeding.
// Stopped and failed rows show no time even when one is set, as with 100 here, and a paused row
// with -2 is blank too.
TEST(RowTexts, TimeLeftAndSpeedsByState) {
  struct Case {
    int8_t State;
    int32_t Eta;
    int32_t Down, Up;
    const char* State1;
    const char* Time;
    const char* Down6;
    const char* Up7;
  } cases[] = {
      {StateDownloading, -1, 0, 0, "Загружается", "∞", "", ""},
      {StateSeeding, -1, 0, 2048, "Раздаётся", "—", "", "2 Кб/с"},
      {StateStopped, 100, 0, 0, "Остановлен", "", "", ""},
      {StateError, -1, 0, 0, "Ошибка.", "", "", ""},
      {StatePaused, -1, 0, 0, "Пауза", "∞", "", ""},
      {StatePaused, -2, 0, 0, "Пауза", "", "", ""},
      {StateAdding, 59, 0, 0, "Добавление", "59 сек.", "", ""},
      {StateDownloading, 0, 1, 999, "Загружается", "0 сек.", "1 б/с", "999 б/с"},
      {StateDownloading, 86400, 1048576 * 3 / 2, 0, "Загружается", "1 дн. 0 ч. ", "1.5 Мб/с", ""},
  };
  for (const Case& c : cases) {
    TorrentEntry e = Entry(c.State);
    e.Stats.Eta = c.Eta;
    // Speeds below 1024 are shown in bytes, so 999 stays whole, while 1048576 * 3 / 2 is one and a
    // half megabytes.
    e.DownSpeed = c.Down;
    e.UpSpeed = c.Up;
    const auto t = OutGui_RowTexts(OutGui_RowFromEntry(e));
    // The state is an int8_t, which a stream would print as a character, so it is converted for
    // the message.
    EXPECT_EQ(t[1], c.State1) << int(c.State) << " " << c.Eta;
    EXPECT_EQ(t[8], c.Time) << int(c.State) << " " << c.Eta;
    EXPECT_EQ(t[6], c.Down6) << c.Down;
    EXPECT_EQ(t[7], c.Up7) << c.Up;
  }
}

TEST(RowTexts, PauseAllShowsOnRunningRowsOnly) {
  PauseAllGuard pause(1);
  EXPECT_EQ(OutGui_RowTexts(OutGui_RowFromEntry(Entry(StateDownloading)))[1], "Пауза (All)");
  EXPECT_EQ(OutGui_RowTexts(OutGui_RowFromEntry(Entry(StateSeeding)))[1], "Пауза (All)");
  EXPECT_EQ(OutGui_RowTexts(OutGui_RowFromEntry(Entry(StateStopped)))[1], "Остановлен");
}

TEST(RowTexts, NumbersIgnoreTheLocale) {
  // A locale whose decimal separator is a comma, as a Russian one has.
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return ' '; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The new locale takes ownership of the facet, so it needs no delete. The previous global locale
  // is returned and kept for restoring.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Comma));
  // Copied into a string because a later setlocale call may overwrite the buffer behind the
  // returned pointer.
  const std::string savedC = std::setlocale(LC_ALL, nullptr);
  // If the locale is not installed this call changes nothing, and the comma facet above still
  // tests the C++ side.
  std::setlocale(LC_ALL, "ru_RU.UTF-8");  // when installed
  TorrentEntry e = Entry(StateDownloading);
  e.Stats.Ratio = 1.25f;
  e.Stats.Availability = 12345.5f;
  e.DownSpeed = 1536;
  e.Stats.ActiveSeeds = 1234567;
  const auto t = OutGui_RowTexts(OutGui_RowFromEntry(e));
  // Both locales are restored before the checks, so a failing one cannot leave them changed for
  // later tests.
  std::setlocale(LC_ALL, savedC.c_str());
  std::locale::global(saved);
  EXPECT_EQ(t[12], "1.250");
  // A formatter that followed the locale would give "12 345,500": a space between the thousands
  // and a comma before the decimals.
  EXPECT_EQ(t[11], "12345.500");
  EXPECT_EQ(t[6], "1.5 Кб/с");
  EXPECT_EQ(t[4], "1234567 (15)");
}

TEST(RowIcons, ByStateTrackersAndPauseAll) {
  EXPECT_EQ(OutGui_RowIconFor(StateDownloading, 0), ImageDownloading);
  EXPECT_EQ(OutGui_RowIconFor(StateDownloading, 1), ImageDownloadingFailing);
  EXPECT_EQ(OutGui_RowIconFor(StateSeeding, 0), ImageSeeding);
  EXPECT_EQ(OutGui_RowIconFor(StateSeeding, 1), ImageSeedingFailing);
  // Zero means that no icon is chosen for this state, whether or not the trackers fail.
  EXPECT_EQ(OutGui_RowIconFor(StateStopped, 0), 0);
  EXPECT_EQ(OutGui_RowIconFor(StateError, 1), 0);
  PauseAllGuard pause(1);
  // Pause-all takes precedence over failing trackers, so both running states share one icon; a
  // torrent paused by itself still gets zero.
  EXPECT_EQ(OutGui_RowIconFor(StateDownloading, 1), ImagePaused);
  EXPECT_EQ(OutGui_RowIconFor(StateSeeding, 0), ImagePaused);
  EXPECT_EQ(OutGui_RowIconFor(StatePaused, 0), 0);
}

TEST(Snapshot, PercentPresent) {
  EXPECT_EQ(OutGui_PercentPresent(1000, 0), 0.0f);
  EXPECT_EQ(OutGui_PercentPresent(1000, 1000), 100.0f);
  EXPECT_EQ(OutGui_PercentPresent(1000, 500), 50.0f);
  // A torrent of zero size gives 0 instead of dividing by zero, even when some bytes are reported
  // as done.
  EXPECT_EQ(OutGui_PercentPresent(0, 0), 0.0f);
  EXPECT_EQ(OutGui_PercentPresent(0, 10), 0.0f);
}

}  // namespace
