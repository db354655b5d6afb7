// Hash helpers: published vectors for SHA-256 and SHA-1 (padding boundaries
// included), CRC-32 check value and running sums, and agreement with outside
// tools on a larger file.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

#include "host/crc32.h"
#include "host/sha1.h"
#include "host/sha256.h"
#include "host_test_env.h"

// Checks the hash helpers against fixed digests, against zlib and against the sha256sum tool.
// Small wrappers turn a message into digest text so that results compare as strings, and the
// tool's output is read through a pipe into the same form. Random data comes from fixed seeds, so
// each run hashes the same bytes. environ is declared here because POSIX leaves that to the
// program, and the spawned tool receives it as its environment.
extern char **environ;

namespace {

std::string Sha256Hex(const std::string &m) {
  uint8_t d[32];
  char hex[65];
  sha256_compute(m.data(), m.size(), d);
  sha256_hex(d, hex);
  return hex;
}

std::string Sha1Hex(const std::string &m) {
  uint8_t d[20];
  char hex[41];
  snes_sha1_compute(m.data(), m.size(), d);
  sha1_hex(d, hex);
  return hex;
}

struct HashCase {
  const char *name;
  // The length decides the padding, which adds at least one byte and an eight-byte length to fill
  // 64-byte blocks: 55 + 1 + 8 = 64 just fits one block, 56 spills into a second, and 64 needs a
  // whole block of padding.
  std::string message;
  const char *sha256;
  const char *sha1;
};

// FIPS 180-4 examples (empty, "abc", the 56- and 112-byte messages, a million
// 'a'), and the padding boundaries at 55 and 64 bytes.
const HashCase kHashCases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"55 bytes", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
     "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
    {"56 bytes", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
     "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    {"112 bytes",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
     "opqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "a49b2446a02c645bf419f995b67091253a04a259"},
    {"million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Hashes, PublishedVectorsForSha256AndSha1) {
  for (const HashCase &c : kHashCases) {
    EXPECT_EQ(Sha256Hex(c.message), c.sha256) << c.name;
    EXPECT_EQ(Sha1Hex(c.message), c.sha1) << c.name;
  }
}

TEST(Hashes, Sha256TextRoundTripsAndRefusesMalformedText) {
  const std::string good = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  uint8_t d[32];
  ASSERT_EQ(sha256_from_hex(good.c_str(), d), 1);
  char hex[65];
  sha256_hex(d, hex);
  EXPECT_STREQ(hex, Sha256Hex("abc").c_str()) << "uppercase text reads as the same digest";

  const struct {
    const char *name;
    std::string text;
  } kBad[] = {
      {"63 digits", good.substr(0, 63)},
      {"65 digits", good + "0"},
      {"letter g", "g" + good.substr(1)},
      {"empty", ""},
  };
  // Length is tested on both sides of 64, so a valid digest with one digit too many is refused as
  // well.
  for (const auto &b : kBad) EXPECT_EQ(sha256_from_hex(b.text.c_str(), d), 0) << b.name;
  EXPECT_EQ(sha256_from_hex(nullptr, d), 0);
}

TEST(Hashes, Crc32CheckValueEmptyBufferAndText) {
  EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
  // The sum starts at all ones and is inverted at the end, so with no bytes the two cancel to 0.
  EXPECT_EQ(crc32_compute("", 0), 0u);
  char text[9];
  crc32_hex(0x0000abcdu, text);
  EXPECT_STREQ(text, "0000ABCD");
}

TEST(Hashes, Crc32RunningSumOverPiecesAgreesWithZlib) {
  std::mt19937 rng(7);
  std::string data(100000, 0);
  for (char &c : data) c = (char)rng();
  uint32_t whole = crc32_compute(data.data(), data.size());
  EXPECT_EQ(whole, (uint32_t)crc32(0L, (const Bytef *)data.data(), (uInt)data.size()));
  for (size_t cut : {size_t{0}, size_t{1}, size_t{4095}, data.size()}) {
    // crc32_update works on the raw register: the caller starts it with all ones, passes the
    // result on and inverts it once after the last piece. Cuts at 0 and at the full size make one
    // piece empty.
    uint32_t run = crc32_update(0xffffffffu, data.data(), cut);
    run = crc32_update(run, data.data() + cut, data.size() - cut);
    EXPECT_EQ(~run, whole) << "split at " << cut;
  }
  // Every start alignment and every short tail of the eight-byte steps.
  for (size_t start = 0; start < 8; start++)
    for (size_t len = 0; len < 40; len++)
      EXPECT_EQ(crc32_compute(data.data() + start, len),
                (uint32_t)crc32(0L, (const Bytef *)data.data() + start, (uInt)len))
          << "start " << start << " length " << len;
}

// Runs sha256sum on path through an argument vector and returns its digest text.
std::string ToolSha256(const std::string &path) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  char *argv[] = {(char *)"sha256sum", (char *)path.c_str(), nullptr};
  pid_t pid;
  int err = posix_spawnp(&pid, "sha256sum", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write end before reading; while it stayed open, read would wait
  // for more instead of returning 0 when the tool ends.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while (err == 0 && (n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  close(fds[0]);
  if (err != 0) return "";
  int status;
  // Collects the ended child, which would otherwise stay as a zombie.
  waitpid(pid, &status, 0);
  // sha256sum prints the digest before the file name, so the first 64 characters are enough;
  // shorter output stays shorter and fails the caller's length check.
  return out.substr(0, 64);
}

TEST(Hashes, Sha256AgreesWithSha256sumOnThreeMiB) {
  hostenv::TempDir dir;
  std::mt19937 rng(42);
  std::string data(3u << 20, 0);
  for (char &c : data) c = (char)rng();
  std::string path = dir / "three.bin";
  hostenv::WriteFile(path, data);
  std::string tool = ToolSha256(path);
  ASSERT_EQ(tool.size(), 64u) << "sha256sum did not run";
  EXPECT_EQ(Sha256Hex(data), tool);
}

}  // namespace
