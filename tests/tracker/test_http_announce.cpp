/*
 * Tests the HTTP announce from the request text to the tracker state left behind. The first tests
 * call the request builder, the chunk decoder and the redirect resolver directly with tables of
 * inputs. The later ones start a scripted loopback server, register a torrent with its URL, run
 * Announce, and then read the outcome through TrackerCopy and PeersOf. Tracker state and timings
 * are global, so loops that run several exchanges reset the state before each one. The server must
 * exist before the URL is built, since the URL contains its port.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/tracker/tracker_test_util.h"
#include "tracker/http_announce.h"

using namespace trtest;

namespace {

class HttpAnnounce : public TrackerTest {};

// Base request for the builder tests. Callers change single fields, so a difference in the output
// can be traced to that field.
AnnounceRequest StartedRequest(const std::string& url) {
  AnnounceRequest r;
  r.Url = url;
  r.Port = 40001;
  r.Left = 1000;
  r.Event = EventStarted;
  r.InfoHash.fill(0xAA);
  r.Key = "0012ABCD";
  return r;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST_F(HttpAnnounce, RequestIsByteExact) {
  std::string url = "http://127.0.0.1:6969/announce";
  // The info hash is 20 raw bytes, each written as a percent sign and two hex digits, hence twenty
  // copies of %AA.
  std::string hash = Repeat("%AA", 20);
  std::string peer = "%2D%6B%78%31%32%30%30%2D%41%42%43%44%45%46%61%62%63%64%65%66";
  EXPECT_EQ(Tracker_BuildAnnounceRequest(StartedRequest(url), Tracker_SplitUrl(url)),
            "GET /announce?info_hash=" + hash + "&peer_id=" + peer +
                "&port=40001&uploaded=0&downloaded=0&left=1000&compact=1&key=0012ABCD"
                "&event=started&numwant=200&no_peer_id=0 HTTP/1.1\r\n"
                "Host: 127.0.0.1:6969\r\nUser-Agent: Kestavine\r\nAccept-Encoding: gzip\r\n"
                "Connection: close\r\n\r\n");

  struct Case {
    std::string url;
    uint8_t event;
    std::string trackerId;
    std::string lineStart;
    std::string inLine;
    std::string host;
  };
  // The rows cover choices made by the builder: a URL without a path gets /announce, an existing
  // query is continued with "&" in place of "?", port 0 is left out of Host, and EventNone
  // produces no event parameter.
  const Case cases[] = {
      {"http://h", EventNone, "", "GET /announce?info_hash=%AA", "&left=1000&compact=1&key=0012ABCD&numwant=200&no_peer_id=0 ", "Host: h\r\n"},
      {"http://h:8080/a/b?x=1", EventStopped, "", "GET /a/b?x=1&info_hash=", "&event=stopped&", "Host: h:8080\r\n"},
      {"http://h:0/a", EventCompleted, "", "GET /a?info_hash=", "&event=completed&", "Host: h\r\n"},
      // A tracker id with a space, "&" and CR LF cannot break the request line.
      {"http://h/a", EventNone, "a b&\r\n", "GET /a?info_hash=", "&numwant=200&trackerid=%61%20%62%26%0D%0A&no_peer_id=0 HTTP/1.1\r\n", "Host: h\r\n"},
  };
  for (const Case& c : cases) {
    AnnounceRequest r = StartedRequest(c.url);
    r.Event = c.event;
    r.ServerTrackerId = c.trackerId;
    std::string t = Tracker_BuildAnnounceRequest(r, Tracker_SplitUrl(c.url));
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // scan the rest of the text.
    EXPECT_EQ(t.rfind(c.lineStart, 0), 0u) << c.url << "\n" << t;
    EXPECT_NE(t.find(c.inLine), std::string::npos) << c.url << "\n" << t;
    EXPECT_NE(t.find(c.host), std::string::npos) << c.url << "\n" << t;
    // " HTTP/1.1" is 9 characters long, so the first line break must be the one that ends the
    // request line. A raw CR LF coming from the tracker id would be found earlier and fail here.
    EXPECT_EQ(t.find("\r\n"), t.find(" HTTP/1.1\r\n") + 9) << c.url;
  }
}

TEST_F(HttpAnnounce, ChunkedDecoding) {
  std::string body26 = "d8:intervali900e5:peers0:e";
  // The chunk sizes below are written by hand as 1a, which is 26 in hex, so the body must keep
  // this length.
  ASSERT_EQ(body26.size(), 26u);
  struct Case {
    std::string raw;
    std::string le;
    size_t expect;
  };
  // The third row splits the body into 10 bytes ("a") and 16 bytes ("10"), proving sizes are read
  // as hex and the parts are joined. Rows expecting 0 are ones the decoder turns down.
  const Case cases[] = {
      {"1a\r\n" + body26 + "\r\n0\r\n\r\n", "\r\n", 26},
      {"1A\n" + body26 + "\n0\n\n", "\n", 26},
      {"a\r\n" + body26.substr(0, 10) + "\r\n10\r\n" + body26.substr(10) + "\r\n0\r\n\r\n", "\r\n", 26},
      {"1a;x=1\r\n" + body26 + "\r\n0\r\n\r\n", "\r\n", 0},       // extension
      {"1a\r\n" + body26 + "\r\n0\r\nX-T: 1\r\n\r\n", "\r\n", 0},  // trailer
      {"1b\r\n" + body26 + "\r\n", "\r\n", 0},                    // longer than the data
      {"FFFFFFFFFFFFFFFFF\r\nxx\r\n", "\r\n", 0},                 // size that cannot fit
      {"0\r\n\r\n", "\r\n", 0},                                   // nothing decoded
  };
  for (const Case& c : cases) {
    // "HEAD" stands in for a response header, and decoding starts after it at offset 4. On success
    // the buffer holds the decoded body alone; on 0 it must be unchanged, so that a caller can
    // still use the raw bytes.
    std::string buf = "HEAD" + c.raw;
    size_t n = Tracker_DecodeChunked(buf, 4, buf.size(), c.le);
    EXPECT_EQ(n, c.expect) << c.raw;
    if (c.expect) {
      EXPECT_EQ(buf, body26);
    } else {
      EXPECT_EQ(buf, "HEAD" + c.raw);
    }
  }
}

TEST_F(HttpAnnounce, RedirectTargets) {
  struct Case {
    std::string base, location, expect;
  };
  // An empty expectation means the redirect is refused. Otherwise the location is resolved against
  // the base: "/path" keeps scheme, host and port, "next" replaces the last path segment, "?q"
  // keeps the whole path, and "//host" keeps only the scheme. Letter case is preserved and a
  // fragment is cut off.
  const Case cases[] = {
      {"http://a.b:81/x/announce?k=1", "/Up/Path?q=1", "http://a.b:81/Up/Path?q=1"},
      {"http://a.b/x/announce", "next?q=1", "http://a.b/x/next?q=1"},
      {"http://a.b/x/announce", "?q=2", "http://a.b/x/announce?q=2"},
      {"http://a.b/x", "//c.d/e", "http://c.d/e"},
      {"http://a.b/x", "HTTP://C.d/E#frag", "HTTP://C.d/E"},
      {"http://a.b/x", "https://c.d/e", "https://c.d/e"},
      {"https://a.b/x", "http://c.d/e", ""},  // never down to plain text
      {"https://a.b/x", "/e", "https://a.b/e"},
      {"http://a.b/x", "udp://c.d:80/e", ""},
      {"http://a.b/x", "ftp://c.d/e", ""},
      // Blanks and control bytes would go into the request line.
      {"http://a.b/x", "http://c.d/e\nSET k v", ""},
      {"http://a.b/x", "/e\r\nX: y", ""},
      {"http://a.b/x", "/e f", ""},
      {"http://a.b/x", "e\x01", ""},
      {"http://a.b/x", "?q=\x7f", ""},
      {"http://a.b/x", "/e#\n", "http://a.b/e"},  // the fragment is never sent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tracker_ResolveLocation(c.base, c.location), c.expect) << c.base << " " << c.location;
  }
}

// Each case runs a whole exchange against a scripted server and ends with the status text the
// trackers page would show.
TEST_F(HttpAnnounce, ScriptedServerOutcomes) {
  const std::string good = GoodBody();
  // In zlib's window bits, 31 selects a gzip wrapper and 15 a zlib one, so the same body is
  // available in both formats.
  const std::string gz = Deflate(good, 31);
  const std::string zl = Deflate(good, 15);
  const std::string head = "HTTP/1.1 200 OK\r\n";
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  {
    char size[16];
    // The first chunk carries 10 bytes, size "a"; the second size is computed and printed in hex
    // because the length of the body is not fixed here.
    snprintf(size, sizeof size, "%zx", good.size() - 10);
    chunked += std::string("a\r\n") + good.substr(0, 10) + "\r\n" + size + "\r\n" + good.substr(10) +
               "\r\n0\r\n\r\n";
  }
  // 70000 bytes without a declared length go past the limit of 65,536, so the overflow has to be
  // noticed while reading.
  std::string big = head + "\r\n" + std::string(70000, 'x');
  // Sends a byte at a time so that data keeps arriving. Waiting for silence would not end this
  // exchange; only the overall deadline does, which its row sets to 400 ms.
  std::vector<Step> trickle{{head, 0}};
  for (int i = 0; i < 400; ++i) trickle.push_back({"X", 10});
  auto redirect = [](const std::string& loc) {
    return ConnScript{{{"HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\n\r\n", 0}}};
  };
  // Eleven redirects are followed by a good reply. The row expects a connect error and no peers,
  // so the client has to give up before it gets to that last answer.
  std::vector<ConnScript> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(redirect("/hop" + std::to_string(i)));
  eleven.push_back(ConnScript{{{Http200(good), 0}}});

  struct Case {
    const char* name;
    std::vector<ConnScript> conns;
    std::string status;
    size_t peers;
    // Defaults for the rows that list only four or five values. Members must stay in this order,
    // as the rows are filled by position.
    int deadlineMs = 3000;
    uint64_t maxMs = 1500;
  };
  // The time limit is part of some expectations. The kept-open row holds the connection for 1000
  // after the body but must finish within 600, which works only if Content-Length ends the read.
  // The row closed before any byte must return within 200, so neither waiting nor retrying is
  // acceptable there.
  std::vector<Case> cases = {
      {"header split over reads",
       {{{{"HTTP/1.1 200 OK\r\nConte", 15}, {"nt-Length: " + std::to_string(good.size()) + "\r\n\r\n" + good, 0}}}},
       "", 2},
      {"content-length body over receives, connection kept open",
       {{{{Http200(good).substr(0, 60), 15}, {Http200(good).substr(60), 1000}}}},
       "", 2, 3000, 600},
      {"silence ends a body without length", {{{{head + "\r\n" + good, 400}}}}, "", 2},
      {"end of stream ends a body without length", {{{{head + "\r\n" + good, 0}}}}, "", 2, 3000, 200},
      {"closed before any byte: no spin, no wait", {{{}}}, kTrNoGetReply, 0, 3000, 200},
      {"silent tracker", {{{{"", 800}}}}, kTrNoGetReply, 0},
      {"no status line", {{{{"garbage\r\n\r\n" + good, 0}}}}, kTrNoGetReply, 0},
      {"chunked", {{{{chunked, 0}}}}, "", 2},
      {"chunk extension leaves the raw body",
       {{{{head + "Transfer-Encoding: chunked\r\n\r\n1a;x=1\r\n" + std::string(26, 'd') + "\r\n0\r\n\r\n", 0}}}},
       kTrBadReply, 0},
      {"gzip with its header", {{{{Http200(gz, "Content-Encoding: gzip\r\n"), 0}}}}, "", 2},
      {"gzip found by its magic", {{{{Http200(gz), 0}}}}, "", 2},
      {"zlib stream", {{{{Http200(zl, "Content-Encoding: deflate\r\n"), 0}}}}, "", 2},
      {"broken gzip is no reply", {{{{Http200(gz.substr(0, gz.size() / 2)), 0}}}}, kTrBadReply, 0},
      {"404", {{{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0}}}}, "Ошибка \"404 Not Found\".", 0},
      {"over 65,536 bytes", {{{{big, 0}}}}, kTrOverflow, 0},
      {"huge content-length", {{{{head + "Content-Length: 99999999999999999999999\r\n\r\n", 300}}}}, kTrOverflow, 0},
      {"empty body", {{{{head + "Content-Length: 0\r\n\r\n", 0}}}}, kTrNoGetReply, 0},
      {"html page", {{{{Http200("<html><body>d</body></html>"), 0}}}}, kTrBadReply, 0},
      {"failure reason", {{{{Http200("d14:failure reason4:nopee"), 0}}}}, "nope", 0},
      {"reset before the header", {{{{"HTTP/1.1 2", 20}}, true}}, Tracker_ErrorText(ECONNRESET), 0},
      {"relative redirect",
       {redirect("/Other/Path?x=1"), ConnScript{{{Http200(good), 0}}}}, "", 2},
      {"redirect chain of 11", eleven, kTrConnectError, 0, 3000, 2500},
      {"redirect to a closed port", {redirect("http://127.0.0.1:1/x")}, kTrConnectError, 0},
      {"trickle cut by the deadline", {{trickle}}, kTrNoGetReply, 0, 400, 900},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Peers and tracker state from the previous row would otherwise count towards this one.
    ResetGlobals();
    Tracker_Timings().DeadlineMs = c.deadlineMs;
    ScriptServer server(c.conns);
    std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/announce";
    AddTorrent({url});
    uint64_t t0 = NowMs();
    EXPECT_EQ(Announce(url), 1);
    uint64_t took = NowMs() - t0;
    TrackerInfo tr = TrackerCopy(url);
    EXPECT_EQ(tr.StatusText, c.status);
    EXPECT_EQ(PeersOf().size(), c.peers);
    // Even rows with an error status expect 0 here: a bad answer is not counted as a failed
    // contact.
    EXPECT_EQ(tr.FailCount, 0);  // every case reached the tracker
    EXPECT_EQ(tr.PendingEvent, EventNone);
    // Only a clean reply acknowledges the started event.
    EXPECT_EQ(tr.AckEvent, c.status.empty() ? EventStarted : EventNone);
    // A failure reason is a well-formed answer, so "nope" leaves Failed at 0, although the check
    // above shows that it does not acknowledge the started event. The other error texts set
    // Failed.
    EXPECT_EQ(tr.Failed, c.status.empty() || c.status == "nope" ? 0 : 1);
    EXPECT_LT(took, c.maxMs);
  }
}

TEST_F(HttpAnnounce, RedirectHopIsSentAsGivenWithoutParameters) {
  // The first connection redirects and the second serves the real reply, so success depends on the
  // client opening a new connection to the same port.
  ScriptServer server({ConnScript{{{"HTTP/1.1 302 Found\r\nLocation: /Up/CASE?a=B\r\n\r\n", 0}}},
                       ConnScript{{{Http200(GoodBody()), 0}}}});
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/announce";
  AddTorrent({url});
  Announce(url);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rfind("GET /announce?info_hash=", 0), 0u);
  // The whole second request is compared: the path keeps its capitals, the query is only what
  // Location gave, and no info_hash or other announce parameter is added.
  EXPECT_EQ(reqs[1], "GET /Up/CASE?a=B HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                         "\r\nUser-Agent: Kestavine\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(TrackerCopy(url).StatusText, "");
  EXPECT_EQ(PeersOf().size(), 2u);
}

// A Location with a bare line feed (or another blank or control byte) is not followed: the
// chain ends as a failed hop and the server it names hears nothing.
TEST_F(HttpAnnounce, RedirectWithControlBytesIsNotFollowed) {
  // The target would answer with a good body, so following the redirect would show up both as a
  // recorded request and as peers.
  ScriptServer target({ConnScript{{{Http200(GoodBody()), 0}}}});
  const std::string to = "http://127.0.0.1:" + std::to_string(target.Port()) + "/x";
  // Four forms of the same location, with a line feed, a space, a tab and a DEL byte. Each starts
  // with a usable URL, so cutting the text at the bad byte would also reach the target.
  for (const std::string& loc : {to + "\nSET k v", to + " SET k v", to + "\tX", to + "\x7f"}) {
    SCOPED_TRACE(loc);
    ResetGlobals();
    ScriptServer first({ConnScript{{{"HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\n\r\n", 0}}}});
    std::string url = "http://127.0.0.1:" + std::to_string(first.Port()) + "/announce";
    AddTorrent({url});
    EXPECT_EQ(Announce(url), 1);
    // The original tracker was contacted exactly once, so the error comes from the refused hop and
    // not from a failed first connection.
    EXPECT_EQ(first.Requests().size(), 1u);
    EXPECT_EQ(TrackerCopy(url).StatusText, kTrConnectError);
    EXPECT_TRUE(PeersOf().empty());
  }
  EXPECT_TRUE(target.Requests().empty());

  // Nor is such a URL ever written into a request.
  const std::string bad = to + "\r\nFLUSHALL\r\nX:";
  // The builder answers a URL holding CR LF with an empty string, so there are no partial request
  // bytes to send.
  EXPECT_EQ(Tracker_BuildAnnounceRequest(StartedRequest(bad), Tracker_SplitUrl(bad)), "");
}
