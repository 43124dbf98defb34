/*
 * Runs tracker announces against small scripted TCP and UDP servers on the loopback address and
 * checks the state they leave behind. A test puts a torrent into the global list with AddTorrent,
 * adjusts its tracker through WithTracker, runs one exchange with Announce and reads the outcome
 * with TrackerCopy, PeersOf or the server's record of requests. Announce returns once the exchange
 * has ended, so results can be checked straight after it. Torrents, queue and settings are global,
 * so tests that loop over cases call ResetGlobals before each one. A callback given to OnRequest
 * changes the state while an exchange is running.
 */
#include <gtest/gtest.h>

#include "core/misc.h"
#include "tests/tracker/tracker_test_util.h"

using namespace trtest;

namespace {

class TrackerUpdate : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    // icons is static and outlives each test, so what an earlier test recorded has to be cleared
    // here.
    icons.clear();
    Tracker_SetRowIconHook(&RecordIcon);
  }
  void TearDown() override {
    // Both hooks are removed even though only one test sets the client name hook: they are global,
    // and a test that stops at a failed assert never reaches any clean-up of its own.
    Tracker_SetRowIconHook(nullptr);
    Tracker_SetClientNameHook(nullptr);
    TrackerTest::TearDown();
  }
  // Static because it is registered as a plain function and gets no fixture object; hence the
  // static list too.
  static void RecordIcon(int row, int icon) { icons.push_back({row, icon}); }
  static std::vector<std::pair<int, int>> icons;
};
std::vector<std::pair<int, int>> TrackerUpdate::icons;

std::string Url(const ScriptServer& s, const std::string& path = "/announce") {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
}

// A port nobody listens on.
std::string ClosedUrl() {
  // The server is there just to obtain a free port number. It is destroyed when the function
  // returns, after the address has been built, so later connections find no listener.
  ScriptServer s({});
  return Url(s);
}

// One connection script per body: the first announce gets the first body, the next one the second.
// A test that announces more than once to a server has to supply that many.
std::vector<ConnScript> Replies(const std::vector<std::string>& bodies) {
  std::vector<ConnScript> out;
  for (const std::string& b : bodies) out.push_back(ConnScript{{{Http200(b), 0}}});
  return out;
}

}  // namespace

TEST_F(TrackerUpdate, UrlSplit) {
  // suffix is the port as written in the URL. It is empty when no usable port was given, and port
  // then falls back to the default of the scheme.
  struct Case {
    std::string url, host;
    uint16_t port;
    std::string suffix;
    bool udp, tls;
  };
  // A port of 0, one that is not a number and one above 65535 are treated as not given. A written
  // port equal to the default still yields a suffix, as ":80" shows. A URL without a scheme is
  // taken as HTTP, and an empty host is passed on for the caller to refuse.
  const Case cases[] = {
      {"udp://t.example:6969/announce", "t.example", 6969, ":6969", true, false},
      {"UDP://t.example:6969", "t.example", 6969, ":6969", true, false},
      {"http://h/a", "h", 80, "", false, false},
      {"http://h:8080/a", "h", 8080, ":8080", false, false},
      {"http://h:0/a", "h", 80, "", false, false},
      {"http://h:x1/a", "h", 80, "", false, false},
      {"http://h:99999/a", "h", 80, "", false, false},
      {"https://h/a", "h", 443, "", false, true},
      {"https://h:8443/a", "h", 8443, ":8443", false, true},
      {"http://:80/a", "", 80, ":80", false, false},
      {"h:81/a", "h", 81, ":81", false, false},
  };
  for (const Case& c : cases) {
    TrackerUrl u = Tracker_SplitUrl(c.url);
    EXPECT_EQ(u.Host, c.host) << c.url;
    EXPECT_EQ(u.Port, c.port) << c.url;
    EXPECT_EQ(u.HostSuffix, c.suffix) << c.url;
    EXPECT_EQ(u.Udp, c.udp) << c.url;
    EXPECT_EQ(u.Tls, c.tls) << c.url;
  }
}

