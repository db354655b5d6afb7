// Peer datagram protocol: golden bytes, every type through encoder and
// decoder, the size limits, and the seal that refuses any flipped bit.
#include "netplay/rnet_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/datagram_cases.h"
#include "support/netplay_peers.h"

namespace {

using netplay_test::Bytes;
using netplay_test::kTag;
using netplay_test::Reseal;

// Pins the wire format of the peer datagrams by driving the encoders and the decoder against each
// other and against fixed bytes. EveryType supplies one sample datagram per message form, and the
// round-trip and bit-flip tests both walk that list. Datagrams that the encoders would not produce
// are made by editing or hand-building bytes and then resealing them, so that a refusal comes from
// the content and not from a stale seal. The remaining tests cover link keys and the judgements
// about who may send a message and which seat its body names.
std::string Hex(const Bytes &b) {
  std::string s;
  char part[4];
  for (uint8_t v : b) {
    snprintf(part, sizeof(part), "%02x ", v);
    s += part;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// The callback has the shape the encoders share: buffer and capacity in, the number of bytes
// written out, or -1 when the message is refused.
Bytes Encoded(const std::function<int(uint8_t *, size_t)> &encode) { return netplay_test::Encode(encode); }

// Payload bytes past len stay zero, which the INPUT case relies on when it compares whole payload
// arrays. The length is not checked here, so a caller must keep it within the payload.
RNetWireRow Row(uint32_t tick, int len, uint8_t fill) {
  RNetWireRow r = {};
  r.tick = tick;
  r.len = (uint16_t)len;
  memset(r.payload, fill, (size_t)len);
  return r;
}

// The decoder returns 0 for success. Callers that only want the verdict leave m out, and the
// result lands in a shared scratch message that nothing reads.
bool Accepts(const Bytes &b, RNetMsg *m = nullptr) {
  static RNetMsg scratch;
  return rnet_proto_decode(b.data(), b.size(), kTag, m ? m : &scratch) == 0;
}

TEST(RnetProtocol, GoldenBytes) {
  Bytes hello = Encoded([](uint8_t *b, size_t c) { return rnet_proto_encode_hello(b, c, kTag, 1, 0, 2, 2); });
  // Numbers travel low byte first. After the four magic bytes come type 01 00, session 01 00 00
  // 00, slot 00, slot count 02, delay 02 and wire version 03, then the four-byte seal: 10 + 4 + 4
  // = 18 bytes.
  EXPECT_EQ(Hex(hello), "54 45 4e 52 01 00 01 00 00 00 00 02 02 03 73 cf b4 fc");

  Bytes start = Encoded([](uint8_t *b, size_t c) { return rnet_proto_encode_start(b, c, kTag, 1, 0); });
  ASSERT_EQ(start.size(), 18u);
  // Comparing just the seal is enough here, because it depends on the bytes before it.
  EXPECT_EQ(Hex(Bytes(start.end() - 4, start.end())), "b8 c5 6d 7e");

  Bytes resolved(RNET_SHORT_DATAGRAM);
  int n = rnet_proto_encode_rb_resolved(resolved.data(), resolved.size(), kTag, 1, 0, 100);
  ASSERT_EQ(n, 20);
  // Tagging works in place on a finished datagram: the generation goes in where the seal stood and
  // a new seal follows, so 20 bytes become 22. The buffer must therefore have a capacity larger
  // than the encoded length.
  n = rnet_proto_tag_rb_epoch(resolved.data(), (size_t)n, resolved.size(), 1);
  ASSERT_EQ(n, 22);
  resolved.resize((size_t)n);
  // The last six bytes are the generation, 1 as 01 00, and the seal computed after it was added.
  EXPECT_EQ(Hex(Bytes(resolved.end() - 6, resolved.end())), "01 00 0f 8e f7 73");
  RNetMsg m;
  ASSERT_TRUE(Accepts(resolved, &m));
  EXPECT_EQ(m.wire_gen, 1);
  EXPECT_EQ(m.resolved_tick, 100u);

  // No input gives the FNV-1a offset basis, and a null pointer is accepted as long as the length
  // is 0.
  EXPECT_EQ(rnet_checksum(nullptr, 0), 2166136261u);
  EXPECT_EQ(rnet_checksum("a", 1), 0xe40c292cu);  // the published FNV-1a test vector
  EXPECT_STREQ(rnet_version_string(), "0.1.0");
}

// One encoding of every type with distinct values, and what its decoding
// must hold.
struct TypeCase {
  const char *name;
  uint16_t type;
  // Length of the whole datagram, with the 10-byte header and the 4-byte seal. A body of four
  // bytes thus gives 18.
  size_t size;
  std::function<int(uint8_t *, size_t)> encode;
  // Must hold for the plain datagram and, for rollback types, for the tagged one too, since the
  // round-trip test runs it on both.
  std::function<void(const RNetMsg &)> check;
};

std::vector<TypeCase> EveryType() {
  // These arrays are static because the check lambdas name them without capturing, and because the
  // lambdas run after this function has returned. A plain local would not compile there.
  static const RNetWireRow rows[3] = {Row(40, 0, 0), Row(41, 4, 0xa1), Row(42, 32, 0x5c)};
  // The none value sits in the middle so that a decoder treating it as the end of the list would
  // lose the 9 behind it.
  static const uint32_t acks[3] = {7, RNET_TICK_NONE, 9};
  static const uint8_t chunk[5] = {1, 2, 3, 4, 5};
  static const RNetWireSealRow seal_rows[2] = {{0x1234, 0xfe, 3, 4, 1, 1, 6, 7}, {0xffff, 0x80, 0x7f, 0, 0, 1, 0, 9}};
  // The encode lambdas copy this by value, so it may be an ordinary local. Its four bytes all
  // differ, which exposes a swapped or truncated session id.
  const uint32_t sid = 0xdeadbeef;
  return {
      {"HELLO", 1, 18, [=](uint8_t *b, size_t c) { return rnet_proto_encode_hello(b, c, kTag, sid, 3, 4, 6); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.slot, 3);
         EXPECT_EQ(m.slot_count, 4);
         EXPECT_EQ(m.delay, 6);
         EXPECT_EQ(m.wire_version, 3);
         EXPECT_EQ(m.hello_keyed, 0);
       }},
      {"HELLO keyed", 1, 50,
       [=](uint8_t *b, size_t c) {
         uint8_t key[RNET_PUBLIC_KEY_BYTES];
         // Each key byte differs from its neighbours, so checking the first and the last one, 0x40
         // and 0x5f, shows a shifted or shortened copy. The keyed form is the plain 18 bytes plus
         // 32 of key.
         for (int i = 0; i < RNET_PUBLIC_KEY_BYTES; i++) key[i] = (uint8_t)(0x40 + i);
         return rnet_proto_encode_hello_keyed(b, c, kTag, sid, 2, 3, 5, key);
       },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.slot, 2);
         EXPECT_EQ(m.slot_count, 3);
         EXPECT_EQ(m.delay, 5);
         EXPECT_EQ(m.wire_version, 3);
         EXPECT_EQ(m.hello_keyed, 1);
         EXPECT_EQ(m.hello_key[0], 0x40);
         EXPECT_EQ(m.hello_key[31], 0x40 + 31);
       }},
      {"READY", 2, 18, [=](uint8_t *b, size_t c) { return rnet_proto_encode_ready(b, c, kTag, sid, 5); },
       [](const RNetMsg &m) { EXPECT_EQ(m.slot, 5); }},
      {"START", 3, 18, [=](uint8_t *b, size_t c) { return rnet_proto_encode_start(b, c, kTag, sid, 0x01020304); },
       [](const RNetMsg &m) { EXPECT_EQ(m.start_tick, 0x01020304u); }},
      {"INPUT", 4, 22 + 6 + 10 + 38,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_input(b, c, kTag, sid, 1, 0x0203, 39, rows, 3); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.slot, 1);
         // Two different bytes, so reading the generation in the wrong order would give 0x0302.
         EXPECT_EQ(m.wire_gen, 0x0203);
         EXPECT_EQ(m.ack_tick, 39u);
         // Without an ack list the decoder has to report zero acks itself, as m starts out
         // uninitialised.
         EXPECT_EQ(m.ack_count, 0);
         ASSERT_EQ(m.row_count, 3u);
         for (int i = 0; i < 3; i++) {
           EXPECT_EQ(m.rows[i].tick, rows[i].tick);
           EXPECT_EQ(m.rows[i].len, rows[i].len);
           // Compares the full payload array, not just len bytes. For the first row, whose length
           // is 0, the decoder must therefore deliver an entirely zeroed payload.
           EXPECT_EQ(memcmp(m.rows[i].payload, rows[i].payload, sizeof(rows[i].payload)), 0);
           EXPECT_EQ(m.rows[i].valid, 0);
         }
       }},
      {"INPUT with acks", 4, 22 + 54 + 13,
       [=](uint8_t *b, size_t c) {
         return rnet_proto_encode_input_acks(b, c, kTag, sid, 2, 1, 5, rows, 3, acks, 3);
       },
       [](const RNetMsg &m) {
         // The list costs one count byte and four bytes per value, 1 + 3 * 4 = 13, on top of the
         // same rows as in the case before.
         ASSERT_EQ(m.ack_count, 3);
         EXPECT_EQ(m.acks[0], 7u);
         EXPECT_EQ(m.acks[1], RNET_TICK_NONE);
         EXPECT_EQ(m.acks[2], 9u);
       }},
      {"DELAY_SYNC", 5, 22, [=](uint8_t *b, size_t c) { return rnet_proto_encode_delay_sync(b, c, kTag, sid, 7, 300); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.sync_delay, 7);
         EXPECT_EQ(m.sync_first_tick, 300u);
       }},
      {"INPUT_CONFIRM", 6, 26,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_input_confirm(b, c, kTag, sid, 2, 9, 77, 0xcafe); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.slot, 2);
         EXPECT_EQ(m.wire_gen, 9);
         EXPECT_EQ(m.confirm_tick, 77u);
         EXPECT_EQ(m.confirm_hash, 0xcafeu);
       }},
      {"BYE", 7, 18, [=](uint8_t *b, size_t c) { return rnet_proto_encode_bye(b, c, kTag, sid, 6); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.slot, 6);
         EXPECT_EQ(m.bye_failed, 0);
       }},
      {"BYE, the match failed", 7, 18,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_bye_failed(b, c, kTag, sid, 6); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.slot, 6);
         EXPECT_EQ(m.bye_failed, 1);
       }},
      {"STATE_BEGIN", 8, 30,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_state_begin(b, c, kTag, sid, 1, 5, 9, 11, 4096, 0x55); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.state_op, 5);
         EXPECT_EQ(m.state_target, 9);
         EXPECT_EQ(m.xfer_id, 11u);
         EXPECT_EQ(m.xfer_size, 4096u);
         EXPECT_EQ(m.xfer_checksum, 0x55u);
         EXPECT_EQ(m.state_receivers, 0) << "every peer";
       }},
      {"STATE_BEGIN for seats 2 and 3", 8, 30,
       [=](uint8_t *b, size_t c) {
         return rnet_proto_encode_state_begin_to(b, c, kTag, sid, 0, 6, 0, 0x0c, 12, 4096, 0x55);
       },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.state_op, 6);
         // One bit per seat: 0x0c is bit 2 plus bit 3. The datagram is as long as the one without
         // a receiver list, where the same field reads 0.
         EXPECT_EQ(m.state_receivers, 0x0c);
         EXPECT_EQ(m.xfer_id, 12u);
       }},
      {"STATE_CHUNK", 9, 35,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_state_chunk(b, c, kTag, sid, 1, 11, 2240, chunk, 5); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.xfer_id, 11u);
         // An offset above 255 makes sure that more than its lowest byte travels.
         EXPECT_EQ(m.chunk_offset, 2240u);
         ASSERT_EQ(m.chunk_len, 5);
         EXPECT_EQ(memcmp(m.chunk, chunk, 5), 0);
       }},
      {"STATE_ACK", 10, 26, [=](uint8_t *b, size_t c) { return rnet_proto_encode_state_ack(b, c, kTag, sid, 2, 11, 1120); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.xfer_id, 11u);
         EXPECT_EQ(m.acked_bytes, 1120u);
       }},
      {"STATE_PROBE", 11, 26,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_state_probe_ex(b, c, kTag, sid, 0, 3, 4, 99, 0x77, 0x06); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.state_op, 3);
         EXPECT_EQ(m.state_target, 4);
         EXPECT_EQ(m.probe_replied, 6);
         EXPECT_EQ(m.xfer_size, 99u);
         EXPECT_EQ(m.xfer_checksum, 0x77u);
       }},
      {"PROBE_REPLY", 12, 26,
       [=](uint8_t *b, size_t c) {
         return rnet_proto_encode_state_probe_reply(b, c, kTag, sid, 1, 3, 4, 42, 99, 0x77);
       },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.probe_have, 1);
         EXPECT_EQ(m.xfer_size, 99u);
       }},
      {"SIO_MULTI_XFER", 13, 24,
       [=](uint8_t *b, size_t c) {
         return rnet_proto_encode_sio_multi_xfer(b, c, kTag, sid, 1, 0x33, 0x11223344, 0xaaaa, 0xbbbb);
       },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.sio_code, 0x33);
         EXPECT_EQ(m.sio_word, 0x11223344u);
         EXPECT_EQ(m.sio_half0, 0xaaaa);
         EXPECT_EQ(m.sio_half1, 0xbbbb);
       }},
      {"PROBE_DONE", 14, 26,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_state_probe_done(b, c, kTag, sid, 0, 3, 4, 99, 0x77); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.state_op, 3);
         EXPECT_EQ(m.xfer_checksum, 0x77u);
       }},
      {"RB_SYNC", 20, 34,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_rb_sync(b, c, kTag, sid, 1, 10, 20, 30, 40, 2, 3, 4); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.rb_word[0], 10u);
         EXPECT_EQ(m.rb_word[1], 20u);
         EXPECT_EQ(m.rb_word[2], 30u);
         EXPECT_EQ(m.rb_word[3], 40u);
         EXPECT_EQ(m.rb_seat, 2);
         EXPECT_EQ(m.rb_kind, 3);
         EXPECT_EQ(m.rb_flags, 4);
       }},
      {"RB_SEAL_ROWS", 21, 34 + 18,
       [=](uint8_t *b, size_t c) {
         return rnet_proto_encode_rb_seal_rows(b, c, kTag, sid, 1, 10, 100, 130, 1, 101, seal_rows, 2);
       },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.rb_word[0], 10u);
         EXPECT_EQ(m.rb_word[1], 100u);
         // The rollback messages share rb_word but fill different places in it: seal rows use 0, 1
         // and 3, a baseline 0 and 2, a post 0 and 3. Code that reads a word must know the message
         // type first.
         EXPECT_EQ(m.rb_word[3], 130u);
         EXPECT_EQ(m.seal_seat, 1);
         EXPECT_EQ(m.seal_first, 101u);
         ASSERT_EQ(m.seal_count, 2);
         // Each row takes nine bytes on the wire, hence 34 + 2 * 9 = 52. The values include
         // 0xffff, 0xfe and 0x80, so a field that is narrowed or sign-extended shows up.
         EXPECT_EQ(memcmp(m.seal_rows, seal_rows, sizeof(seal_rows)), 0);
       }},
      {"RB_BASELINE", 22, 40,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_rb_baseline(b, c, kTag, sid, 1, 10, 90, 1, 2, 3, 4); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.rb_word[0], 10u);
         EXPECT_EQ(m.rb_word[2], 90u);
         EXPECT_EQ(m.rb_digest[0], 1u);
         EXPECT_EQ(m.rb_digest[1], 2u);
         EXPECT_EQ(m.rb_digest[2], 3u);
         EXPECT_EQ(m.baseline_digest4, 4u);
       }},
      {"RB_POST", 23, 32,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_rb_post(b, c, kTag, sid, 1, 10, 95, 0xd1, 0x5a, 7); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.rb_word[0], 10u);
         EXPECT_EQ(m.rb_word[3], 95u);
         EXPECT_EQ(m.rb_digest[0], 0xd1u);
         EXPECT_EQ(m.post_spare, 0x5au);
         // The flag goes in as 7 and comes out as 1, so it carries only zero or nonzero.
         EXPECT_EQ(m.post_flag, 1);
       }},
      {"RB_FRAME_COMMIT", 24, 24,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_rb_frame_commit(b, c, kTag, sid, 1, 500, 0xabcd); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.commit_tick, 500u);
         EXPECT_EQ(m.commit_hash, 0xabcdu);
       }},
      {"RB_RESOLVED", 25, 20, [=](uint8_t *b, size_t c) { return rnet_proto_encode_rb_resolved(b, c, kTag, sid, 1, 480); },
       [](const RNetMsg &m) { EXPECT_EQ(m.resolved_tick, 480u); }},
      {"MODSET", 26, 18 + 12,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_modset(b, c, kTag, sid, 1, "pkg@1/feat a"); },
       [](const RNetMsg &m) {
         // The size grows by just the 12 characters, so no terminator travels and the decoder has
         // to add one for this string comparison to work.
         EXPECT_STREQ(m.modset_text, "pkg@1/feat a");
         EXPECT_EQ(m.text_len, 12);
       }},
      {"MODSET_ACK", 27, 18 + 2,
       [=](uint8_t *b, size_t c) { return rnet_proto_encode_modset_ack(b, c, kTag, sid, 3, 2, "ok"); },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.slot, 3);
         EXPECT_EQ(m.modset_ack_status, 2);
         EXPECT_STREQ(m.modset_ack_text, "ok");
       }},
      {"STATE_DIGEST", 28, 26,
       [=](uint8_t *b, size_t c) {
         return rnet_proto_encode_state_digest(b, c, kTag, sid, 3, 0x1234, 4000, 0x89abcdefu, 1);
       },
       [](const RNetMsg &m) {
         EXPECT_EQ(m.slot, 3);
         EXPECT_EQ(m.wire_gen, 0x1234);
         EXPECT_EQ(m.digest_flags, 1);
         // The digest is delivered in the same tick and hash fields as INPUT_CONFIRM, so the type
         // must be checked before they are interpreted.
         EXPECT_EQ(m.confirm_tick, 4000u);
         EXPECT_EQ(m.confirm_hash, 0x89abcdefu);
       }},
  };
}

