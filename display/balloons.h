// Tray balloons asked for by worker threads: queued here and shown one at a time by the GUI
// service thread, each until the shell reports it gone or for at most 61 clock steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

inline constexpr int kBalloonTimeoutMs = 20000;
inline constexpr size_t kBalloonQueueMax = 21;
inline constexpr int kBalloonMaxTicks = 60;  // counted steps beyond this end a balloon

// An item has been handed to the shell and its end has not been seen.
extern std::atomic<uint8_t> BalloonActive;
// Clock steps counted while a balloon is active or shown (GUI service thread only).
extern uint8_t BalloonTicks;

// Appends a balloon (1 information, 2 warning, 3 error) when balloons are on and the text is not
// empty; a full queue drops it. Any thread.
void OutGui_QueueBalloon(const std::string& title, const std::string& text, int kind);
// One clock step of the balloon queue (part of OutGui_UpdateTray).
void OutGui_BalloonStep();
// The shell reported the balloon shown, or gone (hidden, timed out, clicked). Window thread.
void OutGui_BalloonShownEvent();
void OutGui_BalloonEndedEvent();
// Forgets the current balloon and empties the queue: for the settings window when the balloon
// setting changes, and for a tray icon that had to be added again (queue kept then).
void OutGui_ResetBalloons(bool emptyQueue = true);