TEST_F(TrackerUpdate, EmptyHostAndVanishedJobs) {
  AddTorrent({"http://:80/a"});
  // The result tells whether the job's tracker was found, not whether the announce worked. A bad
  // address therefore gives 1 with the failure noted in the tracker, while an unknown URL or an
  // unknown torrent gives 0.
  EXPECT_EQ(Announce("http://:80/a"), 1);
  TrackerInfo tr = TrackerCopy("http://:80/a");
  EXPECT_EQ(tr.StatusText, kTrBadAddress);
  EXPECT_EQ(tr.FailCount, 1);
  EXPECT_EQ(tr.PendingEvent, EventStarted);
  EXPECT_EQ(Announce("http://other/"), 0);
  EXPECT_EQ(Tracker_Update(TrackerJob{"bbbb", "http://:80/a", 0, 1}), 0);
}

TEST_F(TrackerUpdate, BackOffKeepsTheStartedEventUntilATrackerAnswers) {
  std::string closed = ClosedUrl();
  AddTorrent({closed});
  // The waiting times after the first to the sixth failure in a row. The failure count stops at 5,
  // so the fifth and sixth waits are the same.
  const int expected[] = {60, 120, 240, 600, 1200, 1200};
  for (int want : expected) {
    Announce(closed);
    TrackerInfo tr = TrackerCopy(closed);
    EXPECT_EQ(tr.StatusText, kTrConnectError);
    // A failure overwrites the countdown still running from the previous one, unlike a successful
    // reply, which keeps a running countdown.
    EXPECT_EQ(tr.Countdown, want);
    EXPECT_EQ(tr.Interval, want);
    EXPECT_EQ(tr.Failed, 1);
    // The tracker has not heard of the start yet, so the event must stay pending. Clearing it
    // would make the first announce that gets through a regular one.
    EXPECT_EQ(tr.PendingEvent, EventStarted);
    EXPECT_EQ(tr.AckEvent, EventNone);
  }
  EXPECT_EQ(TrackerCopy(closed).FailCount, 5);
  // The same tracker answers at last: the count resets and the started event goes out.
  ScriptServer server(Replies({GoodBody()}));
  std::string url = Url(server);
  // The address is swapped inside the existing tracker entry, so the failure count and the pending
  // event carry over. A new entry would start with a clean count and prove nothing.
  WithTracker(closed, [&](TorrentEntry&, TrackerInfo& tr) { tr.Url = url; });
  Announce(url);
  TrackerInfo tr = TrackerCopy(url);
  EXPECT_EQ(tr.FailCount, 0);
  EXPECT_EQ(tr.AckEvent, EventStarted);
  EXPECT_EQ(tr.PendingEvent, EventNone);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].find("&event=started&"), std::string::npos);
}

TEST_F(TrackerUpdate, CountdownFromTheIntervals) {
  struct Case {
    std::string body;
    int32_t countdownBefore;
    int32_t interval, minInterval, countdown;
  };
  // Both intervals are raised to at least 60, and a missing minimum counts as 60. With no
  // countdown running, the larger of the two is used in the second and third case: 120 and 300
  // give 300. The first case, with both values below the floor, gives 1200 instead.
  const Case cases[] = {
      {"d8:intervali30e12:min intervali20ee", 0, 60, 60, 1200},
      {"d8:intervali1800ee", 0, 1800, 60, 1800},
      {"d8:intervali120e12:min intervali300ee", 0, 120, 300, 300},
      {"d8:intervali1800ee", 2, 1800, 60, 2},  // a running countdown is kept
  };
  for (const Case& c : cases) {
    ResetGlobals();
    ScriptServer server(Replies({c.body}));
    std::string url = Url(server);
    AddTorrent({url});
    WithTracker(url, [&](TorrentEntry&, TrackerInfo& tr) {
      tr.Countdown = c.countdownBefore;
      // AddTorrent leaves a start pending, as other tests here rely on. Clearing it makes this a
      // regular announce.
      tr.PendingEvent = EventNone;
    });
    Announce(url);
    TrackerInfo tr = TrackerCopy(url);
    EXPECT_EQ(tr.Interval, c.interval) << c.body;
    EXPECT_EQ(tr.MinInterval, c.minInterval) << c.body;
    EXPECT_EQ(tr.Countdown, c.countdown) << c.body;
  }
}

