// Delay-sync matches through the program: two rebuilt programs on 127.0.0.1
// play the two-pads ROM with different scripted pads over a lossy, slow
// link and must show the same picture every frame; a killed peer ends the
// other's match, and one whose partner never starts ends at the connect
// wait; with diagnostics on, the netplay log and the match's JSON lines are
// written.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_protocol.h"
#include "support/netplay_match_peer.h"
#include "support/netplay_peers.h"
#include "support/present_log.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"
#include "support/test_time.h"
#include "support/testdata.h"

namespace {

using netplay_test::FreeLoopbackPorts;
using netplay_test::Loopback;

const char *const kScriptA = "30 10\n40 80\n25 100\n50 1\n90 880\n35 0\n";
const char *const kScriptB = "20 800\n60 40\n33 200\n70 3\n44 8\n";
const char *const kScriptC = "20 800\n60 40\n33 200\n70 3\n44 9\n";  // B with one button more at its end
const char *const kScriptD = "30 10\n40 80\n25 100\n50 1\n90 880\n35 4\n";  // A with Start at its end

// A delay-sync peer.
struct Peer : netplay_test::MatchPeer {
  Peer(const std::string &exe = test_paths::kRebuiltProgram) : MatchPeer(exe) {}
  void Start(int seat, uint16_t bind, uint16_t peer, const std::string &script, uint32_t frames,
             const std::vector<std::string> &extra = {}, bool window = true) {
    std::vector<std::string> env = {"RNET_SIM_LATENCY_MS=80", "RNET_SIM_LOSS_PCT=5"};
    env.insert(env.end(), extra.begin(), extra.end());
    MatchPeer::Start("delay", seat, bind, peer, script, frames, env, window);
  }
};

struct Match {
  std::string what;
  std::string script0, script1;
  std::vector<std::string> extra;
  Peer peers[2];
};

TEST(SnesNetplayMatch, TwoProgramsShowTheSamePictureEveryFrame) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 3600;
  // The game's start-up turns host authority on unless it is set. Without
  // it every tick waits for the other side's row and its confirmation, a
  // round trip of 2 x 80 ms: an input delay of 14 frames covers it.
  const std::vector<std::string> plain = {"SNES_NET_HOST_AUTHORITY=0", "SNES_NET_DELAY=14"};
  Match matches[] = {
      {"delay-sync", kScriptA, kScriptB, plain, {}},
      {"delay-sync, the guest's script changed", kScriptA, kScriptC, plain, {}},
      {"delay-sync, the host's script changed", kScriptD, kScriptB, plain, {}},
      {"host authority", kScriptA, kScriptB, {"SNES_NET_HOST_AUTHORITY=1"}, {}},
  };
  constexpr int kMatches = sizeof(matches) / sizeof(matches[0]);
  std::vector<uint16_t> ports = FreeLoopbackPorts(2 * kMatches);
  for (int m = 0; m < kMatches; m++)
    for (int seat = 0; seat < 2; seat++)
      matches[m].peers[seat].Start(seat, ports[2 * m + seat], ports[2 * m + 1 - seat],
                                   seat ? matches[m].script1 : matches[m].script0, kFrames, matches[m].extra);
  for (Match &m : matches) {
    SCOPED_TRACE(m.what);
    for (Peer &p : m.peers) {
      rebuilt::Result r = p.Wait(240);
      ASSERT_TRUE(r.exited) << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 3600 frames"), std::string::npos) << r.err;
    }
    auto a = m.peers[0].Presents(), b = m.peers[1].Presents();
    int common = 0;
    for (const auto &[frame, crcs] : a) {
      auto it = b.find(frame);
      if (it == b.end()) continue;
      common++;
      EXPECT_EQ(crcs, it->second) << "frame " << frame;
    }
    EXPECT_GE(common, 3000);
    EXPECT_TRUE(a.count(kFrames) && b.count(kFrames));
    const std::string shot = m.peers[0].Screenshot();
    EXPECT_FALSE(shot.empty());
    EXPECT_TRUE(shot == m.peers[1].Screenshot()) << "the final pictures differ";
  }
  for (int m : {1, 2})
    EXPECT_TRUE(matches[0].peers[0].Screenshot() != matches[m].peers[0].Screenshot())
        << matches[m].what << ": another script for one peer must change the picture";
}

