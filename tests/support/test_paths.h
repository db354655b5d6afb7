// Absolute paths of this checkout and build, defined in a source CMake
// writes into the build folder. They stay out of the compile lines, so a
// compiler cache serves every other test source across checkouts.
#pragma once

namespace test_paths {

extern const char kSourceDir[];          // the checkout
extern const char kBinaryDir[];          // the build folder
extern const char kTestdataDefault[];    // the shared test data when TESTDATA_DIR is unset
extern const char kTestRomDir[];         // our assembled test ROMs
extern const char kFixtureDir[];         // tests/fixtures
extern const char kProgramPath[];        // the setup program (empty in the fuzz targets)
extern const char kSetupProgram[];       // the setup program
extern const char kRebuiltProgram[];     // the rebuilt form over the fixture tables
extern const char kTesthostProgram[];    // the rebuilt form with the test descriptor
extern const char kChathostProgram[];    // the same over a netplay stand-in with a chat
extern const char kTesthostWindowProgram[];  // the test host with the real launcher window
extern const char kModDriver[];          // one peer of a mod package transfer
extern const char kLobbyServer[];        // the lobby test server in a program of its own
extern const char kUpdateProbe[];        // the game's update hooks in a program of their own
extern const char kUpdater[];            // TessalineUpdater
extern const char kFakeAppImage[];       // what the updater replaces and starts
extern const char kHostGoldenDir[];      // tests/host/golden
extern const char kVariantGoldenDir[];   // tests/variants/golden
extern const char kGameGoldenDir[];      // tests/game/golden
extern const char kCodegenFixtureDir[];  // the rebuild host's built fixtures
extern const char kCodegenProjectDir[];  // tests/fixtures/codegen_project
extern const char kCodegenProbeSetup[];  // what the setup form wires
extern const char kCodegenProbeRebuilt[];  // what the rebuilt form wires

}  // namespace test_paths