TEST_F(TrackerUpdate, WarningWithPeersIsUsedButNotAcknowledged) {
  // The reply carries a warning next to usable data. Peers and tracker id are taken from it and it
  // does not count as failed, but the started event is not marked as acknowledged.
  ScriptServer server(Replies({"d15:warning message5:watch5:peers6:" +
                               Compact({{"10.0.0.9", 7000}}) + "10:tracker id2:T1e"}));
  std::string url = Url(server);
  AddTorrent({url});
  Announce(url);
  TrackerInfo tr = TrackerCopy(url);
  EXPECT_EQ(tr.StatusText, "watch");
  EXPECT_EQ(tr.HasMessage, 1);
  EXPECT_EQ(tr.Failed, 0);
  EXPECT_EQ(tr.AckEvent, EventNone);
  EXPECT_EQ(tr.ServerTrackerId, "T1");
  EXPECT_EQ(PeersOf().size(), 1u);
  // Not working: the row turns to the failing icon of a downloading torrent.
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0], std::make_pair(0, 20));
}

TEST_F(TrackerUpdate, RepliesToStoppedAndCompletedAreNotApplied) {
  for (uint8_t ev : {EventStopped, EventCompleted}) {
    ResetGlobals();
    ScriptServer server(Replies({GoodBody()}));
    std::string url = Url(server);
    AddTorrent({url});
    WithTracker(url, [&](TorrentEntry&, TrackerInfo& tr) {
      tr.PendingEvent = ev;
      // Stands for a session the tracker already knows, so the check at the end can tell a changed
      // acknowledgement from an untouched one.
      tr.AckEvent = EventStarted;
    });
    Announce(url);
    TrackerInfo tr = TrackerCopy(url);
    EXPECT_TRUE(PeersOf().empty());
    EXPECT_EQ(tr.Seeders, 0);
    EXPECT_EQ(tr.PendingEvent, EventNone);
    // A stop is recorded as the last acknowledged event. Completed is not: the tracker goes on
    // being treated as started.
    EXPECT_EQ(tr.AckEvent, ev == EventStopped ? EventStopped : EventStarted);
  }
}

// The user stops the torrent while its started exchange runs: the started reply is applied to
// the started event, and the stop stays pending and is queued to go out.
TEST_F(TrackerUpdate, EventSetDuringTheExchangeIsKeptAndQueued) {
  ScriptServer server(Replies({GoodBody()}));
  std::string url = Url(server);
  AddTorrent({url});
  // The callback runs after the request has arrived and before the reply is applied. Handling of
  // the reply may therefore clear only the event that was sent, not whatever is pending by then.
  server.OnRequest([&] {
    WithTracker(url, [&](TorrentEntry&, TrackerInfo& tr) { tr.PendingEvent = EventStopped; });
  });
  Announce(url);
  TrackerInfo tr = TrackerCopy(url);
  EXPECT_EQ(tr.AckEvent, EventStarted);
  EXPECT_EQ(tr.PendingEvent, EventStopped);
  std::lock_guard<plat::Mutex> lk(TrackerQueueMutex);
  ASSERT_EQ(TrackerQueue.size(), 1u);
  EXPECT_EQ(TrackerQueue.front().Url, url);
  EXPECT_EQ(TrackerQueue.front().Event, EventStopped);
  // Not in progress means that the entry still waits for a worker to take it.
  EXPECT_EQ(TrackerQueue.front().InProgress, 0);
}

