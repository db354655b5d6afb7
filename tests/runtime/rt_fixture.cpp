#include "rt_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/common_cpu_infra.h"
#include "runtime/test_rom.h"
#include "snes/snes.h"

RtlGameInfo RuntimeTest::s_info;

ChildResult RunInChild(const std::function<void()> &fn) {
  fflush(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {false, -1, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    fn();
    fflush(nullptr);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) != 0, WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

bool RuntimeTest::Start(const std::vector<uint8_t> &image) {
  testing::internal::CaptureStdout();
  Snes *snes = rtl_console_start(image.data(), image.size());
  testing::internal::GetCapturedStdout();
  return snes != nullptr;
}

void RuntimeTest::SetUp() {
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