// The datagrams a forger sends to one side of a host-authority match
// (session 1) in the name of the other, whose port is 'from': rows for
// every tick of the match with all buttons held, a malformed row,
// confirmations, START, DELAY_SYNC and BYE, each bare, tagged under a key
// that is not the match's, and in the link form under a link key nobody
// holds; and a HELLO tagged under the match's own key (as a member would
// make it) that offers another public key for the sender's seat. One line
// per datagram, in the form of the test host's QUILLFEN_TEST_FORGE file.
std::string ForgedLines(uint16_t from, uint8_t from_seat, uint8_t to_seat, uint32_t ticks, const uint8_t key[16]) {
  const uint8_t wrong_key[16] = {0xBA, 0xD0};
  const uint8_t wrong_link[32] = {0x11, 0x22};
  std::string out;
  auto add = [&](const netplay_test::Bytes &d) {
    out += netplay_test::ForgeLine(from, d);
    netplay_test::Bytes tagged = d;
    tagged.resize(d.size() + RNET_AUTH_TAG_BYTES);
    rnet_proto_auth_tag(wrong_key, d.data(), d.size(), tagged.data() + d.size());
    out += netplay_test::ForgeLine(from, tagged);
    netplay_test::Bytes linked = d;
    linked.resize(d.size() + RNET_LINK_TRAILER_BYTES);
    rnet_proto_link_seal(wrong_link, linked.data(), d.size(), linked.size(), to_seat, from_seat, 1000 + out.size());
    out += netplay_test::ForgeLine(from, linked);
  };
  auto enc = [](const std::function<int(uint8_t *, size_t)> &f) { return netplay_test::Encode(f); };
  const uint8_t slot = from_seat;
  for (uint32_t first = 0; first < ticks; first += 21) {
    RNetWireRow rows[21] = {};
    for (int i = 0; i < 21; i++) {
      rows[i].tick = first + (uint32_t)i;
      rows[i].len = slot == 0 ? 9 : 4;  // the host's merged row of both seats, or one seat's
      rows[i].payload[0] = slot == 0 ? 4 : 0xFF;
      for (int b = 1; b < rows[i].len; b++) rows[i].payload[b] = 0xFF;
    }
    add(enc([&](uint8_t *p, size_t c) { return rnet_proto_encode_input(p, c, netplay_test::kTag, 1, slot, 0, first, rows, 21); }));
  }
  RNetWireRow bad = {};
  bad.tick = 30;
  bad.len = 7;  // not 4 x 2 + 1
  add(enc([&](uint8_t *p, size_t c) { return rnet_proto_encode_input(p, c, netplay_test::kTag, 1, slot, 0, 30, &bad, 1); }));
  for (uint32_t tick = 0; tick < ticks; tick += 97)
    add(enc([&](uint8_t *p, size_t c) { return rnet_proto_encode_input_confirm(p, c, netplay_test::kTag, 1, slot, 0, tick, 0xDEAD); }));
  add(enc([](uint8_t *p, size_t c) { return rnet_proto_encode_start(p, c, netplay_test::kTag, 1, 500); }));
  add(enc([](uint8_t *p, size_t c) { return rnet_proto_encode_delay_sync(p, c, netplay_test::kTag, 1, 20, 0); }));
  add(enc([&](uint8_t *p, size_t c) { return rnet_proto_encode_bye(p, c, netplay_test::kTag, 1, slot); }));
  uint8_t priv[32], pub[32];
  rnet_proto_x25519_keypair(priv, pub);
  netplay_test::Bytes hello =
      enc([&](uint8_t *p, size_t c) { return rnet_proto_encode_hello_keyed(p, c, netplay_test::kTag, 1, slot, 2, 2, pub); });
  const size_t n = hello.size();
  hello.resize(n + RNET_AUTH_TAG_BYTES);
  rnet_proto_auth_tag(key, hello.data(), n, hello.data() + n);
  out += netplay_test::ForgeLine(from, hello);
  return out;
}