TEST(RnetProtocol, EveryTypeRoundTrips) {
  for (const TypeCase &c : EveryType()) {
    SCOPED_TRACE(c.name);
    Bytes b = Encoded(c.encode);
    // A fatal check, because the steps below use c.size as the capacity and would mislead if the
    // real length differed.
    ASSERT_EQ(b.size(), c.size);
    RNetMsg m;
    ASSERT_TRUE(Accepts(b, &m));
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.session_id, 0xdeadbeefu);
    c.check(m);
    // Another tag, or a buffer one byte short of the encoded size, refuses.
    EXPECT_NE(rnet_proto_decode(b.data(), b.size(), kTag ^ 1, &m), 0);
    // Encodes into b again with one byte too little room. The tagged copy below still starts from
    // b, so it also depends on this refused call leaving a valid datagram there.
    EXPECT_EQ(c.encode(b.data(), c.size - 1), -1);
    if (rnet_proto_is_rb_control(c.type)) {
      // The rollback types also travel tagged with the wire generation.
      Bytes tagged(b.size() + 2);
      memcpy(tagged.data(), b.data(), b.size());
      // The capacity is exactly the length plus two, the least that tagging can work with.
      ASSERT_EQ(rnet_proto_tag_rb_epoch(tagged.data(), b.size(), tagged.size(), 0x1234), (int)b.size() + 2);
      ASSERT_TRUE(Accepts(tagged, &m));
      EXPECT_EQ(m.wire_gen, 0x1234);
      // The same field checks again, now to show that the two extra bytes do not shift or change
      // anything in the body.
      c.check(m);
    }
  }
}

