// The blob channel and the round-trip probe over the in-memory ICE back
// end. The far side is a bare ICE agent that the test drives frame by
// frame, so losses, gaps and bad frames are exact; time is a fake clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netplay/rnet_ice_rtt.h"
#include "netplay/rnet_ice_xfer.h"
#include "support/ice_backend_standin.h"
#include "support/ice_link.h"
#include "support/netplay_peers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ice_test::SignalQueue;
using netplay_test::FakeClock;

// Appends the low n bytes of v, least significant byte first, whatever the byte order of the
// machine. Put(b, 3000, 2) appends 0xB8 and then 0x0B; higher bits are dropped.
void Put(Bytes &b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
// Reads what Put wrote, from the last byte down so that each shift moves the more significant
// bytes up. There is no bounds check: b must hold at least at + n bytes.
uint64_t Get(const Bytes &b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | b[at + i];
  return v;
}
// Seven bytes of tag and the type at index 7 open a frame of the blob channel: 1 carries data, 2
// an acknowledgement and 3 a failure reason. The body starts at byte 8.
Bytes Frame(uint8_t type) {
  Bytes f = {'R', 'N', 'E', 'T', 'X', 'F', '1', type};
  return f;
}
// The blob id sits at byte 8, its full size at 12, the chunk's offset at 20, the chunk's length at
// 28 and the payload at 30. Offsets and the tests read frames by these fixed positions.
Bytes Data(uint32_t id, uint64_t total, uint64_t offset, const Bytes &chunk, int declared = -1) {
  Bytes f = Frame(1);
  Put(f, id, 4);
  Put(f, total, 8);
  Put(f, offset, 8);
  Put(f, declared < 0 ? chunk.size() : (uint64_t)declared, 2);
  f.insert(f.end(), chunk.begin(), chunk.end());
  return f;
}
// got counts the bytes received without a gap from the start of the blob, not the chunk that just
// came: 2,048 stands for both of the first two 1,024-byte chunks.
Bytes Ack(uint32_t id, uint64_t got) {
  Bytes f = Frame(2);
  Put(f, id, 4);
  Put(f, got, 8);
  return f;
}
Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  // i * 31 alone repeats every 256 bytes, which would make the full 1,024-byte chunks alike and
  // hide a swap. Adding i >> 8 tells them apart: with seed 1, byte 0 is 1 and byte 1,024 is 5.
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 31 + seed + (i >> 8));
  return b;
}
// Makes a malloc copy because the channel takes ownership of a queued blob, even when it refuses
// it. At least one byte is asked for, since malloc(0) may return null.
uint8_t *Owned(const Bytes &b) {
  uint8_t *p = (uint8_t *)malloc(b.empty() ? 1 : b.size());
  if (!b.empty()) memcpy(p, b.data(), b.size());
  return p;
}