// Two programs in a host-authority delay match that share a match key play
// 1,200 frames while datagrams forged with each side's address (handed to
// each program's socket through the test host's seam, as from the partner's
// address) offer other rows, a malformed row, a BYE and another key for the
// partner's seat: both finish and show the same pictures, and count what
// they dropped.
TEST(SnesNetplayMatch, ForgedDatagramsFromThePeersAddressChangeNothingInAKeyedMatch) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 1200;
  const uint8_t key[16] = {0x4f, 0x1c, 0x0e, 0x2a, 0x9b, 0x7d, 0x36, 0xe8, 0x5c, 0x21, 0xa0, 0x4f, 0x9d, 0x3b, 0x7e, 0x60};
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  std::unique_ptr<netplay_test::MatchPeer> peers[2] = {
      std::make_unique<netplay_test::MatchPeer>(test_paths::kTesthostProgram),
      std::make_unique<netplay_test::MatchPeer>(test_paths::kTesthostProgram)};
  // The host plays on past the guest's last frame, so that its goodbye
  // cannot end the guest's match a frame early; both take their picture at
  // the guest's last frame.
  for (int seat = 0; seat < 2; seat++) {
    const std::string forged = peers[seat]->program.path("forged.txt");
    hostenv::WriteFile(forged, ForgedLines(ports[1 - seat], (uint8_t)(1 - seat), (uint8_t)seat, kFrames + 200, key));
    const std::vector<std::string> env = {"SNES_NET_HOST_AUTHORITY=1", "SNES_NET_MATCH_KEY=4f1c0e2a9b7d36e85c21a04f9d3b7e60",
                                          "QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads"),
                                          "QUILLFEN_TEST_FORGE=" + forged};
    peers[seat]->Start("delay", seat, ports[seat], ports[1 - seat], seat ? kScriptB : kScriptA,
                      seat ? kFrames : kFrames + 120, env, true, kFrames);
  }
  rebuilt::Result r[2] = {peers[1]->Wait(240), peers[0]->Wait(240)};
  EXPECT_NE(r[0].err.find("exit: RUN_FRAMES reached after 1200 frames"), std::string::npos) << r[0].err;
  for (const rebuilt::Result &res : r) {
    ASSERT_TRUE(res.exited) << res.err;
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err.find("not authenticated"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("recomp-net: dropped "), std::string::npos) << "the forged datagrams are counted\n" << res.err;
  }
  presentlog::Frames a = peers[0]->Presents(), b = peers[1]->Presents();
  presentlog::Comparison c = presentlog::Compare(a, b);
  EXPECT_GE(c.common, (int)kFrames / 2) << presentlog::Coverage(a, b, c);
  EXPECT_EQ(c.first_difference, 0u) << "the pictures differ first at frame " << c.first_difference;
  EXPECT_TRUE(a.count(kFrames) && b.count(kFrames));
  EXPECT_TRUE(peers[0]->Screenshot() == peers[1]->Screenshot()) << "the final pictures differ";
}

// A record file of the test host (QUILLFEN_TEST_RECORD) with every
// datagram's source port set to port.
std::string WithSourcePort(const std::string &record, uint16_t port) {
  std::istringstream in(record);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) out += std::to_string(port) + line.substr(space) + "\n";
  }
  return out;
}

