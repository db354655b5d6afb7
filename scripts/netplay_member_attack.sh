#!/usr/bin/env bash
# The heavy demonstration of who may send what in a keyed match, run by
# hand: four programs of a room match through the host's hub, in rollback
# and in delay-sync with host authority, on two cores with 5 % loss, while
# one guest misbehaves (tests/fixtures/testhost_net_seams.h); then rooms of
# three and four rollback programs whose last seat misbehaves in its own
# name only (its rows twice, made-up digests and caps; refusals of every
# episode and a desync report). Builds the test program and the programs it
# starts in build-tests, then runs them.
# Usage: scripts/netplay_member_attack.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tests
cmake -S . -B "$build" -G Ninja -DQUILLFEN_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j3 --target test_netplay TessalineQuillfen_testhost lobby_test_server
cd "$build"
QUILLFEN_TEST_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" tests/test_netplay --gtest_also_run_disabled_tests \
  --gtest_filter='LobbyMatch.DISABLED_FourProgramsAndAMisbehavingGuestOnTwoCores:LobbyMatch.AMemberMisbehavingInItsOwnNameSpoilsNoOtherSeat:LobbyMatch.DISABLED_AMemberInItsOwnNameHoldsNoFourProgramRoomStill:LobbyMatch.DISABLED_AMemberRefusingEpisodesAndReportingADesyncIsTheOneNamed'