// The channel under test against a bare agent on the far side.
class IceChannel : public ::testing::Test {
 protected:
  void SetUp() override { ice_standin::Reset(); }
  // Also called in the middle of tests that run several cases. peer_ keeps its old value after the
  // destroy, so such a test must make a new peer before the next TearDown, or the same agent would
  // be destroyed twice.
  void TearDown() override {
    rnet_ice_xfer_close(&xfer_);
    rnet_ice_rtt_close(&rtt_);
    rnet_ice_agent_destroy(peer_);
    ice_standin::Reset();
  }
  static RNetIceConfig Config(bool offerer, bool turn = false) {
    RNetIceConfig c = {};
    c.offerer = offerer;
    if (turn) {
      c.turn_host = "127.0.0.1";
      c.turn_user = "user";
      c.turn_password = "secret-word";
    }
    return c;
  }
  void MakePeer(bool offerer) {
    RNetIceConfig c = Config(offerer);
    peer_ = rnet_ice_agent_create(&c, ice_test::QueueSignal, &peer_out_);
    ASSERT_NE(peer_, nullptr);
    ASSERT_EQ(rnet_ice_agent_start_gathering(peer_), 0);
  }
  // Carries signals both ways until both sides are connected.
  void Link(const std::function<void()> &pump, const std::function<void(const RNetIceSignal &)> &push,
            const std::function<int()> &state) {
    // A reply to a signal may need a later round, hence the loop. clock_ stands still throughout,
    // so linking uses up none of the timeouts a test measures.
    for (int round = 0; round < 50; round++) {
      pump();
      rnet_ice_agent_poll(peer_);
      ice_test::Deliver(&out_, peer_);
      while (!peer_out_.signals.empty()) {
        push(ice_test::AsRemote(peer_out_.signals.front()));
        peer_out_.signals.pop_front();
      }
      if (state() >= RNET_ICE_CONNECTED && rnet_ice_agent_state(peer_) >= RNET_ICE_CONNECTED) return;
    }
    FAIL() << "the channel did not connect";
  }
  // A max_blob of 0 sets no limit of the owner's, which leaves the format's own limit in force.
  void OpenXfer(uint64_t max_blob = 0) {
    RNetIceConfig c = Config(true);
    ASSERT_EQ(rnet_ice_xfer_open(&xfer_, &c, ice_test::QueueSignal, &out_, max_blob), 0);
    MakePeer(false);
    Link([&] { rnet_ice_xfer_pump(xfer_); }, [&](const RNetIceSignal &s) { rnet_ice_xfer_push_signal(xfer_, &s); },
         [&] { return rnet_ice_xfer_state(xfer_); });
  }
  // One flag sets two things: the side that offers is also the side that sends probes. With link
  // false the channel stays unconnected, for a test of what happens while connecting.
  void OpenRtt(bool prober, bool turn = false, bool link = true) {
    RNetIceConfig c = Config(prober, turn);
    ASSERT_EQ(rnet_ice_rtt_open(&rtt_, &c, ice_test::QueueSignal, &out_), 0);
    MakePeer(!prober);
    if (link)
      Link([&] { rnet_ice_rtt_pump(rtt_); }, [&](const RNetIceSignal &s) { rnet_ice_rtt_push_signal(rtt_, &s); },
           [&] { return rnet_ice_rtt_state(rtt_); });
  }
  void PeerSend(const Bytes &f) { ASSERT_EQ(rnet_ice_agent_send(peer_, f.data(), f.size()), (int)f.size()); }
  std::vector<Bytes> PeerDrain() {
    std::vector<Bytes> got;
    uint8_t buf[RNET_ICE_DATAGRAM_MAX];
    size_t len = 0;
    while (rnet_ice_agent_recv(peer_, buf, sizeof(buf), &len) == 0) got.emplace_back(buf, buf + len);
    return got;
  }
  // Offsets of the data frames among frames (chunk lengths in lens).
  static std::vector<uint64_t> Offsets(const std::vector<Bytes> &frames, std::vector<size_t> *lens = nullptr) {
    std::vector<uint64_t> at;
    for (const Bytes &f : frames) {
      if (f.size() < 30 || f[7] != 1) continue;
      at.push_back(Get(f, 20, 8));
      if (lens) lens->push_back((size_t)Get(f, 28, 2));
    }
    return at;
  }
  static std::vector<uint64_t> Acks(const std::vector<Bytes> &frames) {
    std::vector<uint64_t> at;
    for (const Bytes &f : frames)
      if (f.size() == 20 && f[7] == 2) at.push_back(Get(f, 12, 8));
    return at;
  }
  std::string Failure() {
    char text[RNET_XFER_FAIL_TEXT] = {0};
    return rnet_ice_xfer_failed(xfer_, text, sizeof(text)) ? text : "";
  }

  FakeClock clock_;
  SignalQueue out_, peer_out_;
  RNetIceAgent *peer_ = nullptr;
  RNetIceXfer *xfer_ = nullptr;
  RNetIceRtt *rtt_ = nullptr;
};

TEST_F(IceChannel, BlobGoesOutInChunksAndCompletesOnTheFullAcknowledgement) {
  OpenXfer();
  Bytes blob = Pattern(3000, 1);
  ASSERT_EQ(rnet_ice_xfer_queue_blob(xfer_, Owned(blob), blob.size()), 0);
  EXPECT_EQ(rnet_ice_xfer_send_idle(xfer_), 0);
  rnet_ice_xfer_pump(xfer_);
  std::vector<Bytes> frames = PeerDrain();
  std::vector<size_t> lens;
  // 3,000 bytes split into 1,024 + 1,024 + 952, and a single pump sends all three without waiting
  // for an acknowledgement in between.
  EXPECT_EQ(Offsets(frames, &lens), (std::vector<uint64_t>{0, 1024, 2048}));
  EXPECT_EQ(lens, (std::vector<size_t>{1024, 1024, 952}));
  Bytes joined;
  for (const Bytes &f : frames) {
    EXPECT_EQ(Get(f, 8, 4), 1u) << "the first blob has id 1";
    EXPECT_EQ(Get(f, 12, 8), 3000u);
    joined.insert(joined.end(), f.begin() + 30, f.end());
  }
  EXPECT_EQ(joined, blob);

  PeerSend(Ack(1, 2048));
  rnet_ice_xfer_pump(xfer_);
  EXPECT_EQ(rnet_ice_xfer_send_idle(xfer_), 0);
  // 2,048 of 3,000 bytes is 68.3 per cent, rounded down.
  EXPECT_EQ(rnet_ice_xfer_progress(xfer_), 68);
  PeerSend(Ack(1, 3000));
  rnet_ice_xfer_pump(xfer_);
  EXPECT_EQ(rnet_ice_xfer_send_idle(xfer_), 1);
  EXPECT_EQ(rnet_ice_xfer_progress(xfer_), -1);
}