// Two keyed programs in a host-authority match (the guest ends first)
// record every datagram they read, and each is handed again, every 250 ms
// from 2.5 s on, what it read in its first 2.5 s. Then a new match with the
// same key and session id is handed the whole first match, the guest's
// goodbye included, as from its partner's address. Every replayed datagram
// is dropped: both matches play to their end with the same state and the
// same pictures on both sides, and nobody leaves early.
TEST(SnesNetplayMatch, ReplayedDatagramsChangeNothingInTheMatchOrInALaterOne) {
  constexpr uint32_t kFrames = 420, kLast = 400;
  // A keyed match of the same key and session id; own(seat, peer, ports)
  // adds each program's variables. Both play to the end with the same
  // state; each counted what it dropped (why names a count that must not
  // be 0) and left no earlier than kLast.
  using Peers = std::vector<std::unique_ptr<Peer>>;
  auto play = [&](const char *what, const char *why,
                  const std::function<std::vector<std::string>(int, Peer &, const std::vector<uint16_t> &)> &own,
                  Peers &peers) {
    SCOPED_TRACE(what);
    const std::vector<uint16_t> ports = FreeLoopbackPorts(2);
    for (int seat = 0; seat < 2; seat++) {
      peers.push_back(std::make_unique<Peer>(test_paths::kTesthostProgram));
      std::vector<std::string> env = {"SNES_NET_HOST_AUTHORITY=1", "SNES_NET_MATCH_KEY=0badc0de00112233445566778899aabb",
                                      "SNES_NET_SESSION_ID=4242", "QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads")};
      for (const std::string &e : own(seat, *peers.back(), ports)) env.push_back(e);
      peers.back()->Start(seat, ports[seat], ports[1 - seat], seat ? kScriptB : kScriptA, seat ? kFrames : kFrames + 120,
                          env, false);
    }
    for (int seat : {1, 0}) {
      SCOPED_TRACE(seat ? "guest" : "host");
      rebuilt::Result r = peers[seat]->Wait(180);
      ASSERT_TRUE(r.exited) << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      const size_t at = r.err.find("recomp-net: dropped ");
      ASSERT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(why, at), std::string::npos) << r.err.substr(at, 200);
      // What was handed reached the match whole at least once.
      EXPECT_NE(r.err.find("test host: a round of "), std::string::npos) << r.err;
      const std::string end = "exit: netplay barrier requested exit after ";
      const size_t exit_at = r.err.find(end);
      if (exit_at != std::string::npos)
        EXPECT_GE(strtoul(r.err.c_str() + exit_at + end.size(), nullptr, 10), kLast) << "ended early\n" << r.err;
    }
    const uint32_t differ = netplay_test::FirstTraceDifference(peers[0]->Trace(), peers[1]->Trace(), kLast);
    EXPECT_EQ(differ, 0u) << "the state traces differ first at frame " << differ;
    const presentlog::Frames a = peers[0]->Presents(), b = peers[1]->Presents();
    presentlog::Comparison c = presentlog::Compare(a, b);
    EXPECT_GE(c.common, (int)kLast / 2) << presentlog::Coverage(a, b, c);
    EXPECT_EQ(c.first_difference, 0u) << "the pictures differ first at "
                                      << presentlog::Describe(a, b, c.first_difference) << " (host against guest)";
  };
  // Match 1, replayed in itself; both record what they read.
  Peers first, second;
  play(
      "match 1", " 0 were replays",
      [](int, Peer &p, const std::vector<uint16_t> &) {
        return std::vector<std::string>{"QUILLFEN_TEST_RECORD=" + p.program.path("read.txt"),
                                        "QUILLFEN_TEST_REPLAY_AFTER_MS=2500"};
      },
      first);
  ASSERT_EQ(first.size(), 2u);
  const std::string read[2] = {hostenv::ReadFile(first[0]->program.path("read.txt")),
                               hostenv::ReadFile(first[1]->program.path("read.txt"))};
  // The host read the guest's word on the end of the match (RB_SYNC, type
  // 20, at byte 4): handed to match 2, it must not end that one.
  EXPECT_NE(read[0].find(" 54454e521400"), std::string::npos) << "the host's record holds the guest's word on the end";
  // Match 2 is handed match 1 as from the partner's address.
  play(
      "match 2", " (0 failed their tag",
      [&](int seat, Peer &p, const std::vector<uint16_t> &ports) {
        const std::string replay = p.program.path("replay.txt");
        hostenv::WriteFile(replay, WithSourcePort(read[seat], ports[1 - seat]));
        return std::vector<std::string>{"QUILLFEN_TEST_FORGE=" + replay};
      },
      second);
}