// READY and BYE share a layout, but only BYE's byte 11 says its sender's
// match failed.
TEST(RnetProtocol, OnlyByeReadsTheFailedFlag) {
  for (uint16_t type : {RNET_MSG_READY, RNET_MSG_BYE}) {
    Bytes b = Encoded([&](uint8_t *p, size_t c) {
      return type == RNET_MSG_BYE ? rnet_proto_encode_bye(p, c, kTag, 1, 2) : rnet_proto_encode_ready(p, c, kTag, 1, 2);
    });
    // Byte 10 holds the slot and byte 11 follows it. A READY with this byte set must still decode,
    // just without reporting a failure.
    b[11] = 1;
    netplay_test::Reseal(&b);
    RNetMsg m;
    ASSERT_TRUE(Accepts(b, &m));
    EXPECT_EQ(m.bye_failed, type == RNET_MSG_BYE ? 1 : 0) << type;
  }
}

// Links of a keyed match: both ends derive the same key from their own
// private key and the other's public one; any other given key, session,
// seat or public key gives another; a public key of low order gives none.
// The link form's tag fails on any changed byte.
TEST(RnetProtocol, LinkKeysAndTheLinkForm) {
  uint8_t host_priv[32], host_pub[32], guest_priv[32], guest_pub[32], third_priv[32], third_pub[32];
  ASSERT_EQ(rnet_proto_x25519_keypair(host_priv, host_pub), 0);
  ASSERT_EQ(rnet_proto_x25519_keypair(guest_priv, guest_pub), 0);
  ASSERT_EQ(rnet_proto_x25519_keypair(third_priv, third_pub), 0);
  const uint8_t given[16] = {1, 2, 3}, other[16] = {1, 2, 4};
  uint8_t at_host[32], at_guest[32];
  // The two ends swap which private and which public key they pass as their own and the peer's,
  // but both name the host's public key before the guest's at the end of the list.
  ASSERT_EQ(rnet_proto_link_key(given, host_priv, guest_pub, 7, 2, host_pub, guest_pub, at_host), 0);
  ASSERT_EQ(rnet_proto_link_key(given, guest_priv, host_pub, 7, 2, host_pub, guest_pub, at_guest), 0);
  EXPECT_EQ(memcmp(at_host, at_guest, 32), 0);
  struct Case {
    const char *what;
    const uint8_t *given, *priv, *peer;
    uint32_t session;
    uint8_t seat;
  } cases[] = {
      {"another given key", other, guest_priv, host_pub, 7, 2},
      {"another session", given, guest_priv, host_pub, 8, 2},
      {"another seat", given, guest_priv, host_pub, 7, 3},
      {"another member's key pair", given, third_priv, host_pub, 7, 2},
  };
  for (const Case &c : cases) {
    uint8_t k[32];
    // A mismatch is not reported as an error. The derivation succeeds with a different key, so the
    // two ends notice only when a tag fails to check.
    ASSERT_EQ(rnet_proto_link_key(c.given, c.priv, c.peer, c.session, c.seat, host_pub, guest_pub, k), 0) << c.what;
    EXPECT_NE(memcmp(k, at_host, 32), 0) << c.what;
  }
  uint8_t zero[32] = {}, k[32];
  // X25519 with an all-zero public key yields an all-zero shared secret whatever the private key
  // is, so no usable link key can come from it.
  EXPECT_EQ(rnet_proto_link_key(given, host_priv, zero, 7, 2, host_pub, zero, k), -1) << "a low-order point";

  Bytes d = Encoded([](uint8_t *p, size_t c) { return rnet_proto_encode_ready(p, c, kTag, 7, 2); });
  const size_t n = d.size();
  // The trailer is appended in place, so the buffer grows first while n keeps the length of the
  // datagram being sealed.
  d.resize(n + RNET_LINK_TRAILER_BYTES);
  EXPECT_EQ(rnet_proto_link_seal(at_host, d.data(), n, d.size() - 1, 2, 0, 5), -1) << "a short buffer";
  // Eight different counter bytes reveal a wrong byte order or a counter cut to 32 bits when it is
  // read back below.
  ASSERT_EQ(rnet_proto_link_seal(at_host, d.data(), n, d.size(), 2, 0, 0x0102030405060708ull), (int)d.size());
  // Both start at values other than the expected 2 and 0, so a peek that returned 0 without
  // writing them would be caught.
  uint8_t to = 0, from = 9;
  uint64_t counter = 0;
  // Peek takes no key, so it can tell a receiver which link a datagram claims to belong to. Only
  // the check that follows, made with that link's key, confirms the claim.
  ASSERT_EQ(rnet_proto_link_peek(d.data(), d.size(), &to, &from, &counter), 0);
  EXPECT_EQ(to, 2);
  EXPECT_EQ(from, 0);
  EXPECT_EQ(counter, 0x0102030405060708ull);
  // This call answers 1 for a match and 0 for none, unlike the neighbouring functions where 0
  // means success.
  EXPECT_EQ(rnet_proto_link_check(at_guest, d.data(), d.size()), 1);
  uint8_t third_key[32];
  ASSERT_EQ(rnet_proto_link_key(given, third_priv, host_pub, 7, 2, host_pub, third_pub, third_key), 0);
  EXPECT_EQ(rnet_proto_link_check(third_key, d.data(), d.size()), 0) << "another member's link";
  // Runs over the trailer as well as the datagram, so changed seat numbers, counter bytes and tag
  // bytes must fail too.
  for (size_t i = 0; i < d.size(); i++) {
    Bytes changed = d;
    changed[i] ^= 0x10;
    EXPECT_EQ(rnet_proto_link_check(at_guest, changed.data(), changed.size()), 0) << "byte " << i;
  }
}