TEST_F(IceChannel, LostFrameIsAcknowledgedAtTheGapAndResentAfterSilence) {
  OpenXfer();
  // Receiving: the frame at 1,024 never comes.
  Bytes blob = Pattern(3000, 2);
  PeerSend(Data(7, 3000, 0, Bytes(blob.begin(), blob.begin() + 1024)));
  PeerSend(Data(7, 3000, 2048, Bytes(blob.begin() + 2048, blob.end())));
  rnet_ice_xfer_pump(xfer_);
  // The chunk at 2,048 lies past the gap, so the channel drops it and repeats 1,024. That it was
  // not kept shows below, where the chunk at 1,024 raises the count to 2,048 and not to 3,000.
  EXPECT_EQ(Acks(PeerDrain()), (std::vector<uint64_t>{1024, 1024}));
  EXPECT_EQ(rnet_ice_xfer_progress(xfer_), 34);
  PeerSend(Data(7, 3000, 1024, Bytes(blob.begin() + 1024, blob.begin() + 2048)));
  PeerSend(Data(7, 3000, 2048, Bytes(blob.begin() + 2048, blob.end())));
  rnet_ice_xfer_pump(xfer_);
  EXPECT_EQ(Acks(PeerDrain()), (std::vector<uint64_t>{2048, 3000}));
  uint8_t *data = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(rnet_ice_xfer_take_blob(xfer_, &data, &size), 1);
  EXPECT_EQ(Bytes(data, data + size), blob);
  free(data);
  EXPECT_EQ(rnet_ice_xfer_take_blob(xfer_, &data, &size), 0);
  // The final acknowledgement was lost: a resend is acknowledged whole again.
  PeerSend(Data(7, 3000, 2048, Bytes(blob.begin() + 2048, blob.end())));
  rnet_ice_xfer_pump(xfer_);
  EXPECT_EQ(Acks(PeerDrain()), (std::vector<uint64_t>{3000}));
  EXPECT_EQ(rnet_ice_xfer_take_blob(xfer_, &data, &size), 0) << "not received twice";

  // Sending: the peer acknowledges 1,024 only; the sender waits 200 ms.
  ASSERT_EQ(rnet_ice_xfer_queue_blob(xfer_, Owned(blob), blob.size()), 0);
  rnet_ice_xfer_pump(xfer_);
  EXPECT_EQ(Offsets(PeerDrain()).size(), 3u);
  PeerSend(Ack(1, 1024));
  // The clock has not moved since the pump that sent the chunks, so 199 ms and then 1 ms more fall
  // just short of the 200 ms and exactly on it.
  clock_.Advance(199);
  rnet_ice_xfer_pump(xfer_);
  EXPECT_TRUE(Offsets(PeerDrain()).empty());
  clock_.Advance(1);
  rnet_ice_xfer_pump(xfer_);
  // The resend starts at the acknowledged 1,024 and goes on to the end, since the receiver keeps
  // nothing past a gap.
  EXPECT_EQ(Offsets(PeerDrain()), (std::vector<uint64_t>{1024, 2048}));
}

TEST_F(IceChannel, QueueHoldsSixteenBlobsAndCompletedOnesWaitFourDeep) {
  OpenXfer();
  for (int i = 0; i < 16; i++) ASSERT_EQ(rnet_ice_xfer_queue_blob(xfer_, Owned(Pattern(10, i)), 10), 0) << i;
  EXPECT_EQ(rnet_ice_xfer_queue_blob(xfer_, Owned(Pattern(10, 99)), 10), -1);  // freed: no leak under ASan
  EXPECT_EQ(rnet_ice_xfer_queue_blob(xfer_, nullptr, 5), -1);

  for (uint32_t id = 1; id <= 5; id++) PeerSend(Data(id, 4, 0, Pattern(4, (int)id)));
  rnet_ice_xfer_pump(xfer_);
  uint8_t *data = nullptr;
  uint64_t size = 0;
  for (int i = 1; i <= 4; i++) {
    ASSERT_EQ(rnet_ice_xfer_take_blob(xfer_, &data, &size), 1);
    EXPECT_EQ(Bytes(data, data + size), Pattern(4, i));
    free(data);
  }
  EXPECT_EQ(rnet_ice_xfer_take_blob(xfer_, &data, &size), 0) << "the fifth was discarded";
}