// Two programs whose match keys differ, and two of which only one has a
// key: each side says within the first seconds of its wait why it cannot
// link, before its first waiting report, which names it too.
TEST(SnesNetplayMatch, AMatchKeyThatDiffersIsNamedOnBothSides) {
  struct Pair {
    const char *what;
    std::string key[2];
    const char *says[2];
  } pairs[] = {
      {"keys that differ",
       {"SNES_NET_MATCH_KEY=00000000000000000000000000000001", "SNES_NET_MATCH_KEY=00000000000000000000000000000002"},
       {"carry another match key: the match keys differ", "carry another match key: the match keys differ"}},
      {"a guest without a key",
       {"SNES_NET_MATCH_KEY=00000000000000000000000000000001", "SNES_NET_NOTHING=1"},
       {"the other side is unkeyed and this side has a key", "the other side is keyed and this side has none"}},
  };
  std::vector<uint16_t> ports = FreeLoopbackPorts(4);
  std::unique_ptr<Peer> peers[2][2];
  for (int p = 0; p < 2; p++)
    for (int seat = 0; seat < 2; seat++) {
      peers[p][seat] = std::make_unique<Peer>(test_paths::kTesthostProgram);
      peers[p][seat]->Start(seat, ports[2 * p + seat], ports[2 * p + 1 - seat], kScriptA, 100000,
                            {pairs[p].key[seat], "QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads")}, false);
    }
  // The first waiting report, after 3 s of waiting.
  auto report = [](int seat) { return seat ? " ms for the host to start" : " ms for seats:"; };
  auto told = [&](int p, int seat) {
    const std::string err = peers[p][seat]->Err();
    return err.find(pairs[p].says[seat]) != std::string::npos && err.find(report(seat)) != std::string::npos;
  };
  testtime::WaitUntil([&] { return told(0, 0) && told(0, 1) && told(1, 0) && told(1, 1); }, 20);
  for (auto &pair : peers)
    for (auto &peer : pair) kill(peer->pid, SIGKILL);
  for (int p = 0; p < 2; p++)
    for (int seat = 0; seat < 2; seat++) {
      SCOPED_TRACE(testing::Message() << pairs[p].what << (seat ? ", guest" : ", host"));
      peers[p][seat]->Wait(10);
      const std::string err = peers[p][seat]->Err();
      const size_t said = err.find(pairs[p].says[seat]), first_wait = err.find(report(seat));
      ASSERT_NE(said, std::string::npos) << err;
      ASSERT_NE(first_wait, std::string::npos) << err;
      EXPECT_LT(said, first_wait) << "said before the first waiting report (3 s)\n" << err;
      EXPECT_NE(err.find("another match key, or none", first_wait), std::string::npos) << err;
    }
}

// Two programs whose match keys differ, their standard error read through
// a pipe as it comes (as a terminal or a script reads it), three times
// over: each names the mismatch within 5 s of its start, long before the
// connect wait ends.
TEST(SnesNetplayMatch, AMatchKeyThatDiffersIsReadFromThePipeWithinFiveSeconds) {
  const std::string keys[2] = {"SNES_NET_MATCH_KEY=0000000000000000000000000000000a",
                               "SNES_NET_MATCH_KEY=0000000000000000000000000000000b"};
  const char *const named = "the match keys differ";
  for (int run = 0; run < 3; run++) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    const std::vector<uint16_t> ports = FreeLoopbackPorts(2);
    std::unique_ptr<rebuilt::ErrPipe> pipes[2];
    std::unique_ptr<Peer> peers[2];
    for (int seat = 0; seat < 2; seat++) {
      pipes[seat] = std::make_unique<rebuilt::ErrPipe>();
      peers[seat] = std::make_unique<Peer>(test_paths::kTesthostProgram);
      peers[seat]->err_fd = pipes[seat]->write_end();
      peers[seat]->Start(seat, ports[seat], ports[1 - seat], kScriptA, 100000,
                         {keys[seat], "QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads")}, false);
      pipes[seat]->Read();
    }
    testtime::WaitUntil([&] { return pipes[0]->FirstMs(named) >= 0 && pipes[1]->FirstMs(named) >= 0; }, 10);
    for (auto &peer : peers) kill(peer->pid, SIGKILL);
    for (auto &peer : peers) peer->Wait(10);
    for (int seat = 0; seat < 2; seat++) {
      SCOPED_TRACE(seat ? "guest" : "host");
      const long ms = pipes[seat]->FirstMs(named);
      EXPECT_GE(ms, 0) << "never named\n" << pipes[seat]->Text();
      EXPECT_LE(ms, testtime::Milliseconds(5000)) << pipes[seat]->Text();
      fprintf(stderr, "run %d, %s: the key mismatch named after %ld ms\n", run, seat ? "guest" : "host", ms);
    }
  }
}