// The role table as a receiver and a hub read it.
TEST(RnetProtocol, WhoMaySendWhat) {
  struct Case {
    uint16_t type;
    uint32_t sender;
    // Which end is receiving: true for the host, false for a guest. The same type and sender can
    // get opposite answers, as STATE_BEGIN from seat 1 or 2 does.
    bool to_host;
    bool taken;
  } cases[] = {
      {RNET_MSG_STATE_BEGIN, 0, false, true},  {RNET_MSG_STATE_BEGIN, 2, false, false},
      {RNET_MSG_STATE_BEGIN, 1, true, true},   {RNET_MSG_STATE_BEGIN, 3, true, false},  // a spectator of 3 seats
      {RNET_MSG_STATE_CHUNK, 2, false, false}, {RNET_MSG_STATE_PROBE, 0, false, true},
      {RNET_MSG_STATE_PROBE, 1, false, false}, {RNET_MSG_STATE_PROBE, 1, true, false},
      {RNET_MSG_PROBE_DONE, 2, false, false},  {RNET_MSG_MODSET, 0, false, true},
      {RNET_MSG_MODSET, 2, false, false},      {RNET_MSG_MODSET, 1, true, false},
      {RNET_MSG_MODSET_ACK, 1, true, true},    {RNET_MSG_MODSET_ACK, 0, false, false},
      {RNET_MSG_START, 1, true, false},        {RNET_MSG_DELAY_SYNC, 2, true, false},
      {RNET_MSG_INPUT, 2, false, true},        {RNET_MSG_INPUT, 3, true, false},
      {RNET_MSG_INPUT, 0, true, false},        {RNET_MSG_READY, 3, true, true},
      {RNET_MSG_BYE, 4, false, true},          {RNET_MSG_PROBE_REPLY, 3, true, true},
      {RNET_MSG_RB_SYNC, 3, true, false},      {RNET_MSG_RB_FRAME_COMMIT, 1, false, true},
      {15, 1, true, false},
  };
  // The function returns a reason for refusing, or null when the message may be taken. With 3
  // seats, senders 0 to 2 are players and 3 upwards only watch, so READY from 3 reaches the host
  // while INPUT from 3 does not.
  for (const Case &c : cases)
    EXPECT_EQ(rnet_proto_role_refusal(c.type, c.sender, 3, c.to_host) == nullptr, c.taken)
        << rnet_proto_type_name(c.type) << " from " << c.sender << (c.to_host ? " to the host" : " to a guest");
}

