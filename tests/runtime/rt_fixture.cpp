/*
 * Gives each runtime test a console over a generated LoROM image, then frees it and clears the
 * global pointers, program tables and game record that a later test would otherwise inherit.
 */
#include "rt_fixture.h"

#include <cstdio>

#include "runtime/common_cpu_infra.h"
#include "runtime/test_rom.h"
#include "snes/snes.h"

RtlGameInfo RuntimeTest::s_info;

bool RuntimeTest::Start(const std::vector<uint8_t> &image) {
  testing::internal::CaptureStdout();
  Snes *snes = rtl_console_start(image.data(), image.size());
  testing::internal::GetCapturedStdout();
  return snes != nullptr;
}

void RuntimeTest::SetUp() {
  // The record is static, so callbacks set by an earlier test are wiped here.
  s_info = RtlGameInfo{};
  s_info.title = "test";
  RtlRegisterGame(&s_info);
  ASSERT_TRUE(Start(test_rom::LoRom(3)));
}

void RuntimeTest::TearDown() {
  snes_free(g_snes);
  g_snes = nullptr;
  g_snes_cpu = nullptr;
  g_ppu = nullptr;
  g_dma = nullptr;
  g_rom = g_sram = nullptr;
  g_sram_size = 0;
  cpu_select_program(nullptr, 0, nullptr, 0);
  RtlSetSpeculativeFrame(0);
  g_rtl_game_info = nullptr;
}