// A program meets a peer of the older build (wire version 2, whose HELLO is
// the 18-byte form), as host and as guest, keyed and not, the older peer
// keyed (its HELLO, START included, tagged under the same key, as that
// build tags everything) or not; as an older host it sends START after its
// HELLO, as an older guest READY. The program names the other version and
// ends its wait within 5 s, long before the connect wait runs out, never
// taking the START, never taking the guest's READY and running no frame;
// what a keyed program sends is a HELLO the older build reads as version 3.
TEST(SnesNetplayMatch, AnOlderBuildIsToldADifferentVersionAndTheWaitEnds) {
  const char *key_hex = "00112233445566778899aabbccddeeff";
  uint8_t key[16];
  ASSERT_EQ(rnet_proto_parse_match_key(key_hex, key), 0);
  struct Case {
    int seat;  // the program's
    bool keyed, old_keyed;
    std::unique_ptr<netplay_test::RawPeer> old;
    std::unique_ptr<Peer> program;
    std::vector<netplay_test::Bytes> sends;  // what the older peer sends every 100 ms
    bool read_as_v3 = false;
    long ended_ms = -1;  // from the older peer's first HELLO
  };
  std::vector<Case> cases;
  for (int seat : {0, 1})
    for (bool keyed : {true, false})
      for (bool old_keyed : {true, false}) {
        Case c;
        c.seat = seat;
        c.keyed = keyed;
        c.old_keyed = old_keyed;
        cases.push_back(std::move(c));
      }
  const std::vector<uint16_t> ports = FreeLoopbackPorts((int)cases.size());
  auto tagged = [&](netplay_test::Bytes d, bool tag) {
    if (!tag) return d;
    const size_t n = d.size();
    d.resize(n + RNET_AUTH_TAG_BYTES);
    rnet_proto_auth_tag(key, d.data(), n, d.data() + n);
    return d;
  };
  for (size_t i = 0; i < cases.size(); i++) {
    Case &c = cases[i];
    c.old = std::make_unique<netplay_test::RawPeer>();
    c.program = std::make_unique<Peer>(test_paths::kTesthostProgram);
    std::vector<std::string> env = {"QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads")};
    if (c.keyed) env.push_back(std::string("SNES_NET_MATCH_KEY=") + key_hex);
    c.program->Start(c.seat, ports[i], c.old->port(), kScriptA, 100000, env, false);
    netplay_test::Bytes hello = netplay_test::Encode([&](uint8_t *p, size_t cap) {
      return rnet_proto_encode_hello(p, cap, netplay_test::kTag, 1, (uint8_t)(1 - c.seat), 2, 2);
    });
    hello[13] = 2;
    netplay_test::Reseal(&hello);
    c.sends.push_back(tagged(hello, c.old_keyed));
    if (c.seat == 1)
      c.sends.push_back(tagged(
          netplay_test::Encode(
              [](uint8_t *p, size_t cap) { return rnet_proto_encode_start(p, cap, netplay_test::kTag, 1, 0); }),
          c.old_keyed));
    else
      c.sends.push_back(tagged(
          netplay_test::Encode(
              [](uint8_t *p, size_t cap) { return rnet_proto_encode_ready(p, cap, netplay_test::kTag, 1, 1); }),
          c.old_keyed));
  }
  // The older peers speak from the moment every program is up.
  testtime::WaitUntil(
      [&] {
        for (Case &c : cases)
          if (c.program->Err().find("snes_netplay: started transport=") == std::string::npos) return false;
        return true;
      },
      20);
  const auto first_hello = std::chrono::steady_clock::now();
  testtime::WaitUntil(
      [&] {
        bool all = true;
        const long now = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - first_hello)
                             .count();
        for (size_t i = 0; i < cases.size(); i++) {
          Case &c = cases[i];
          if (c.ended_ms >= 0) continue;
          for (const netplay_test::Bytes &d : c.sends) c.old->SendTo(ports[i], d);
          for (const netplay_test::Bytes &d : c.old->Drain()) {
            // The older build's own check and decoding.
            RNetMsg m;
            const size_t body = c.keyed ? d.size() - RNET_AUTH_TAG_BYTES : d.size();
            if ((!c.keyed || rnet_proto_auth_check(key, d.data(), d.size())) &&
                rnet_proto_decode(d.data(), body, netplay_test::kTag, &m) == 0 && m.type == RNET_MSG_HELLO)
              c.read_as_v3 = c.read_as_v3 || m.wire_version == 3;
          }
          if (c.program->Err().find("exit: ") != std::string::npos)
            c.ended_ms = now;
          else
            all = false;
        }
        return all;
      },
      20, std::chrono::milliseconds(100));
  for (Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.seat ? "as guest" : "as host") << (c.keyed ? ", keyed" : ", unkeyed")
                                    << (c.old_keyed ? ", the older peer keyed" : ", the older peer unkeyed"));
    rebuilt::Result r = c.program->Wait(20);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_GE(c.ended_ms, 0) << r.err;
    EXPECT_LE(c.ended_ms, testtime::Milliseconds(5000)) << r.err;
    EXPECT_NE(r.err.find(std::string("recomp-net: peer slot ") + (c.seat ? "0" : "1") +
                         " speaks wire version 2, this build 3 — a different version"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("snes_netplay: the other side runs a different version (wire version 2, this build 3)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("connect_timeout"), std::string::npos) << r.err;
    const presentlog::Frames presents = c.program->Presents();
    EXPECT_TRUE(presents.empty() || presents.rbegin()->first == 0)
        << "frame " << presents.rbegin()->first << " ran\n" << r.err;
    if (c.keyed == c.old_keyed) {
      EXPECT_TRUE(c.read_as_v3);
    }
    fprintf(stderr, "%s, %s, older peer %s: ended %ld ms after its first HELLO\n", c.seat ? "guest" : "host",
            c.keyed ? "keyed" : "unkeyed", c.old_keyed ? "keyed" : "unkeyed", c.ended_ms);
  }
}

TEST(SnesNetplayMatch, AKilledPeerEndsTheOthersMatch) {
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer host, guest;
  host.Start(0, ports[0], ports[1], kScriptA, 100000, {}, false);
  guest.Start(1, ports[1], ports[0], kScriptB, 100000, {}, false);
  // Both play for a while, then the guest dies without a goodbye.
  testtime::WaitUntil([&] { return guest.Presents().size() >= 240; }, 30);
  ASSERT_GE(guest.Presents().size(), 240u);
  kill(guest.pid, SIGKILL);
  guest.Wait(10);
  rebuilt::Result r = host.Wait(60);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1) << "a match that ends before it is done is a failure\n" << r.err;
  EXPECT_NE(r.err.find("snes_netplay: match over (peer_disconnect) before it was done"), std::string::npos) << r.err;
  // A peer that stalls is waited for a few seconds, with a notice, first.
  EXPECT_NE(r.err.find("snes_netplay: P2 silent for "), std::string::npos) << r.err;
  const std::string detail = "snes_netplay: peer_disconnect_detail reason=packet_silence timeout_ms=";
  ASSERT_NE(r.err.find(detail), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("peer_disconnect_detail"), r.err.rfind("peer_disconnect_detail")) << "printed once";
  EXPECT_NE(r.err.find("exit: netplay barrier requested exit after "), std::string::npos) << r.err;
}