TEST_F(IceChannel, EmptyBlobTravelsAsOneEmptyFrame) {
  OpenXfer();
  ASSERT_EQ(rnet_ice_xfer_queue_blob(xfer_, nullptr, 0), 0);
  Bytes second = Pattern(5, 3);
  ASSERT_EQ(rnet_ice_xfer_queue_blob(xfer_, Owned(second), 5), 0);
  rnet_ice_xfer_pump(xfer_);
  std::vector<Bytes> frames = PeerDrain();
  // Blobs go out one at a time: the second stays queued until the first is acknowledged, even
  // though the first has no bytes.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], Data(1, 0, 0, {}));
  PeerSend(Ack(1, 0));
  rnet_ice_xfer_pump(xfer_);
  frames = PeerDrain();
  ASSERT_EQ(frames.size(), 1u) << "the queue moved on to the second blob";
  EXPECT_EQ(frames[0], Data(2, 5, 0, second));

  PeerSend(Data(4, 0, 0, {}));
  rnet_ice_xfer_pump(xfer_);
  uint8_t *data = nullptr;
  uint64_t size = 9;
  ASSERT_EQ(rnet_ice_xfer_take_blob(xfer_, &data, &size), 1);
  EXPECT_EQ(size, 0u);
  free(data);
}

TEST_F(IceChannel, BadFramesFailTheChannelWithTheirReason) {
  struct Case {
    const char *name;
    Bytes frame;
    uint64_t max_blob;
    std::string failure;
  };
  Bytes reason = Frame(3);
  reason.push_back(9);
  for (char ch : std::string("disk full")) reason.push_back((uint8_t)ch);
  Bytes empty_reason = Frame(3);
  empty_reason.push_back(0);
  // The first case puts 200 bytes at offset 0 into a total of 100, and the fourth has a total of
  // 5,000 above the owner's 4,096. The last sets no owner's limit, so 2^63 bytes has to be refused
  // by the format's.
  const Case cases[] = {
      {"overrun", Data(1, 100, 0, Pattern(200, 0)), 0, "chunk overrun"},
      {"peer reason", reason, 0, "disk full"},
      {"peer without reason", empty_reason, 0, "peer failed"},
      {"beyond the owner's limit", Data(1, 5000, 0, Pattern(10, 0)), 4096, "package too large"},
      {"beyond the format", Data(1, 1ull << 63, 0, Pattern(10, 0)), 0, "package too large"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the channel of the case before; on the first pass it finds null handles. OpenXfer
    // then makes the new peer that the last TearDown will destroy.
    TearDown();
    SetUp();
    OpenXfer(c.max_blob);
    PeerSend(c.frame);
    rnet_ice_xfer_pump(xfer_);
    EXPECT_EQ(Failure(), c.failure);
    // A frame that fails the channel gets no acknowledgement, and -2 sets a failed channel apart
    // from an idle one at -1.
    EXPECT_TRUE(Acks(PeerDrain()).empty());
    EXPECT_EQ(rnet_ice_xfer_progress(xfer_), -2);
    EXPECT_EQ(rnet_ice_xfer_queue_blob(xfer_, Owned(Pattern(3, 0)), 3), -1);
  }
}

TEST_F(IceChannel, LocalFailureTellsThePeerAndKeepsTheFirstReason) {
  OpenXfer();
  rnet_ice_xfer_fail(xfer_, nullptr);
  // The failure frame leaves at once, without a pump. A null reason becomes the 15 characters of
  // "transfer failed".
  std::vector<Bytes> frames = PeerDrain();
  ASSERT_EQ(frames.size(), 1u);
  Bytes want = Frame(3);
  want.push_back(15);
  for (char ch : std::string("transfer failed")) want.push_back((uint8_t)ch);
  EXPECT_EQ(frames[0], want);
  rnet_ice_xfer_fail(xfer_, "later");
  EXPECT_EQ(Failure(), "transfer failed");
}

TEST_F(IceChannel, ConnectingLongerThan25SecondsFails) {
  ice_standin::SetAutoConnect(false);
  RNetIceConfig c = Config(true);
  ASSERT_EQ(rnet_ice_xfer_open(&xfer_, &c, nullptr, nullptr, 0), 0);
  clock_.Advance(24999);
  rnet_ice_xfer_pump(xfer_);
  EXPECT_EQ(Failure(), "");
  clock_.Advance(1);
  rnet_ice_xfer_pump(xfer_);
  EXPECT_EQ(Failure(), "ICE connect timed out");
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

TEST_F(IceChannel, RoundTripIsTheBestSampleLessTheAnswerersWait) {
  OpenRtt(true);
  for (int rtt : {50, 30, 40}) {
    clock_.Advance(250);
    PeerDrain();
    rnet_ice_rtt_pump(rtt_);
    std::vector<Bytes> got = PeerDrain();
    ASSERT_EQ(got.size(), 1u);
    std::string stamp(got[0].begin(), got[0].end());
    ASSERT_EQ(stamp.rfind("RNETIR2P", 0), 0u) << stamp;
    EXPECT_EQ(stamp, "RNETIR2P" + std::to_string(clock_.now()) + " 0");
    // The echo comes rtt + 5 ms after the probe and names 5 ms as the wait, so the second round
    // gives 35 - 5 = 30. Its echo is not pumped until 250 ms later, so the time of arrival must
    // count and not the time of the pump.
    clock_.Advance(rtt + 5);
    PeerSend(Text("RNETIR2Q" + stamp.substr(8, stamp.find(' ') - 8) + " 5"));
  }
  rnet_ice_rtt_pump(rtt_);
  EXPECT_EQ(rnet_ice_rtt_ms(rtt_), 30);
  char path[16];
  rnet_ice_rtt_selected_path(rtt_, path, sizeof(path));
  EXPECT_STREQ(path, "host");
  EXPECT_EQ(rnet_ice_rtt_samples(rtt_), 3u);
  // Echoes from the future or more than a minute ago are not samples.
  PeerSend(Text("RNETIR2Q" + std::to_string(clock_.now() + 10) + " 0"));
  // At exactly 60,000 ms an echo is already too old.
  PeerSend(Text("RNETIR2Q" + std::to_string(clock_.now() - 60000) + " 0"));
  rnet_ice_rtt_pump(rtt_);
  EXPECT_EQ(rnet_ice_rtt_samples(rtt_), 3u);
}

TEST_F(IceChannel, NonProberOnlyAnswers) {
  OpenRtt(false);
  PeerDrain();
  clock_.Advance(1000);
  rnet_ice_rtt_pump(rtt_);
  EXPECT_TRUE(PeerDrain().empty());
  PeerSend(Text("RNETIR2P123456 0"));
  // The 7 ms between the probe's arrival and the pump come back in the answer as its wait, which
  // the prober takes off its own measure.
  clock_.Advance(7);
  rnet_ice_rtt_pump(rtt_);
  std::vector<Bytes> got = PeerDrain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].begin(), got[0].end()), "RNETIR2Q123456 7");
  EXPECT_EQ(rnet_ice_rtt_ms(rtt_), -1);
}