// The same when the exchange fails: the stop is not lost behind the back-off.
TEST_F(TrackerUpdate, EventSetDuringAFailedExchangeIsQueued) {
  // Declared ahead of the server because the callback refers to it, while its value needs the port
  // the server is given. No datagram arrives before Announce, by which time it is filled in.
  std::string url;
  UdpServer server([&](const std::string&, int) -> std::vector<std::string> {
    WithTracker(url, [&](TorrentEntry&, TrackerInfo& tr) { tr.PendingEvent = EventStopped; });
    // No datagrams go back, so the exchange ends as one without a reply.
    return {};
  });
  url = "udp://127.0.0.1:" + std::to_string(server.Port()) + "/a";
  AddTorrent({url});
  // Begins with a regular announce in a running session. The stop found at the end can then only
  // come from the callback.
  WithTracker(url, [&](TorrentEntry&, TrackerInfo& tr) {
    tr.PendingEvent = EventNone;
    tr.AckEvent = EventStarted;
  });
  Announce(url);
  TrackerInfo tr = TrackerCopy(url);
  EXPECT_EQ(tr.StatusText, kTrNoUdpReply);
  EXPECT_EQ(tr.FailCount, 1);
  EXPECT_EQ(tr.PendingEvent, EventStopped);
  std::lock_guard<plat::Mutex> lk(TrackerQueueMutex);
  ASSERT_EQ(TrackerQueue.size(), 1u);
  EXPECT_EQ(TrackerQueue.front().Event, EventStopped);
}

// A start in the window before the tracker's "stopped" went out (still queued, or its exchange
// never got through) keeps the session, which the stop never ended: a regular announce with the
// figures. A start once that "stopped" has gone out begins a new session, whether the tracker
// is still answering, has answered or never does: a "started" follows with the figures from 0.
TEST_F(TrackerUpdate, AStartAfterAStopIsANewSessionOnlyWhenTheStoppedWentOut) {
  enum When { BeforeTheStop, DuringTheStop, AfterTheStop };
  enum Stop { Answered, Unanswered, Unreached };
  // newSession is the expected outcome: true means the figures restart at 0 and a "started" is
  // queued, false that the old session goes on with its figures.
  const struct {
    When start;
    Stop stop;
    bool newSession;
    const char* what;
  } cases[] = {
      {BeforeTheStop, Answered, false, "started while the stop waits in the queue"},
      {AfterTheStop, Unreached, false, "started after the stop could not reach the tracker"},
      {DuringTheStop, Answered, true, "started while the tracker answers the stop"},
      {DuringTheStop, Unanswered, true, "started while the stop goes out, never answered"},
      {AfterTheStop, Unanswered, true, "started after the stop went out without an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetGlobals();
    // The first connection answers the stop, or with an empty text gives no HTTP reply at all. The
    // second connection serves the "started" of a new session. In the Unreached case neither is
    // used, as the URL points to a closed port.
    ScriptServer server({ConnScript{{{c.stop == Answered ? Http200(GoodBody()) : "", 0}}},
                         ConnScript{{{Http200(GoodBody()), 0}}}});
    const std::string url = c.stop == Unreached ? ClosedUrl() : Url(server);
    AddTorrent({url});
    // A session in progress with its stop pending. The 5000 bytes show later whether the figures
    // were kept, and the countdown of 300 whether it was cut short.
    WithTracker(url, [&](TorrentEntry&, TrackerInfo& tr) {
      tr.AckEvent = EventStarted;
      tr.PendingEvent = EventStopped;
      tr.Uploaded = 5000;
      tr.Countdown = 300;
    });
    auto start = [] { Tracker_SetTorrentEvent(kKey, EventStarted); };
    if (c.start == BeforeTheStop) start();
    if (c.start == DuringTheStop) server.OnRequest(start);
    Announce(url);
    // Without this the second announce would run the start again in the middle of its own
    // exchange.
    server.OnRequest(nullptr);
    if (c.start == AfterTheStop) start();
    std::vector<std::string> sent = server.Requests();
    if (c.stop != Unreached) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_NE(sent[0].find("&uploaded=5000&"), std::string::npos);
      // A start that comes first withdraws the queued stop, so the request goes out as a regular
      // announce without an event.
      EXPECT_EQ(sent[0].find("&event=stopped") != std::string::npos, c.start != BeforeTheStop);
    }
    TrackerInfo tr = TrackerCopy(url);
    if (!c.newSession) {
      EXPECT_EQ(tr.PendingEvent, EventNone);
      EXPECT_EQ(tr.AckEvent, EventStarted);
      EXPECT_EQ(tr.Uploaded, 5000);
      EXPECT_EQ(tr.Countdown, 2);  // announced to again, as the stop dropped the known peers
      if (c.stop == Answered) {
        EXPECT_EQ(sent[0].find("&event="), std::string::npos);
      }
      continue;
    }
    // Without an answer the acknowledged event still says started, although the stop did go out.
    // The acknowledgement alone therefore cannot decide whether a new session begins.
    EXPECT_EQ(tr.AckEvent, c.stop == Answered ? EventStopped : EventStarted);
    EXPECT_EQ(tr.PendingEvent, EventStarted);
    EXPECT_EQ(tr.Uploaded, 0);
    {
      // The inner block releases the queue lock before the next Announce.
      std::lock_guard<plat::Mutex> lk(TrackerQueueMutex);
      ASSERT_EQ(TrackerQueue.size(), 1u);
      EXPECT_EQ(TrackerQueue.front().Event, EventStarted);
    }
    Announce(url);
    sent = server.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].find("&uploaded=0&"), std::string::npos);
    EXPECT_NE(sent[1].find("&event=started"), std::string::npos);
    EXPECT_EQ(TrackerCopy(url).AckEvent, EventStarted);
    // The acknowledged start clears the mark, so a later start is not mistaken for one that
    // follows a stop.
    EXPECT_EQ(TrackerCopy(url).StopSent, 0);
  }
}