// The game's own mode (delay-sync, host authority) at 0 ms: the host stops
// for 1.5 s mid-match (SIGSTOP) and goes on; its guest waits for it, with
// the notice, and is never declared lost. Both play the match to its end
// with the same state every frame.
TEST(SnesNetplayMatch, AHostAuthorityMatchGoesOnAfterTheHostStops) {
  constexpr uint32_t kFrames = 600, kStopAt = 200;
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  netplay_test::MatchPeer peers[2] = {netplay_test::MatchPeer(test_paths::kTesthostProgram),
                                      netplay_test::MatchPeer(test_paths::kTesthostProgram)};
  for (int seat = 0; seat < 2; seat++)
    peers[seat].Start("delay", seat, ports[seat], ports[1 - seat], netplay_test::QuietingPadScript(seat + 1, kFrames),
                      kFrames, {"QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads")}, false);
  ASSERT_TRUE(testtime::WaitUntil(
      [&] {
        auto trace = peers[0].Trace();
        return !trace.empty() && trace.rbegin()->first >= kStopAt;
      },
      60));
  kill(peers[0].pid, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the stop itself
  kill(peers[0].pid, SIGCONT);
  rebuilt::Result r[2];
  for (int seat = 0; seat < 2; seat++) r[seat] = peers[seat].Wait(120);
  for (int seat = 0; seat < 2; seat++) {
    SCOPED_TRACE(seat ? "guest" : "host");
    ASSERT_TRUE(r[seat].exited) << r[seat].err;
    EXPECT_EQ(r[seat].status, 0) << r[seat].err;
    EXPECT_EQ(r[seat].err.find("LOST"), std::string::npos) << r[seat].err;
  }
  EXPECT_NE(r[1].err.find("snes_netplay: P1 silent for "), std::string::npos) << "the stop was seen\n" << r[1].err;
  const auto a = peers[0].Trace(), b = peers[1].Trace();
  ASSERT_FALSE(a.empty() || b.empty());
  const uint32_t last = std::min(a.rbegin()->first, b.rbegin()->first);
  EXPECT_GE(last, kFrames - 40);  // the guest may leave a few frames early, at the host's goodbye
  EXPECT_EQ(netplay_test::FirstTraceDifference(a, b, last), 0u);
}

