// The game's binding of the lobby client: its match caps keys, the game
// view of the match caps, and configuring the client whichever call runs
// first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "netplay/rnet_lobby_internal.h"
#include "netplay/snes_lobby_client.h"

namespace {

// Checks how match settings travel between JSON keys, RNetMatchCaps and SnesMatchCaps. Parsed and
// GameView chain the codec's parse with the converter, so a test can go from text to the game's
// struct in one expression; the opposite way runs through snes_lobby_caps_to_rnet and the codec's
// write. The codec installed in the lobby and g_write_size are shared by the whole process, so the
// test that swaps them must put both back before it ends. The last test needs a process in which
// the client has not been configured yet.
RNetMatchCaps Parsed(const char *json) {
  RNetMatchCaps caps = {};
  snes_lobby_caps_codec()->parse(json, &caps, nullptr, 0);
  return caps;
}

// The struct starts without an initializer, so what the tests read from it rests on the converter
// filling it in.
SnesMatchCaps GameView(const RNetMatchCaps &caps) {
  SnesMatchCaps game;
  snes_lobby_caps_from_rnet(&caps, &game);
  return game;
}

TEST(SnesLobbyCaps, ParseDefaultsAndNegativeExtra) {
  struct Case {
    const char *json;
    // A missing widescreen_hud key reads as on, while the other three keys default to 0. A
    // negative ws_extra becomes 0: -3 gives 0, 48 stays 48.
    uint32_t widescreen, hud, ignore_aspect;
    int32_t extra;
  } cases[] = {
      {"{}", 0, 1, 0, 0},
      {"{\"ws_extra\":-3}", 0, 1, 0, 0},
      {"{\"widescreen\":true,\"widescreen_hud\":false,\"ignore_aspect\":true,\"ws_extra\":48}", 1, 0, 1, 48},
  };
  for (const Case &c : cases) {
    SnesMatchCaps game = GameView(Parsed(c.json));
    EXPECT_EQ(game.widescreen, c.widescreen) << c.json;
    EXPECT_EQ(game.widescreen_hud, c.hud) << c.json;
    EXPECT_EQ(game.ignore_aspect, c.ignore_aspect) << c.json;
    EXPECT_EQ(game.ws_extra, c.extra) << c.json;
  }
}

TEST(SnesLobbyCaps, WriteAndParseRoundTripAndShortBuffer) {
  SnesMatchCaps game = {};
  game.valid = 1;
  game.widescreen = 1;
  game.widescreen_hud = 0;
  game.ignore_aspect = 1;
  game.ws_extra = 64;
  RNetMatchCaps caps;
  snes_lobby_caps_to_rnet(&game, &caps);
  const RNetLobbyCapsCodec *codec = snes_lobby_caps_codec();
  char out[256];
  // The text begins with a comma because the keys continue a JSON object that already has members.
  const char expect[] = ",\"widescreen\":true,\"widescreen_hud\":false,\"ignore_aspect\":true,\"ws_extra\":64";
  // The returned length leaves out the terminating NUL, which is why a buffer of exactly that many
  // bytes is refused below.
  ASSERT_EQ(codec->write(&caps, out, sizeof(out), nullptr), (int)strlen(expect));
  EXPECT_STREQ(out, expect);
  // Skipping the leading comma and adding braces turns the fragment into an object that parse
  // accepts.
  SnesMatchCaps back = GameView(Parsed((std::string("{") + (out + 1) + "}").c_str()));
  EXPECT_EQ(back.widescreen, 1u);
  EXPECT_EQ(back.widescreen_hud, 0u);
  EXPECT_EQ(back.ignore_aspect, 1u);
  EXPECT_EQ(back.ws_extra, 64);
  // The text needs more than 40 bytes; exactly its length does not fit.
  EXPECT_EQ(codec->write(&caps, out, 40, nullptr), -1);
  EXPECT_EQ(codec->write(&caps, out, strlen(expect), nullptr), -1);
}

// The lobby publishes no caps when the game's keys do not fit.
int g_write_size = 40;
// Ignores the size the lobby offers and passes g_write_size on, so 40 makes the real writer return
// -1 although the caller's buffer is large. A raised value must stay within the room the caller
// really has left.
int ShortWrite(const RNetMatchCaps *caps, char *out, size_t, void *) {
  return snes_lobby_caps_codec()->write(caps, out, (size_t)g_write_size, nullptr);
}

TEST(SnesLobbyCaps, KeysThatDoNotFitPublishNothing) {
  // Copying the game's codec keeps its other members, so only write differs.
  RNetLobbyCapsCodec codec = *snes_lobby_caps_codec();
  codec.write = ShortWrite;
  rnet_lobby_set_caps_codec(&codec);
  RNetMatchCaps caps = {};
  caps.enabled = 1;
  caps.input_delay = 6;
  char out[4352];
  testing::internal::CaptureStderr();
  rnet_lobby_caps_json_build(out, sizeof(out), &caps, "create");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rnet_lobby: the engine's match caps keys did not fit; nothing was published"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::string(out).find("widescreen"), std::string::npos) << out;
  // The same caps now fit. Zeroed caps must be written as an explicit false, since a missing
  // widescreen_hud would be read back as on.
  g_write_size = 1024;
  rnet_lobby_caps_json_build(out, sizeof(out), &caps, "create");
  EXPECT_NE(std::string(out).find("\"widescreen_hud\":false"), std::string::npos) << out;
  g_write_size = 40;
  // The game's codec goes back in before the local one leaves scope.
  rnet_lobby_set_caps_codec(snes_lobby_caps_codec());
}

TEST(SnesLobbyCaps, ConvertersZeroWhatTheGameViewDoesNotCarry) {
  RNetMatchCaps caps = {};
  caps.enabled = 1;
  caps.input_delay = 7;
  caps.input_prediction = 4;
  caps.force_turn = 1;
  caps.rollback = 1;
  caps.relay_host = 1;
  caps.relay_via_ice = 1;
  caps.session_variant = 3;
  caps.match_live = 1;
  caps.mod_plan_count = 1;
  strcpy(caps.mod_plan[0].id, "arena-pack");
  strcpy(caps.mod_plan[0].ver, "1.0");
  strcpy(caps.mod_set, "arena-pack@1.0");
  // The 64 characters get their terminating NUL from the zeroed struct.
  memset(caps.disc_fp, 'e', 64);
  memset(caps.engine, 0xAB, sizeof(caps.engine));
  SnesMatchCaps game = GameView(caps);
  EXPECT_EQ(std::string(game.disc_fp), std::string(64, 'e'));  // the host's ROM goes both ways
  EXPECT_EQ(game.valid, 1u);
  EXPECT_EQ(game.input_delay, 7);
  EXPECT_EQ(game.mod_count, 1);
  EXPECT_STREQ(game.mods[0].id, "arena-pack");
  RNetMatchCaps back;
  // The filler byte makes sure that a zero found later was written by the converter and not left
  // over.
  memset(&back, 0x5A, sizeof(back));
  snes_lobby_caps_to_rnet(&game, &back);
  EXPECT_EQ(back.relay_host, 0);
  EXPECT_EQ(back.relay_via_ice, 0);
  EXPECT_EQ(back.session_variant, 0);
  EXPECT_EQ(back.match_live, 0);
  // Four 32-bit words take bytes 0 to 15, so index 16 is the first that must be cleared.
  EXPECT_EQ(back.engine[16], 0);  // past the game's four words
  EXPECT_EQ(memcmp(back.engine, caps.engine, 16), 0);
  EXPECT_EQ(back.input_prediction, 4);
  EXPECT_STREQ(back.mod_set, "arena-pack@1.0");
  EXPECT_EQ(std::string(back.disc_fp), std::string(64, 'e'));
  // A null source leaves the destination zeroed; a null destination is fine.
  snes_lobby_caps_from_rnet(nullptr, &game);
  // game still held valid 1 and input_delay 7 from above, so these zeros show that the null source
  // cleared it.
  EXPECT_EQ(game.valid, 0u);
  EXPECT_EQ(game.input_delay, 0);
  snes_lobby_caps_to_rnet(&game, nullptr);
}

// Runs in a fresh process, so that nothing configured the client before.
TEST(SnesLobbyBindingDeathTest, ConnectFirstConfiguresTheClient) {
  // The threadsafe style runs the test program anew for the child, where a plain fork would
  // inherit a client set up by earlier tests. Checks inside the child reach the parent only
  // through the exit code, hence the gathered ok.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        snes_lobby_connect("ws://127.0.0.1:1/");
        bool ok = strcmp(rnet_lobby_game_version(), "3.2.2") == 0 && strcmp(rnet_lobby_platform(), "snes") == 0 &&
                  rnet_lobby_max_players() == 8 && rnet_lobby_installed_codec()->write == snes_lobby_caps_codec()->write;
        // A second call configures nothing again.
        rnet_lobby_set_game_identity("other", "1.0");
        snes_lobby_configure();
        ok = ok && strcmp(rnet_lobby_game_version(), "1.0") == 0;
        snes_lobby_set_game_identity(nullptr, "");
        ok = ok && strcmp(rnet_lobby_game_version(), "3.2.2") == 0;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
