// Environment switches: what each accessor makes of a text, the cache that
// holds a read until env_switch_reset, and first reads from several threads.
#include "host/env_switch.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_test_env.h"

namespace {

// Sets one environment variable and checks what the accessors return for it. The tests share the
// handles below, all bound to this one name, and a handle that has read goes on answering from
// that read, so a new value needs a reset before the next read. The first test walks a table of
// texts, the second checks before and after a reset, and the third has eight threads race for the
// first read.
constexpr char kName[] = "QUILLFEN_ENV_SWITCH_TEST";

// Handles live as long as the program; a reset makes them read again. One
// handle per numeric kind: a handle keeps the first number it makes.
EnvSwitch s_text{kName}, s_dec{kName}, s_c_int{kName}, s_hex{kName}, s_real{kName};
EnvSwitch s_shared[8] = {EnvSwitch{kName}, EnvSwitch{kName}, EnvSwitch{kName}, EnvSwitch{kName},
                         EnvSwitch{kName}, EnvSwitch{kName}, EnvSwitch{kName}, EnvSwitch{kName}};

TEST(EnvSwitch, EachAccessorReadsTheText) {
  struct Case {
    const char *value;  // null: unset
    // In the table a text that starts with 0 switches the flag off, even 0x1f and 010, whose
    // numbers are not zero; unset and empty give the caller's default.
    bool flag_off, flag_on;
    // dec reads base ten and c_int follows the C prefixes, so 010 is 10 against 8, and 0x1f is 0
    // (reading stops at the x) against 31. Both clamp to -10..100: 500 gives 100 and -50 gives
    // -10.
    int64_t dec, c_int;
    uint64_t hex;
    double real;
  } cases[] = {
      // value, flag(false), flag(true), int(7, -10..100), c_int(7, -10..100), hex(0xbeef), real(0.5)
      {nullptr, false, true, 7, 7, 0xbeef, 0.5},
      {"", false, true, 7, 7, 0xbeef, 0.5},
      {"0", false, false, 0, 0, 0, 0},
      {"1", true, true, 1, 1, 1, 1},
      {"0x1f", false, false, 0, 31, 0x1f, 31},
      {"010", false, false, 10, 8, 0x10, 10},
      {"abc", true, true, 7, 7, 0xabc, 0.5},
      {"zz", true, true, 7, 7, 0xbeef, 0.5},
      {"500", true, true, 100, 100, 0x500, 500},
      {"-3", true, true, -3, -3, (uint64_t)-3, -3},
      {"-50", true, true, -10, -10, (uint64_t)-0x50, -50},
      {"2.5", true, true, 2, 2, 2, 2.5},
      {"99999999999999999999", true, true, 100, 100, UINT64_MAX, 1e20},
  };
  hostenv::ScopedEnv restore(kName, nullptr);
  for (const Case &c : cases) {
    std::string shown = c.value ? std::string("\"") + c.value + "\"" : "unset";
    c.value ? setenv(kName, c.value, 1) : unsetenv(kName);
    env_switch_reset();
    if (c.value)
      EXPECT_STREQ(env_switch_text(&s_text), c.value) << shown;
    else
      EXPECT_EQ(env_switch_text(&s_text), nullptr) << shown;
    EXPECT_EQ(env_switch_set(&s_text), c.value != nullptr) << shown;
    EXPECT_EQ(env_switch_nonempty(&s_text), c.value && *c.value) << shown;
    // Asking the same handle with both defaults shows that a default is not kept: for an unset
    // variable the answers are false, then true.
    EXPECT_EQ(env_switch_flag(&s_text, false), c.flag_off) << shown;
    EXPECT_EQ(env_switch_flag(&s_text, true), c.flag_on) << shown;
    EXPECT_EQ(env_switch_int(&s_dec, 7, -10, 100), c.dec) << shown;
    EXPECT_EQ(env_switch_c_int(&s_c_int, 7, -10, 100), c.c_int) << shown;
    EXPECT_EQ(env_switch_hex(&s_hex, 0xbeef), c.hex) << shown;
    EXPECT_DOUBLE_EQ(env_switch_real(&s_real, 0.5), c.real) << shown;
  }
}

TEST(EnvSwitch, AReadStaysUntilReset) {
  hostenv::ScopedEnv restore(kName, "12");
  EnvSwitch &text = s_text, &number = s_dec, &text_then_number = s_shared[0];
  EXPECT_STREQ(env_switch_text(&text), "12");
  EXPECT_EQ(env_switch_int(&number, 0, 0, 1000), 12);
  // Only the text is read here, no number, so the later int call on this handle has to parse the
  // kept 12 and not the environment's 34.
  EXPECT_STREQ(env_switch_text(&text_then_number), "12");

  setenv(kName, "34", 1);
  EXPECT_STREQ(env_switch_text(&text), "12");
  EXPECT_EQ(env_switch_int(&number, 0, 0, 1000), 12);
  EXPECT_EQ(env_switch_int(&text_then_number, 0, 0, 1000), 12) << "the number of the text already read";

  env_switch_reset();
  EXPECT_STREQ(env_switch_text(&text), "34");
  EXPECT_EQ(env_switch_int(&number, 0, 0, 1000), 34);
  EXPECT_EQ(env_switch_int(&text_then_number, 0, 0, 1000), 34);

  unsetenv(kName);
  EXPECT_TRUE(env_switch_set(&text));
  EXPECT_EQ(env_switch_int(&number, 0, 0, 1000), 34);
  env_switch_reset();
  EXPECT_FALSE(env_switch_set(&text));
  EXPECT_EQ(env_switch_int(&number, 0, 0, 1000), 0);
}

// Every thread asks the same handles at once, round after round with a new
// value and a reset between rounds; all see the round's value.
TEST(EnvSwitch, ThreadsReadingFirstAgree) {
  hostenv::ScopedEnv restore(kName, nullptr);
  constexpr int kThreads = 8, kRounds = 200, kHandles = 8;
  std::vector<std::string> values(kRounds);
  for (int round = 0; round < kRounds; round++) values[round] = std::to_string(1000 + round);

  int round = 0;
  // The completion runs on one thread after all eight have arrived and before any is released, so
  // its setenv and reset never overlap a read. After the last round it changes nothing, as ++round
  // has reached 200 and values has no such entry.
  std::barrier sync(kThreads, [&]() noexcept {
    if (++round < kRounds) {
      setenv(kName, values[round].c_str(), 1);
      env_switch_reset();
    }
  });
  setenv(kName, values[0].c_str(), 1);
  env_switch_reset();
  std::vector<std::vector<int64_t>> numbers(kThreads);
  std::vector<std::vector<std::string>> texts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        for (int i = 0; i < kHandles; i++) {
          EnvSwitch *sw = &s_shared[i];
          // The default -1 lies outside 0..1048576, so a read that falls back to it can't pass for
          // a round's value of 1000 to 1199.
          numbers[t].push_back(env_switch_int(sw, -1, 0, 1 << 20));
          const char *v = env_switch_text(sw);
          texts[t].push_back(v ? v : "(unset)");
        }
        sync.arrive_and_wait();
      }
    });
  }
  for (std::thread &th : threads) th.join();
  int wrong = 0;
  std::string first;
  for (int t = 0; t < kThreads; t++) {
    ASSERT_EQ(numbers[t].size(), (size_t)kRounds * kHandles);
    for (int r = 0; r < kRounds; r++)
      for (int i = 0; i < kHandles; i++) {
        // Each thread stored its reads in round order, eight per round: round 3, handle 5 is entry
        // 29 and must be 1003.
        int64_t n = numbers[t][r * kHandles + i];
        const std::string &v = texts[t][r * kHandles + i];
        if (n == 1000 + r && v == values[r]) continue;
        if (!wrong++) first = "thread " + std::to_string(t) + " round " + std::to_string(r) + ": " + v;
      }
  }
  EXPECT_EQ(wrong, 0) << "first: " << first;
}

}  // namespace
