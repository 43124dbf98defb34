// One running copy per program file. The first copy holds the abstract Unix-domain socket
// "Kestavine-" + SHA-1 of its program file; a second start hands its command line over that
// socket and ends.
//
// Wire format (little-endian): a request is a marker (u32) and a value (u32); the answer is one
// u32.  Probe: value r + 20 (the receiver accepts 0..1000), answer value + kInstanceReplyOffset.
// Hand-over: value = byte length of the UTF-16LE text that follows ("Kestavine\t" and each path
// followed by "\n"), answer kInstanceHandOverReply, or 0 when the text was refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

inline constexpr uint32_t kInstanceProbeMarker = 0x4B56147Cu;
inline constexpr uint32_t kInstanceHandOverMarker = 0x4B56147Du;
inline constexpr uint32_t kInstanceReplyOffset = 0x00051EEDu;
inline constexpr uint32_t kInstanceHandOverReply = 0x0000147Cu;
// Longest hand-over text accepted, in bytes.
inline constexpr uint32_t kInstanceMaxText = 1u << 20;

// "Kestavine-" + 40 lower-case hex digits of SHA-1 over the UTF-16LE bytes of the path.
std::string Instance_Name(const std::string& programFile);
// UTF-16LE "Kestavine\t" followed by every non-empty argument and "\n".
std::string Instance_HandOverText(const std::vector<std::string>& args);
// The paths of a hand-over text (UTF-8); false when the prefix is wrong.
bool Instance_ParseHandOver(const std::string& utf16Text, std::vector<std::string>& paths);

// The listening side. Serves one connection at a time on its own thread; a connection that has
// not finished within `connectionMs` is dropped.
class InstanceReceiver {
 public:
  using HandOverFn = std::function<void(std::vector<std::string> paths)>;
  InstanceReceiver() = default;
  ~InstanceReceiver();
  InstanceReceiver(const InstanceReceiver&) = delete;
  InstanceReceiver& operator=(const InstanceReceiver&) = delete;

  // Claims the name and starts serving. Returns 1 when claimed, 0 when another process holds the
  // name, -1 when the socket could not be made at all. Only peers running as `uid` are served.
  int Start(const std::string& name, uid_t uid, HandOverFn onHandOver, int connectionMs = 2000);
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The sending side: probes the copy that holds `name` and hands `utf16Text` over, all within
// `timeoutMs`. True when the running copy answered both.
bool Instance_SendHandOver(const std::string& name, const std::string& utf16Text, int timeoutMs);

// 1 when another copy of this program file runs (it was handed `args`; this
// process must end without touching anything), 0 when this process is the first. The first copy
// keeps listening from here on and queues hand-overs until Instance_SetWindowReady.
int Main_IsAlreadyRunning(const std::vector<std::string>& args);

// Start-up is over: queued and later hand-overs are posted to the GUI thread.
void Instance_SetWindowReady();
// GUI thread: shows the main window and starts an add-torrent thread per existing non-empty file
// of every hand-over received so far (nothing when none waits; cheap to call often).
void Instance_DeliverHandOvers();
// Test hook: queue a hand-over as the receiver does.
void Instance_QueueHandOver(std::vector<std::string> paths);