// Every type of the role table has a case in the datagram fuzz target's
// re-encoder and a handler there; the fuzz target checks this only when it
// starts, which the suite never does.
TEST(RnetProtocol, TheDatagramFuzzTargetKnowsEveryType) {
  int types = 0;
  // An empty list of gaps would also result from an empty role table, which is why the number of
  // types is fetched along with it and checked first.
  const std::vector<std::string> gaps = datagram_cases::Gaps(&types);
  EXPECT_GT(types, 0) << "the role table lists no type";
  for (const std::string &gap : gaps) ADD_FAILURE() << gap << " (tests/support/datagram_cases.h)";
}

// The seat a rollback body names as its sender's, against the sender: seal
// rows by their seat, a BEGIN by its epoch (not a tip extension), identity,
// quiesce, desync and match-end messages by their seat byte; nothing else,
// and a body too short to show its seat is refused.
TEST(RnetProtocol, WhichSeatABodyNamesAsItsSenders) {
  // Slot and seat are separate arguments because the seat byte does not always name the sender: a
  // NACK from 2 may carry seat 1.
  auto sync = [](uint8_t slot, uint32_t epoch, uint8_t seat, uint8_t kind, uint8_t flags) {
    return Encoded([=](uint8_t *p, size_t c) {
      return rnet_proto_encode_rb_sync(p, c, kTag, 1, slot, epoch, 2, 3, 4, seat, kind, flags);
    });
  };
  auto seal = [](uint8_t slot, uint8_t seat) {
    return Encoded([=](uint8_t *p, size_t c) {
      // Epoch 17 is 8 * 2 + 1 and so belongs to seat 1, yet rows naming seat 2 are taken from
      // sender 2. That shows seal rows are judged by their seat and not by their epoch. No rows
      // are needed for this.
      return rnet_proto_encode_rb_seal_rows(p, c, kTag, 1, slot, 17, 3, 4, seat, 0, nullptr, 0);
    });
  };
  auto cut = [](Bytes b, size_t n) {
    // Not resealed, and it need not be: the seat check is given no tag, so it looks only at the
    // bytes and their count.
    b.resize(n);
    return b;
  };
  const Bytes input = Encoded([](uint8_t *p, size_t c) {
    RNetWireRow row = {};
    return rnet_proto_encode_input(p, c, kTag, 1, 1, 0, 0, &row, 1);
  });
  // An epoch's remainder by 8 is the seat it belongs to: 8 * 3 + 2 = 26 gives seat 2, and 25 gives
  // seat 1. The second BEGIN carries the sender's seat byte 2 but epoch 25 and is refused, so a
  // BEGIN's seat byte does not count.
  struct Case {
    const char *what;
    Bytes bytes;
    uint32_t sender;
    bool taken;
  } cases[] = {
      {"seal rows of the sender", seal(2, 2), 2, true},
      {"seal rows of another seat", seal(2, 1), 2, false},
      {"seal rows of the host's seat", seal(2, 0), 2, false},
      {"a BEGIN of the sender's epoch", sync(2, 8 * 3 + 2, 1, RNET_RB_BEGIN, 0), 2, true},
      {"a BEGIN of another seat's epoch", sync(2, 8 * 3 + 1, 2, RNET_RB_BEGIN, 0), 2, false},
      {"a light BEGIN of another seat's epoch", sync(2, 8 * 3, 2, RNET_RB_BEGIN, RNET_RB_BEGIN_LIGHT_TIP), 2, false},
      {"a tip extension of another seat's epoch", sync(2, 8 * 3 + 1, 1, RNET_RB_BEGIN, RNET_RB_BEGIN_TIP_EXTEND), 2,
       true},
      {"a NACK of another seat's epoch", sync(2, 8 * 3 + 1, 1, RNET_RB_NACK, 0), 2, true},
      {"a NACK of the sender's own epoch", sync(2, 8 * 3 + 2, 1, RNET_RB_NACK, 0), 2, true},
      {"an ABORT of another seat's epoch", sync(2, 8 * 3 + 1, 0, RNET_RB_ABORT, 0), 2, true},
      {"a COMMIT of another seat's epoch", sync(2, 8 * 3 + 1, 0, RNET_RB_COMMIT, 0), 2, true},
      {"a digest asked of another seat", sync(2, 0, 1, RNET_RB_DIGEST_REQUEST, 0), 2, true},
      {"a profile offer", sync(2, 5, 77, RNET_RB_PROFILE_OFFER, 0), 2, true},
      {"a profile choice", sync(2, 5, 0, RNET_RB_PROFILE_CHOICE, 0), 2, true},
      {"an IDENTITY of the sender", sync(1, 0, 1, RNET_RB_IDENTITY, 0), 1, true},
      {"an IDENTITY of another seat", sync(1, 0, 0, RNET_RB_IDENTITY, 0), 1, false},
      {"a QUIESCE marker of another seat", sync(1, 0, 2, RNET_RB_QUIESCE, 0), 1, false},
      {"a DESYNC report of another seat", sync(1, 0, 0, RNET_RB_DESYNC, 0), 1, false},
      {"a match end of another seat", sync(1, 0, 2, RNET_RB_MATCH_END, 0), 1, false},
      {"a match end of the sender", sync(1, 0, 1, RNET_RB_MATCH_END, 0), 1, true},
      {"a kind nobody sends", sync(1, 9, 3, 200, 0), 1, true},
      {"a baseline of another seat's episode",
       Encoded([](uint8_t *p, size_t c) { return rnet_proto_encode_rb_baseline(p, c, kTag, 1, 2, 17, 3, 1, 2, 3, 4); }),
       2, true},
      {"input rows", input, 1, true},
      {"an RB_SYNC cut before its epoch", cut(sync(2, 8 * 3 + 2, 1, RNET_RB_BEGIN, 0), 20), 2, false},
      {"seal rows cut before their seat", cut(seal(2, 2), 15), 2, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(rnet_proto_seat_refusal(c.bytes.data(), c.bytes.size(), c.sender) == nullptr, c.taken) << c.what;
  // A null pointer must be refused even when the length given would be long enough.
  EXPECT_NE(rnet_proto_seat_refusal(nullptr, 40, 0), nullptr);
}

TEST(RnetProtocol, FlippedBitsAreRefused) {
  for (const TypeCase &c : EveryType()) {
    Bytes b = Encoded(c.encode);
    for (size_t bit = 0; bit < b.size() * 8; bit++) {
      Bytes flipped = b;
      // Bit 37, for example, is byte 4 with mask 0x20, in the low byte of the type. The loop
      // reaches the seal's own four bytes as well.
      flipped[bit / 8] ^= (uint8_t)(1u << (bit % 8));
      EXPECT_FALSE(Accepts(flipped)) << c.name << ": bit " << bit;
    }
  }
}

// Hand-built INPUT bodies: 'count' rows of 32-byte payloads and an optional
// ack list of 'acks' values announced as 'ack_count', resealed.
Bytes InputDatagram(int count, int ack_count, int acks) {
  // Magic, type 4, session 1, slot 0, the row count, then two bytes of generation and four of ack
  // tick: 18 bytes before the first row.
  Bytes b = {0x54, 0x45, 0x4e, 0x52, 4, 0, 1, 0, 0, 0, 0, (uint8_t)count, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < count; i++) {
    Bytes row = {(uint8_t)i, 0, 0, 0, 32, 0};
    // Four bytes of tick and two of length are followed by 32 payload bytes, 38 in all.
    row.resize(38, 0x11);
    b.insert(b.end(), row.begin(), row.end());
  }
  // A negative ack_count leaves the list out altogether, count byte included. The announced number
  // and the number of values are separate so that they can disagree.
  if (ack_count >= 0) {
    b.push_back((uint8_t)ack_count);
    b.resize(b.size() + 4 * (size_t)acks, 0xff);
  }
  // Makes room for the seal, which occupies the last four bytes.
  b.resize(b.size() + 4);
  Reseal(&b);
  return b;
}

TEST(RnetProtocol, SizeLimits) {
  // 10 to 13 bytes hold no body for any type, even with a matching seal.
  for (uint16_t type = 1; type <= 28; type++) {
    // The header takes 10 bytes and the seal 4, so below 14 bytes the seal would overlap the
    // header. Such datagrams must be refused on length before any body field is read.
    for (size_t len = 10; len <= 13; len++) {
      Bytes b = {0x54, 0x45, 0x4e, 0x52, (uint8_t)type, 0, 1, 0, 0, 0, 0, 0, 0};
      b.resize(len);
      Reseal(&b);
      EXPECT_FALSE(Accepts(b)) << "type " << type << ", " << len << " bytes";
    }
  }

  std::vector<RNetWireRow> rows(22);
  for (int i = 0; i < 22; i++) rows[(size_t)i] = Row((uint32_t)i, 32, (uint8_t)i);
  uint32_t acks[9] = {};
  uint8_t buf[RNET_DATAGRAM_MAX];
  // 22 bytes of frame plus 21 rows of 38 make 820. Eight acks add 1 + 8 * 4 = 33, giving 853.
  EXPECT_EQ(rnet_proto_encode_input(buf, sizeof(buf), kTag, 1, 0, 0, 0, rows.data(), 21), 820);
  EXPECT_EQ(rnet_proto_encode_input_acks(buf, sizeof(buf), kTag, 1, 0, 0, 0, rows.data(), 21, acks, 8), 853);
  EXPECT_EQ(rnet_proto_encode_input(buf, sizeof(buf), kTag, 1, 0, 0, 0, rows.data(), 22), -1);
  EXPECT_EQ(rnet_proto_encode_input(buf, sizeof(buf), kTag, 1, 0, 0, 0, rows.data(), 0), -1);
  // A list holds 3 to 8 values when present; 2 and 9 are the nearest counts outside that range.
  EXPECT_EQ(rnet_proto_encode_input_acks(buf, sizeof(buf), kTag, 1, 0, 0, 0, rows.data(), 1, acks, 2), -1);
  EXPECT_EQ(rnet_proto_encode_input_acks(buf, sizeof(buf), kTag, 1, 0, 0, 0, rows.data(), 1, acks, 9), -1);
  // Set directly, because building the row through Row would also write 33 payload bytes.
  rows[0].len = 33;
  EXPECT_EQ(rnet_proto_encode_input(buf, sizeof(buf), kTag, 1, 0, 0, 0, rows.data(), 1), -1);

  // The decoder has to enforce the encoder's limits on its own. Three announced acks need exactly
  // 12 bytes, so both 8 and 16 bytes of values are refused.
  struct Case {
    const char *what;
    Bytes datagram;
    bool accepted;
  } cases[] = {
      {"21 rows", InputDatagram(21, -1, 0), true},
      {"21 rows, 8 acks", InputDatagram(21, 8, 8), true},
      {"22 rows", InputDatagram(22, -1, 0), false},
      {"ack count 2", InputDatagram(1, 2, 2), false},
      {"ack count 9", InputDatagram(1, 9, 9), false},
      {"ack count 3, 2 values", InputDatagram(1, 3, 2), false},
      {"ack count 3, 4 values", InputDatagram(1, 3, 4), false},
      {"ack count 3", InputDatagram(1, 3, 3), true},
  };
  for (const Case &c : cases) EXPECT_EQ(Accepts(c.datagram), c.accepted) << c.what;
  EXPECT_EQ(InputDatagram(21, -1, 0).size(), 820u);
  EXPECT_EQ(InputDatagram(21, 8, 8).size(), 853u);

  // Mod-set texts: the encoder sends at most 1024 (96) bytes; the decoder
  // takes at most 1023 (95).
  struct TextCase {
    bool ack;
    size_t len;
    // Characters that reach the datagram. A text of 1500 is cut to 1024 and gives 18 + 1024 = 1042
    // bytes, which the decoder then refuses, so a successful encode does not mean that the peer
    // will take the text.
    size_t sent;
    bool accepted;
  } texts[] = {{false, 1023, 1023, true}, {false, 1024, 1024, false}, {false, 1500, 1024, false},
               {true, 95, 95, true},      {true, 96, 96, false},       {true, 200, 96, false}};
  for (const TextCase &t : texts) {
    std::string text(t.len, 'm');
    Bytes b = Encoded([&](uint8_t *p, size_t c) {
      return t.ack ? rnet_proto_encode_modset_ack(p, c, kTag, 1, 1, 0, text.c_str())
                   : rnet_proto_encode_modset(p, c, kTag, 1, 1, text.c_str());
    });
    EXPECT_EQ(b.size(), 18 + t.sent) << (t.ack ? "MODSET_ACK " : "MODSET ") << t.len;
    RNetMsg m;
    EXPECT_EQ(Accepts(b, &m), t.accepted) << (t.ack ? "MODSET_ACK " : "MODSET ") << t.len;
    if (t.accepted) {
      // Measuring with strlen also proves that the longest accepted text is terminated at the
      // right place.
      EXPECT_EQ(strlen(t.ack ? m.modset_ack_text : m.modset_text), t.len);
    }
  }

  // Seal rows: 24 rows are 250 bytes (252 tagged); 30 are cut to 24.
  RNetWireSealRow seal[30] = {};
  // The request for 30 rows succeeds with fewer: 34 + 24 * 9 = 250. A caller with more rows has to
  // send the rest separately.
  Bytes seal24 = Encoded([&](uint8_t *p, size_t c) {
    return rnet_proto_encode_rb_seal_rows(p, c, kTag, 1, 1, 1, 2, 3, 0, 4, seal, 30);
  });
  EXPECT_EQ(seal24.size(), 250u);
  seal24.resize(252);
  EXPECT_EQ(rnet_proto_tag_rb_epoch(seal24.data(), 250, 252, 1), 252);
  RNetMsg m;
  ASSERT_TRUE(Accepts(seal24, &m));
  EXPECT_EQ(m.seal_count, 24);
  // A null row pointer is refused once a row is announced, but allowed with a count of 0, which
  // leaves the bare 34 bytes.
  EXPECT_EQ(rnet_proto_encode_rb_seal_rows(buf, sizeof(buf), kTag, 1, 1, 1, 2, 3, 0, 4, nullptr, 1), -1);
  EXPECT_EQ(rnet_proto_encode_rb_seal_rows(buf, sizeof(buf), kTag, 1, 1, 1, 2, 3, 0, 4, nullptr, 0), 34);

  // A rollback message takes a 2-byte tail or none (generation 0); 1 or 3
  // bytes refuse.
  Bytes sync = Encoded([](uint8_t *p, size_t c) { return rnet_proto_encode_rb_sync(p, c, kTag, 1, 1, 1, 2, 3, 4, 0, 1, 0); });
  ASSERT_TRUE(Accepts(sync, &m));
  EXPECT_EQ(m.wire_gen, 0);
  for (size_t extra : {1u, 3u}) {
    Bytes b = sync;
    // The extra bytes go in front of the seal and the datagram is resealed, so only the length of
    // the tail can cause the refusal.
    b.insert(b.end() - 4, extra, 0);
    Reseal(&b);
    EXPECT_FALSE(Accepts(b)) << "RB_SYNC with a " << extra << "-byte tail";
  }
  // Other types ignore bytes between body and seal.
  Bytes hello = Encoded([](uint8_t *p, size_t c) { return rnet_proto_encode_hello(p, c, kTag, 1, 0, 2, 2); });
  hello.insert(hello.end() - 4, 3, 0);
  Reseal(&hello);
  EXPECT_TRUE(Accepts(hello));

  // Chunks of 1..1120 bytes; a chunk length beyond the datagram refuses.
  uint8_t data[RNET_CHUNK_MAX + 1] = {};
  EXPECT_EQ(rnet_proto_encode_state_chunk(buf, sizeof(buf), kTag, 1, 1, 1, 0, data, 0), -1);
  EXPECT_EQ(rnet_proto_encode_state_chunk(buf, sizeof(buf), kTag, 1, 1, 1, 0, data, 1121), -1);
  Bytes chunk = Encoded([&](uint8_t *p, size_t c) { return rnet_proto_encode_state_chunk(p, c, kTag, 1, 1, 1, 0, data, 1120); });
  EXPECT_EQ(chunk.size(), 1150u);
  EXPECT_TRUE(Accepts(chunk));
  // 1120 is 0x0460 and 1121 is 0x0461, stored low byte first. The datagram keeps its 1150 bytes,
  // so the announced length runs one byte past the data it holds.
  chunk[22] = 0x61;  // n = 1121
  chunk[23] = 0x04;
  Reseal(&chunk);
  EXPECT_FALSE(Accepts(chunk));

  // Types that do not exist.
  for (uint16_t type : {0, 15, 19, 29, 0xffff}) {
    Bytes b = {0x54, 0x45, 0x4e, 0x52, (uint8_t)type, (uint8_t)(type >> 8), 1, 0, 0, 0};
    // Sixty bytes with a fresh seal, so neither a short length nor the seal explains the refusal.
    // 15 and 19 lie in the gap between the types 14 and 20, and 29 is just past the last one.
    b.resize(60);
    Reseal(&b);
    EXPECT_FALSE(Accepts(b)) << "type " << type;
  }
  EXPECT_EQ(rnet_proto_tag_rb_epoch(buf, 13, sizeof(buf), 1), -1);
  EXPECT_EQ(rnet_proto_tag_rb_epoch(buf, 20, 21, 1), -1);
}

}  // namespace