TEST_F(IceChannel, OnlyAnAgentWithTurnRestartsRelayOnlyOnceAfterThreeAndAHalfSeconds) {
  ice_standin::SetAutoConnect(false);
  for (bool turn : {false, true}) {
    SCOPED_TRACE(turn ? "with TURN" : "without TURN");
    TearDown();
    SetUp();
    ice_standin::SetAutoConnect(false);
    OpenRtt(true, turn, false);
    int created = ice_standin::Created();
    clock_.Advance(3499);
    rnet_ice_rtt_pump(rtt_);
    EXPECT_EQ(ice_standin::Created(), created);
    clock_.Advance(1);
    rnet_ice_rtt_pump(rtt_);
    EXPECT_EQ(ice_standin::Created(), created + (turn ? 1 : 0));
    // With no restart the newest back end is the peer's, which was made last and is not forced to
    // relay; with one it is the channel's replacement.
    EXPECT_EQ(ice_standin::ForceRelay(ice_standin::At(ice_standin::Created() - 1)), turn);
    clock_.Advance(10000);
    rnet_ice_rtt_pump(rtt_);
    EXPECT_EQ(ice_standin::Created(), created + (turn ? 1 : 0)) << "never a second restart";
    char path[16];
    rnet_ice_rtt_selected_path(rtt_, path, sizeof(path));
    EXPECT_STREQ(path, "pending");
  }
  char path[16];
  rnet_ice_rtt_selected_path(nullptr, path, sizeof(path));
  EXPECT_STREQ(path, "none");
  EXPECT_EQ(rnet_ice_rtt_ms(nullptr), -1);
}

}  // namespace