// Stop, start and stop again, the second stop coming while the new session's "started" waits:
// a "started" not yet out is dropped, as the tracker's last word from us is still "stopped"; one
// being answered has opened a session, and a "stopped" follows it.
TEST_F(TrackerUpdate, AStopOvertakingTheNewSessionsStartedLeavesTheTrackerStopped) {
  const struct {
    bool duringTheStarted;
    const char* what;
  } cases[] = {
      {false, "stopped again before the started went out"},
      {true, "stopped again while the tracker answers the started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetGlobals();
    ScriptServer server(Replies({GoodBody(), GoodBody()}));
    const std::string url = Url(server);
    AddTorrent({url});
    // Changes the torrent's state first and sets the event second, so the event is judged against
    // the state the torrent is now in.
    auto click = [&url](int state, int event) {
      WithTracker(url, [&](TorrentEntry& t, TrackerInfo&) { t.State = static_cast<int8_t>(state); });
      Tracker_SetTorrentEvent(kKey, event);
    };
    // The tracker's last word from this client is a "stopped" that was sent and acknowledged. That
    // makes the start below open a new session.
    WithTracker(url, [&](TorrentEntry& t, TrackerInfo& tr) {
      t.State = StateStopped;
      tr.AckEvent = EventStopped;
      tr.StopSent = 1;
      tr.PendingEvent = EventNone;
    });
    click(StateDownloading, EventStarted);
    auto stop = [&] { click(StateStopped, EventStopped); };
    if (c.duringTheStarted) server.OnRequest(stop);
    else stop();
    Announce(url);
    server.OnRequest(nullptr);
    std::vector<std::string> sent = server.Requests();
    if (!c.duringTheStarted) {
      // The start and the stop cancel out. The announce finds nothing pending for a stopped
      // torrent and makes no request.
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(TrackerCopy(url).PendingEvent, EventNone);
      EXPECT_EQ(TrackerCopy(url).AckEvent, EventStopped);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("&event=started"), std::string::npos);
    // The stop came after "started" had been sent, so it must outlive that reply and go out with
    // the next announce.
    EXPECT_EQ(TrackerCopy(url).PendingEvent, EventStopped);
    Announce(url);
    sent = server.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].find("&event=stopped"), std::string::npos);
    EXPECT_EQ(TrackerCopy(url).AckEvent, EventStopped);
  }
}