// The connect wait (30 s) ends a match that never linked before the budget
// for a peer never heard from (90 s) runs out, so the match ends there,
// without a disconnect line. The test host's netplay clock runs 20 times
// fast: the wait passes in 1.5 s.
TEST(SnesNetplayMatch, APeerWhosePartnerNeverStartsEndsAtTheConnectWait) {
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer lone(test_paths::kTesthostProgram);
  lone.Start(0, ports[0], ports[1], kScriptA, 100000,
             {"QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads"), "QUILLFEN_TEST_NET_CLOCK_RATE=20"}, false);
  rebuilt::Result r = lone.Wait(60);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("snes_netplay: waiting for peer transport=lan timeout=30000ms\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" for seats: P2=silent (nothing received) ready_mask=0x1 pkts_rx=0\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("exit: netplay barrier requested exit after 0 frames"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("peer_disconnect_detail"), std::string::npos) << r.err;
}

// A second program told to use the port a match already holds says so and
// does not start; the first keeps its port and its match.
TEST(SnesNetplayMatch, AMatchPortThatIsTakenIsNotShared) {
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer first, second;
  first.Start(0, ports[0], ports[1], kScriptA, 100000, {}, false);
  for (int i = 0; i < 3000 && first.Err().find("snes_netplay: started transport=lan") == std::string::npos; i++)
    usleep(10000);
  ASSERT_NE(first.Err().find("snes_netplay: started transport=lan"), std::string::npos) << first.Err();
  second.Start(0, ports[0], ports[1], kScriptA, 100000, {}, false);
  rebuilt::Result r = second.Wait(60);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("recomp_net: cannot bind the match's port " + Loopback(ports[0]) + " (Address already in use)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("snes_netplay: cannot open UDP on " + Loopback(ports[0])), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("snes_netplay: started"), std::string::npos) << r.err;
  // The first still owns its port: a partner that comes now plays with it.
  Peer partner;
  partner.Start(1, ports[1], ports[0], kScriptB, 120, {}, false);
  rebuilt::Result p = partner.Wait(120);
  kill(first.pid, SIGKILL);
  first.Wait(10);
  ASSERT_TRUE(p.exited) << p.err;
  EXPECT_NE(p.err.find("exit: RUN_FRAMES reached after 120 frames"), std::string::npos) << p.err;
}

TEST(SnesNetplayMatch, DiagnosticsWriteTheLogAndOneJsonLinesFilePerMatch) {
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer peers[2];
  const std::vector<std::string> diag = {"SNES_NET_DIAG=1", "SNES_NET_DIAG_HZ=10"};
  for (int seat = 0; seat < 2; seat++)
    peers[seat].Start(seat, ports[seat], ports[1 - seat], seat ? kScriptB : kScriptA, 180, diag, false);
  for (int seat = 0; seat < 2; seat++) {
    SCOPED_TRACE(seat ? "guest" : "host");
    Peer &p = peers[seat];
    rebuilt::Result r = p.Wait(90);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0);
    const std::string log = hostenv::ReadFile(p.program.path("saves/netplay/netplay_log.txt"));
    EXPECT_NE(log.find(std::string("\n===== netplay match: role=") + (seat ? "guest" : "host") + " slot=" +
                       std::to_string(seat) + " host_authority="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("snes_netplay: diag writing saves/netplay/net_diag_"), std::string::npos) << log;
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(p.program.path("saves/netplay")))
      if (e.path().filename().string().rfind("net_diag_", 0) == 0) files.push_back(e.path().string());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find(std::string(seat ? "_guest_slot1" : "_host_slot0") + ".jsonl"), std::string::npos);
    // Every line is one JSON document.
    EXPECT_EQ(rebuilt::RunTool({"python3", "-m", "json.tool", "--json-lines", files[0], "/dev/null"}), 0);
    std::istringstream in(hostenv::ReadFile(files[0]));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      if (lines == 0) {
        EXPECT_EQ(line.rfind("{\"type\":\"summary\",", 0), 0u) << line;
      } else {
        EXPECT_NE(line.find("\"sim_tick\":"), std::string::npos) << line;
      }
      lines++;
    }
    EXPECT_GE(lines, 5) << "a summary and samples at 10 per second over three seconds";
  }
}

}  // namespace
