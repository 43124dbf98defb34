/*
 * Tests the decoder that turns a bencoded tracker reply into an AnnounceResponse. A table covers
 * accepted and rejected inputs, including truncated ones that still count as usable. Further tests
 * check text fields and peer ids, very deep nesting, and thousands of mutated replies. Most cases
 * go through Decode, which pairs the error code with a fresh response, so values from one input
 * cannot leak into the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "tests/tracker/tracker_test_util.h"
#include "tracker/reply_decoder.h"

using namespace trtest;

namespace {

struct Decoded {
  int error;
  AnnounceResponse r;
};

Decoded Decode(const std::string& s) {
  Decoded d;
  d.error = Tracker_ParseResponse(s, d.r);
  return d;
}

}  // namespace

TEST(ReplyDecoder, Table) {
  // A compact peer takes 6 bytes, four for the address and two for the port, so two peers give the
  // 12 announced in the first row. 0x1AE1 is port 6881.
  const std::string two = Compact({{"1.2.3.4", 0x1AE1}, {"5.6.7.8", 80}});
  struct Case {
    const char* name;
    std::string body;
    int error;
    int32_t interval, minInterval;
    std::vector<std::pair<std::string, uint16_t>> peers;
  };
  const Case cases[] = {
      {"intervals and compact peers", "d8:intervali1800e12:min intervali900e5:peers12:" + two + "e", 0, 1800, 900,
       {{"1.2.3.4", 0x1AE1}, {"5.6.7.8", 80}}},
      {"compact length 0", "d5:peers0:8:intervali5ee", 0, 5, 0, {}},
      {"compact length 7 is skipped", "d5:peers7:abcdefg8:intervali77ee", 0, 77, 0, {}},
      {"compact string may not end the data", "d5:peers6:abcdef", 1, 0, 0, {}},
      {"dictionary peer with ip and port only", "d5:peersld2:ip7:9.8.7.64:porti6881eeee", 0, 0, 0, {{"9.8.7.6", 6881}}},
      {"keys and letters in any case", "D8:INTERVALI60E12:Min IntervalI30E5:PEERSLD2:Ip7:9.8.7.64:PORTI1EEEE", 0, 60, 30,
       {{"9.8.7.6", 1}}},
      {"17 characters", "d8:intervali12345678901234567ee", 0, static_cast<int32_t>(12345678901234567LL), 0, {}},
      {"18 characters", "d8:intervali123456789012345678ee", 1, 0, 0, {}},
      {"empty integer", "d8:intervalie", 1, 0, 0, {}},
      {"trailing line end", "d8:intervali10ee\r\n", 0, 10, 0, {}},
      {"html decodes to nothing", "<html>d8:intervali10ee</html>", 0, 0, 0, {}},
      {"cut between peers", "d8:intervali9e5:peersld2:ip7:1.1.1.14:porti1eed2:ip", 0, 9, 0, {{"1.1.1.1", 1}}},
      {"cut inside a string", "d8:intervali9e5:peersld2:ip7:1.1.", 1, 9, 0, {}},
      {"cut inside an integer", "d8:intervali9", 1, 0, 0, {}},
      {"stray byte inside a dictionary", "d8:intervali9e!e", 1, 9, 0, {}},
      {"string length of 18 digits", "d000000000000000001:xe", 1, 0, 0, {}},
      {"negative and odd integers", "d8:intervali-5e12:min intervali7-3ee", 0, -5, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.body);
    EXPECT_EQ(d.error, c.error);
    // For a rejected reply only the error code is compared; the remaining columns of such rows are
    // not checked.
    if (c.error) continue;
    EXPECT_EQ(d.r.Interval, c.interval);
    EXPECT_EQ(d.r.MinInterval, c.minInterval);
    ASSERT_EQ(d.r.Peers.size(), c.peers.size());
    for (size_t i = 0; i < c.peers.size(); ++i) {
      EXPECT_EQ(d.r.Peers[i].Ip, c.peers[i].first);
      EXPECT_EQ(d.r.Peers[i].Port, c.peers[i].second);
    }
  }
}

TEST(ReplyDecoder, TextsCountsAndPeerIds) {
  // The explicit length 11 keeps the zero byte, which would otherwise end the literal. With the 9
  // digits added, the id has the 20 bytes its prefix declares.
  std::string pid = std::string("-XX0001-\0\1\2", 11) + "345678901";
  // "T\0" and "1" are separate literals because \01 would be read as one octal escape. The length
  // 3 again keeps the embedded zero.
  std::string body = "d8:completei7e10:incompletei8e10:tracker id3:" + std::string("T\0" "1", 3) +
                     "14:failure reason3:bad15:warning message6:" + "\xcf\xf0\xe8\xe2\xe5\xf2" +
                     "5:peersld7:peer id20:" + pid + "2:ip7:1.2.3.44:porti65537eeee";
  Decoded d = Decode(body);
  ASSERT_EQ(d.error, 0);
  EXPECT_EQ(d.r.Complete, 7);
  EXPECT_EQ(d.r.Incomplete, 8);
  EXPECT_EQ(d.r.TrackerId, std::string("T\0" "1", 3));  // raw bytes
  EXPECT_EQ(d.r.FailureReason, "bad");
  EXPECT_EQ(d.r.WarningMessage, "Привет");  // CP1251 read as such
  ASSERT_EQ(d.r.Peers.size(), 1u);
  EXPECT_EQ(d.r.Peers[0].PeerId, pid);
  // 65537 is 0x10001, so keeping 16 bits leaves 1.
  EXPECT_EQ(d.r.Peers[0].Port, 1);  // low 16 bits
}

TEST(ReplyDecoder, DeepNestingEndsPromptly) {
  auto t0 = std::chrono::steady_clock::now();
  // A hundred thousand containers are opened and none is closed. This must neither exhaust the
  // stack nor take long, and it is reported as no error.
  Decoded d = Decode(std::string(100000, 'd'));
  EXPECT_EQ(d.error, 0);
  d = Decode(std::string(100000, 'l') + "i1e");
  EXPECT_EQ(d.error, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// Random and mutated replies: the decoder must never read out of bounds (run under the
// sanitizers) and every peer it reports must be complete.
TEST(ReplyDecoder, MutatedRepliesStayInBounds) {
  // The fixed seed makes a failing input reproducible from its iteration number.
  std::mt19937 rng(12345);
  const std::string seeds[] = {
      GoodBody(),
      "d5:peersld2:ip7:9.8.7.64:porti6881e7:peer id20:aaaaaaaaaaaaaaaaaaaaeee",
      "d14:failure reason3:bad15:warning message1:we",
  };
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[i % 3];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can empty the string, and the remainder by s.size() below would then divide by
    // zero.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.erase(at, 1 + rng() % 8); break;
        // The 16 characters are bencode syntax, digits and a minus sign, so inserts often yield
        // input that gets past the first checks.
        default: s.insert(at, 1, "dlie0123456789:-"[rng() % 16]);
      }
    }
    // A std::string keeps a terminator after its data, which would hide a read one byte too far. A
    // vector built to the exact size lets the address sanitizer catch it.
    std::vector<uint8_t> exact(s.begin(), s.end());  // no spare byte after the data
    AnnounceResponse r;
    Tracker_ParseResponse(exact.data(), exact.size(), r);
    // A peer uses up input, so more peers than bytes would mean the decoder reports entries it did
    // not read.
    EXPECT_LE(r.Peers.size(), s.size());
  }
}