TEST_F(TrackerUpdate, PeersAreValidatedMergedAndCapped) {
  Tracker_SetClientNameHook([](const std::string& id) { return "client:" + id.substr(0, 3); });
  std::string pidA(20, 'a'), pidB(20, 'b');
  // Of these nine entries two survive. Network 0, broadcast, multicast, port 0 and this client's
  // own address are dropped, and the repeated address counts once.
  std::string compact = Compact({{"0.1.2.3", 1000},
                                 {"255.255.255.255", 1000},
                                 {"224.0.0.1", 1000},
                                 {"239.1.1.1", 1000},
                                 {"10.0.0.1", 0},
                                 {"127.0.0.1", 40001},  // ourselves
                                 {"127.0.0.1", 40002},
                                 {"10.0.0.2", 5000},
                                 {"10.0.0.2", 5000}});
  std::string dict = "d5:peersl"
                     "d7:peer id20:" + pidA + "2:ip8:10.0.0.24:porti5000ee"  // same address, an id
                     "d7:peer id20:" + LocalPeerId + "2:ip8:10.0.0.74:porti7000ee"
                     "d2:ip9:host.name4:porti7000ee"
                     "d2:ip3:::14:porti7000ee"
                     "d4:porti7000ee"
                     "d7:peer id20:" + pidB + "2:ip8:10.0.0.84:porti8000ee"
                     "ee";
  ScriptServer s1(Replies({"d5:peers" + Bstr(compact) + "e"}));
  ScriptServer s2(Replies({dict}));
  ScriptServer s3(Replies({"d5:peers" + Bstr(Compact({{"10.0.0.2", 5000}, {"127.0.0.1", 40002}})) + "e"}));
  AddTorrent({Url(s1), Url(s2), Url(s3)});
  // The order of the announces is part of the test. The third server repeats two addresses from
  // the first, and these must neither be added again nor change the tracker they are credited to.
  Announce(Url(s1));
  Announce(Url(s2));
  Announce(Url(s3));
  std::vector<std::tuple<std::string, uint16_t, int32_t, std::string>> got;
  for (const PeerAddress& p : PeersOf()) {
    got.emplace_back(p.Ip, p.Port, p.TrackerId, p.PeerId);
    EXPECT_EQ(p.FlagIcon, -1);
    EXPECT_EQ(p.Active, 0);
    EXPECT_EQ(p.IpNumber, static_cast<int32_t>(Misc_IpToLong(p.Ip)));
    EXPECT_EQ(p.ClientName, p.PeerId.empty() ? "" : "client:" + p.PeerId.substr(0, 3));
  }
  // The third value is the position in the torrent's tracker list of the one that first delivered
  // the peer.
  decltype(got) want = {{"127.0.0.1", 40002, 0, ""},
                        {"10.0.0.2", 5000, 0, ""},
                        {"10.0.0.2", 5000, 1, pidA},
                        {"10.0.0.8", 8000, 1, pidB}};
  EXPECT_EQ(got, want);

  // A reply holding more than numwant peers adds numwant of them.
  ResetGlobals();
  std::vector<std::pair<std::string, uint16_t>> many;
  for (int i = 0; i < 300; ++i) many.push_back({"10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 6881});
  ScriptServer s4(Replies({"d5:peers" + Bstr(Compact(many)) + "e"}));
  AddTorrent({Url(s4)});
  Announce(Url(s4));
  EXPECT_EQ(PeersOf().size(), 200u);
}



TEST_F(TrackerUpdate, SwarmTotalsMoveByTheDifference) {
  ScriptServer s1(Replies({"d8:completei5e10:incompletei7ee", "d8:completei2e10:incompletei1ee"}));
  ScriptServer s2(Replies({"d8:completei10e10:incompletei20ee"}));
  AddTorrent({Url(s1), Url(s2)});
  // Reads both totals under the list lock, so they belong to the same moment.
  auto totals = [] {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    return std::make_pair(Torrents.front().Stats.SeedersTotal, Torrents.front().Stats.LeechersTotal);
  };
  Announce(Url(s1));
  EXPECT_EQ(totals(), std::make_pair(5, 7));
  Announce(Url(s2));
  EXPECT_EQ(totals(), std::make_pair(15, 27));
  Announce(Url(s1));
  // The first tracker went from 5 and 7 to 2 and 1, so only the change is applied: 15 - 3 = 12 and
  // 27 - 6 = 21. Adding the new counts outright would give 17 and 28.
  EXPECT_EQ(totals(), std::make_pair(12, 21));
}

// Two trackers at the int32 limit must not wrap the sum; a negative count adds nothing.
TEST_F(TrackerUpdate, SwarmTotalsStayInRange) {
  const std::string top = "d8:completei2147483647e10:incompletei2147483647ee";
  ScriptServer s1(Replies({top, "d8:completei-5e10:incompletei4294967295ee"}));
  ScriptServer s2(Replies({top}));
  AddTorrent({Url(s1), Url(s2)});
  auto totals = [] {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    return std::make_pair(Torrents.front().Stats.SeedersTotal, Torrents.front().Stats.LeechersTotal);
  };
  Announce(Url(s1));
  Announce(Url(s2));
  EXPECT_EQ(totals(), std::make_pair(INT32_MAX, INT32_MAX));
  Announce(Url(s1));  // -5, and 2^32-1 read as -1
  TrackerInfo tr = TrackerCopy(Url(s1));
  EXPECT_EQ(tr.Seeders, 0);
  EXPECT_EQ(tr.Leechers, 0);
  // Once the sum has been capped it no longer shows what each tracker contributed, so after a
  // subtraction only the lower bound is checked.
  EXPECT_GE(totals().first, 0);
  EXPECT_GE(totals().second, 0);

  // The counts a tracker had are taken off again as they were added.
  TorrentEntry t;
  TrackerInfo one;
  AnnounceResponse r;
  r.Complete = -5;
  r.Incomplete = INT32_MIN;
  // The tracker has to remember the 0 that was counted, not the -5 it was sent. Otherwise the next
  // reply with 3 would add 3 - (-5) = 8 instead of 3.
  Tracker_UpdateSwarmTotals(t, one, r);
  EXPECT_EQ(std::make_pair(t.Stats.SeedersTotal, t.Stats.LeechersTotal), std::make_pair(0, 0));
  r.Complete = 3;
  r.Incomplete = 4;
  Tracker_UpdateSwarmTotals(t, one, r);
  EXPECT_EQ(std::make_pair(t.Stats.SeedersTotal, t.Stats.LeechersTotal), std::make_pair(3, 4));
}

// A URL with a blank or a control byte never reaches the network: its bytes would go into the
// request line, or into the UDP host and port, as they are.
TEST_F(TrackerUpdate, UnsafeUrlIsRefusedBeforeAnyConnection) {
  // Both servers really listen on the ports used below. A URL that slipped through would leave a
  // trace in their records, which the checks at the end look for.
  ScriptServer tcp({ConnScript{{{Http200(GoodBody()), 0}}}});
  UdpServer udp([](const std::string&, int) -> std::vector<std::string> { return {}; });
  const std::string port = std::to_string(tcp.Port());
  const std::string h = "http://127.0.0.1:" + port;
  const std::string u = "udp://127.0.0.1:" + std::to_string(udp.Port());
  // The unwanted bytes stand in the path, in the port and in the host, for all three schemes. The
  // NUL is added as a separate string because a literal would end at it.
  const std::string urls[] = {
      h + "/announce\r\nFLUSHALL\r\nX:",
      h + "/announce\nX",
      h + "/a b",
      h + "/a\tb",
      h + "/a\x7f",
      h + "/a" + std::string(1, '\0') + "b",
      h + "\x01/announce",
      "https://127.0.0.1:" + port + "/a\r\n",
      u + "\r\nX",
      u + "/announce\n",
      "udp://127.0.0.1\n:" + std::to_string(udp.Port()),
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    ResetGlobals();
    AddTorrent({url});
    EXPECT_EQ(Announce(url), 1);
    TrackerInfo tr = TrackerCopy(url);
    EXPECT_EQ(tr.StatusText, kTrBadAddress);
    EXPECT_EQ(tr.Failed, 1);
    EXPECT_EQ(tr.FailCount, 1);
    EXPECT_EQ(tr.PendingEvent, EventStarted);
  }
  EXPECT_TRUE(tcp.Requests().empty());
  EXPECT_TRUE(udp.Received().empty());
}

TEST_F(TrackerUpdate, RowIconFollowsTheLastWorkingTracker) {
  ScriptServer server(Replies({GoodBody()}));
  std::string url = Url(server);
  std::string closed = ClosedUrl();
  // Takes up row 0, so the icon call checked below has to carry the torrent's real row, 1, and not
  // a default of zero.
  AddTorrent({"http://127.0.0.1:1/x"}, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");  // row 0
  AddTorrent({url});                                                                 // row 1
  WithTracker(url, [&](TorrentEntry& t, TrackerInfo&) { t.State = StateSeeding; });
  Announce(url);
  EXPECT_TRUE(icons.empty());  // working, and it was not failing before
  WithTracker(url, [&](TorrentEntry&, TrackerInfo& tr) { tr.Url = closed; });
  Announce(closed);
  ASSERT_EQ(icons.size(), 1u);
  // A seeding torrent gets icon 22 where the downloading one in the warning test got 20. The call
  // comes on the change from working to failing.
  EXPECT_EQ(icons[0], std::make_pair(1, 22));
  // With PauseAll the flag follows but the icon is left alone.
  WithTracker(closed, [&](TorrentEntry& t, TrackerInfo& tr) {
    // Puts the flag back so that the next failure is a change again. Otherwise the lack of an icon
    // call would prove nothing about PauseAll.
    t.AllTrackersFailing = 0;
    tr.PendingEvent = EventNone;
  });
  PauseAll = 1;
  Announce(closed);
  EXPECT_EQ(icons.size(), 1u);
  WithTracker(closed, [&](TorrentEntry& t, TrackerInfo&) { EXPECT_EQ(t.AllTrackersFailing, 1); });
}

// A listener whose accept queue is full drops new SYNs, as a dead host would: the connect gives
// up after its time-out and the worker is free again.
TEST_F(TrackerUpdate, ConnectTimeOutAndDeadlineBoundTheExchange) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  listen(lfd, 0);
  socklen_t len = sizeof sa;
  // The socket was bound to port 0, so the system chose the port; it has to be read back before
  // others can connect to it.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would hold up the test itself. The
    // sockets stay open until the end so that the queue remains full.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/announce";
  AddTorrent({url});
  Tracker_Timings().ConnectTimeoutMs = 300;
  uint64_t t0 = NowMs();
  Announce(url);
  uint64_t took = NowMs() - t0;
  EXPECT_EQ(TrackerCopy(url).StatusText, kTrConnectError);
  EXPECT_EQ(TrackerCopy(url).FailCount, 1);
  // The lower bound shows that the connect really waited and was not refused at once; it leaves 50
  // ms of slack for the clock.
  EXPECT_GE(took, 250u);
  EXPECT_LT(took, 1500u);

  // The exchange's deadline also bounds the connect.
  Tracker_Timings().ConnectTimeoutMs = 15000;
  // With 15 seconds allowed for the connect, only the shorter deadline can end this announce
  // within the limit checked below.
  Tracker_Timings().DeadlineMs = 300;
  t0 = NowMs();
  Announce(url);
  took = NowMs() - t0;
  EXPECT_EQ(TrackerCopy(url).StatusText, kTrConnectError);
  EXPECT_LT(took, 1500u);
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

// A tracker that accepts and then says nothing at all holds the worker no longer than the
// deadline, even when the silence allowance is longer.
TEST_F(TrackerUpdate, SilentTrackerEndsAtTheDeadline) {
  // The connection is accepted but the script holds no bytes to send, so the failure is a missing
  // reply and not a failed connect.
  ScriptServer server({ConnScript{{{"", 700}}}});
  std::string url = Url(server);
  AddTorrent({url});
  Tracker_Timings().HttpFirstIdle = 10000;
  Tracker_Timings().DeadlineMs = 300;
  uint64_t t0 = NowMs();
  Announce(url);
  uint64_t took = NowMs() - t0;
  EXPECT_EQ(TrackerCopy(url).StatusText, kTrNoGetReply);
  // Ending close to 300 shows that the deadline was what stopped the wait, as the allowance for
  // silence is far longer.
  EXPECT_GE(took, 280u);
  EXPECT_LT(took, 1000u);
}
