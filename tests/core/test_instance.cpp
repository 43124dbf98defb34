// The single-instance socket: name, hand-over text, and a real receiver with real clients.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/instance.h"
#include "platform/text.h"

namespace {

std::string U16(const std::string& utf8) { return plat::Utf8ToUtf16Le(utf8); }

// The process id keeps two test runs on one machine from claiming the same socket name; the suffix
// keeps the tests of one run apart.
std::string TestName(const char* what) {
  return "Kestavine-test-" + std::to_string(::getpid()) + "-" + what;
}

// Collects what the receiver hands over.
struct Inbox {
  // Guards got: the receiver calls the hand-over function on its own thread while the test thread
  // is still inside the send.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;
  // The function captures this, so an Inbox has to outlive its receiver. The tests declare the
  // inbox first, which makes it the last to be destroyed.
  InstanceReceiver::HandOverFn Fn() {
    return [this](std::vector<std::string> paths) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(std::move(paths));
      cv.notify_all();
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return got.size();
  }
};

// A hand-made client that speaks the wire format directly.
class RawClient {
 public:
  explicit RawClient(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The byte at sun_path[0] stays zero, which on Linux selects the abstract namespace: the name
    // leaves no file behind and is freed with its socket. The length below must be exact, because
    // in that namespace trailing zero bytes would count as part of the name.
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // Builds the 8-byte header from two numbers, lowest byte first, and puts the text behind it. The
  // marker 0x12345678 goes out as 78 56 34 12.
  void Send(uint32_t a, uint32_t b, const std::string& tail = {}) {
    std::string buf(8, '\0');
    for (int i = 0; i < 4; ++i) {
      buf[i] = static_cast<char>(a >> (8 * i));
      buf[4 + i] = static_cast<char>(b >> (8 * i));
    }
    buf += tail;
    // MSG_NOSIGNAL turns a connection the peer has closed into an error return; otherwise SIGPIPE
    // would end the test program.
    ASSERT_EQ(::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL), static_cast<ssize_t>(buf.size()));
  }
  // The answer, or -1 when the receiver closed the connection.
  int64_t Answer() {
    pollfd p{fd_, POLLIN, 0};
    // Silence for three seconds gives -2, so a test that expects -1 fails when the receiver merely
    // leaves the connection open.
    if (::poll(&p, 1, 3000) != 1) return -2;
    uint8_t b[4];
    // MSG_WAITALL gathers all four bytes even if they arrive in pieces; a close before the fourth
    // gives a shorter count and so -1.
    ssize_t n = ::recv(fd_, b, 4, MSG_WAITALL);
    if (n != 4) return -1;
    // The top byte is widened before the shift, so an answer with its highest bit set stays
    // positive and cannot be mistaken for -1 or -2.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<int64_t>(b[3]) << 24;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace

TEST(InstanceName, IsSha1OfTheUtf16ProgramPath) {
  EXPECT_EQ(Instance_Name("/opt/kv/kestavine"),
            "Kestavine-56571e959ff29a7888899e8b006d427a5bbbfff5");
  EXPECT_EQ(Instance_Name("/opt/KV/kestavine"),
            "Kestavine-573232d15220dd41367e42def9c962bacba3e9bf");
}

TEST(HandOverText, PrefixThenEachNonEmptyArgumentWithNewline) {
  EXPECT_EQ(Instance_HandOverText({}), U16("Kestavine\t"));
  EXPECT_EQ(Instance_HandOverText({"/x/a.torrent", "", "/y/б.torrent"}),
            U16("Kestavine\t/x/a.torrent\n/y/б.torrent\n"));

  std::vector<std::string> paths;
  ASSERT_TRUE(Instance_ParseHandOver(U16("Kestavine\t/x/a.torrent\n/y/б.torrent\n"), paths));
  EXPECT_EQ(paths, (std::vector<std::string>{"/x/a.torrent", "/y/б.torrent"}));
  ASSERT_TRUE(Instance_ParseHandOver(U16("Kestavine\t/x/last"), paths));  // no final newline
  EXPECT_EQ(paths, std::vector<std::string>{"/x/last"});
  // paths still holds "/x/last" from the call before, so the empty result shows that the parser
  // clears the vector instead of adding to it.
  ASSERT_TRUE(Instance_ParseHandOver(U16("Kestavine\t"), paths));
  EXPECT_TRUE(paths.empty());
  // Text ends at the first NUL, as the zero-filled block of the original hand-over did.
  ASSERT_TRUE(Instance_ParseHandOver(U16("Kestavine\t/a\n") + std::string(4, '\0') + U16("/b\n"),
                                     paths));
  EXPECT_EQ(paths, std::vector<std::string>{"/a"});

  // In turn: no text, no tab, a lower-case first letter, a space in place of the tab, and a prefix
  // that does not stand at the very start.
  for (const char* bad : {"", "Kestavine", "kestavine\t/a\n", "Kestavine /a\n", "XKestavine\t/a"})
    EXPECT_FALSE(Instance_ParseHandOver(U16(bad), paths)) << bad;
}

TEST(InstanceSocket, HandOverReachesTheRunningCopyAndTheNameIsHeld) {
  std::string name = TestName("handover");
  Inbox inbox;
  InstanceReceiver first;
  // Start gives 1 when it takes the name and 0 when another receiver already holds it.
  ASSERT_EQ(first.Start(name, ::getuid(), inbox.Fn()), 1);
  InstanceReceiver second;
  EXPECT_EQ(second.Start(name, ::getuid(), inbox.Fn()), 0);

  EXPECT_TRUE(Instance_SendHandOver(name, Instance_HandOverText({"/t/a.torrent", "/t/b c.torrent"}),
                                    1500));
  EXPECT_TRUE(Instance_SendHandOver(name, Instance_HandOverText({}), 1500));
  // The count is read without waiting, so a send may report success only after the hand-over
  // function has run.
  ASSERT_EQ(inbox.Count(), 2u);
  EXPECT_EQ(inbox.got[0], (std::vector<std::string>{"/t/a.torrent", "/t/b c.torrent"}));
  EXPECT_TRUE(inbox.got[1].empty());

  // Once the holder stops, the name is free again.
  first.Stop();
  EXPECT_FALSE(Instance_SendHandOver(name, Instance_HandOverText({}), 100));
  EXPECT_EQ(second.Start(name, ::getuid(), inbox.Fn()), 1);
}

TEST(InstanceSocket, NobodyListeningEndsQuickly) {
  EXPECT_FALSE(Instance_SendHandOver(TestName("nobody"), Instance_HandOverText({"/a"}), 200));
}

TEST(InstanceSocket, ProbeAnswersWithTheOffsetAndRefusesOutOfRangeValues) {
  std::string name = TestName("probe");
  Inbox inbox;
  InstanceReceiver r;
  ASSERT_EQ(r.Start(name, ::getuid(), inbox.Fn()), 1);
  {
    RawClient c(name);
    ASSERT_TRUE(c.Connected());
    c.Send(kInstanceProbeMarker, 0);
    EXPECT_EQ(c.Answer(), kInstanceReplyOffset);
    // 1000 is the highest value answered; 1001 ends the connection. Both probes before it share
    // one connection, so an answer must not close it.
    c.Send(kInstanceProbeMarker, 1000);
    EXPECT_EQ(c.Answer(), 1000 + kInstanceReplyOffset);
    c.Send(kInstanceProbeMarker, 1001);
    EXPECT_EQ(c.Answer(), -1);
  }
  {
    RawClient c(name);
    c.Send(0x12345678, 5);  // unknown marker
    EXPECT_EQ(c.Answer(), -1);
  }
}

TEST(InstanceSocket, ForeignOversizedAndBadlyPrefixedHandOversAreRefused) {
  Inbox inbox;
  {
    // A receiver that serves another user refuses us before reading anything.
    std::string name = TestName("foreign");
    InstanceReceiver r;
    ASSERT_EQ(r.Start(name, ::getuid() + 1, inbox.Fn()), 1);
    EXPECT_FALSE(Instance_SendHandOver(name, Instance_HandOverText({"/a"}), 1500));
  }
  std::string name = TestName("refuse");
  InstanceReceiver r;
  // The last argument is the time in milliseconds that one client may take. A short one lets the
  // stalled client below be dropped quickly.
  ASSERT_EQ(r.Start(name, ::getuid(), inbox.Fn(), 200), 1);
  {
    RawClient c(name);
    // One UTF-16 unit above the limit, announced in the header with no body behind it.
    c.Send(kInstanceHandOverMarker, kInstanceMaxText + 2);
    EXPECT_EQ(c.Answer(), -1);
  }
  {
    RawClient c(name);
    // The frame is well formed and only the prefix is wrong, so the receiver answers 0 here
    // instead of closing the connection.
    std::string text = U16("Kestavinx\t/a\n");
    c.Send(kInstanceHandOverMarker, static_cast<uint32_t>(text.size()), text);
    EXPECT_EQ(c.Answer(), 0);
  }
  EXPECT_FALSE(Instance_SendHandOver(name, U16("Kestavine /a\n"), 1500));
  {
    // A client that announces more than it sends is dropped after its time, and the receiver
    // serves the next one.
    RawClient c(name);
    // Announces 100 bytes but sends 20: ten characters of two bytes each.
    c.Send(kInstanceHandOverMarker, 100, U16("Kestavine\t"));
    EXPECT_EQ(c.Answer(), -1);
  }
  // Both receivers share this inbox, so a zero count covers the foreign user's case as well as the
  // refusals after it.
  EXPECT_EQ(inbox.Count(), 0u);
  EXPECT_TRUE(Instance_SendHandOver(name, Instance_HandOverText({"/ok"}), 1500));
  ASSERT_EQ(inbox.Count(), 1u);
  EXPECT_EQ(inbox.got[0], std::vector<std::string>{"/ok"});
}

TEST(InstanceSocket, ABusyReceiverNeverHoldsTheSenderPastItsTime) {
  std::string name = TestName("busy");
  Inbox inbox;
  InstanceReceiver r;
  ASSERT_EQ(r.Start(name, ::getuid(), inbox.Fn(), 1000), 1);
  RawClient silent(name);  // occupies the receiver for its full second
  ASSERT_TRUE(silent.Connected());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Instance_SendHandOver(name, Instance_HandOverText({"/a"}), 300));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  // 700 lies between the sender's limit of 300 ms and the receiver's 1000 ms, so passing means
  // that the sender's own limit ended the wait.
  EXPECT_LT(ms, 700);
  EXPECT_EQ(inbox.Count(), 0u);
}

TEST(InstanceSocket, ANameHeldByAnotherUserGetsNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a holder as another user";
  const std::string program = "/tmp/" + TestName("squatter") + "/kestavine";
  const std::string name = Instance_Name(program);
  const uid_t us = ::getuid();
  // The child writes to ready once it holds the name, and to told whenever it is handed paths.
  int ready[2], told[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(told), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user claims the name first and would serve us.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    InstanceReceiver squatter;
    int fd = told[1];
    // The child is started to serve our own user id, so it would accept us. Only a check on the
    // sending side, of who holds the name, can keep the paths back.
    if (squatter.Start(name, us, [fd](std::vector<std::string>) { (void)!::write(fd, "x", 1); }) != 1)
      ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    ::sleep(5);  // ended by the parent
    ::_exit(0);
  }
  char c = 0;
  pollfd p{ready[0], POLLIN, 0};
  // The parent keeps its own copy of the pipe's write end, so a child that exits early causes no
  // end of file. The time limit turns that case into a failure instead of a hang.
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  EXPECT_FALSE(Instance_SendHandOver(name, Instance_HandOverText({"/home/u/secret.torrent"}), 500));
  pollfd q{told[0], POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 300), 0) << "the other user's process received the paths";
  // A start then runs on its own instead of handing over and ending.
  const std::string savedProgram = ProgramFile;
  // ProgramFile is global, so it is aimed at the path whose name the child holds for this one call
  // and then put back.
  ProgramFile = program;
  EXPECT_EQ(Main_IsAlreadyRunning({"/home/u/secret.torrent"}), 0);
  ProgramFile = savedProgram;
  EXPECT_EQ(::poll(&q, 1, 300), 0) << "the other user's process received the paths";

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], told[0], told[1]}) ::close(fd);
}
