// Snapshot images: plain "SLTR", guarded, rollback and netplay forms, and the
// execution record "RBRS" that carries what the hardware stream does not.
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "runtime/audio_render.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "runtime/recomp_hw.h"
#include "runtime/runtime_hooks.h"
#include "runtime/snapshot_guard.h"
#include "runtime/state_stream.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/cpu.h"
#include "snes/cx4.h"
#include "snes/dma.h"
#include "snes/dsp.h"
#include "snes/ppu.h"
#include "snes/snes.h"

// A snapshot file is read whole; anything larger is not one of ours.
static const uint64_t kSnapshotFileMax = 64ull << 20;
static const uint8_t kSltrMagic[4] = {'S', 'L', 'T', 'R'};

static_assert(INTERP_BRIDGE_RB_STATE_SIZE <= 1024, "SRBI block fits its place");
static_assert(kApuPortSchedBlockSize == 16440, "port-queue block size");
static_assert(kPpuResidueSize == 920, "picture-unit residue size");

// ---------------------------------------------------------------------------
// Execution record "RBRS", version 7, 18,568 bytes, little-endian; every byte
// not listed is 0:
//   offset  size   content
//   0       4      "RBRS"
//   4       4      version 7 (6: the first 18,536 bytes, no frame clock)
//   8       10     CPU A, X, Y, S, D
//   18      14     DB, PB, host_return_valid, P, m, x, e, N, V, Z, C, I,
//                  decimal, open bus
//   32      8      work-RAM pointer: written 0, ignored on load
//   40      8      CPU cycle count
//   48      8      CPU master clock
//   56      8      instruction-start clock
//   64      16440  audio port-write queue (apu_port_sched_save)
//   16504   8      system record's master clock
//   16512   8      g_apu_pace_cycles_estimate
//   16520   8      g_apu_last_sync_cycles
//   16528   8      g_apu_last_sync_master
//   16536   8      g_apu_frame_start_master
//   16544   8      g_main_cpu_cycles_estimate
//   16552   4      frame counter
//   16556   1      frame-time-valid flag
//   16560   1024   interpreter bridge block "SRBI", zero after its end
//   17584   1      g_memsel
//   17585   1      last HDMAEN
//   17586   1      interpreter drives audio (0 or 1)
//   17592   8      DRAM refresh phase
//   17600   8      DRAM refresh charged-up-to clock
//   17608   1      DMA pending HDMA initialisation
//   17616   920    picture unit's rollback residue
//   18536   32     APU frame clock, four words
// ---------------------------------------------------------------------------
enum {
  kRecCpuRegs = 8,
  kRecCpuBytes = 18,
  kRecRamPtr = 32,
  kRecCycles = 40,
  kRecMaster = 48,
  kRecInsnStart = 56,
  kRecPortSched = 64,
  kRecSnesMaster = 16504,
  kRecPace = 16512,
  kRecLastSyncCycles = 16520,
  kRecLastSyncMaster = 16528,
  kRecFrameStart = 16536,
  kRecMainCycles = 16544,
  kRecFrameCounter = 16552,
  kRecFrameValid = 16556,
  kRecBridge = 16560,
  kRecMemsel = 17584,
  kRecHdmaen = 17585,
  kRecApuDriving = 17586,
  kRecRefreshPhase = 17592,
  kRecRefreshUpto = 17600,
  kRecHdmaPending = 17608,
  kRecPpuResidue = 17616,
  kRecFrameClock = 18536,
};

static uint8_t s_pending[kRtlExecStateSize];
static uint8_t s_pending_valid;
static uint8_t s_pending_keeps_clock;  // version 6
static uint8_t s_rollback_load;
static uint8_t s_restoring_backup;

// Scratch of the emulation thread.
static uint8_t s_record[kRtlExecStateSize];
static uint8_t s_sched_undo[kApuPortSchedBlockSize];
static uint8_t s_bridge_undo[INTERP_BRIDGE_RB_STATE_SIZE];
static uint8_t s_ring_keep[kDspRingBlockSize];
static const uint8_t kBlankRing[kDspRingBlockSize] = {};

static Apu *SnapApu() { return g_snes ? g_snes->apu : nullptr; }
static Dsp *SnapDsp() { return g_snes && g_snes->apu ? g_snes->apu->dsp : nullptr; }
static bool SnapHasCx4() { return g_snes && g_snes->cart && g_snes->cart->cx4; }

static bool SnapAllowed() {
  const RtlGameInfo *info = g_rtl_game_info;
  return !(info && info->snapshot_allowed && !info->snapshot_allowed());
}

static const char *SnapIdentity() {
  const RtlGameInfo *info = g_rtl_game_info;
  return info && info->snapshot_identity ? info->snapshot_identity() : nullptr;
}

// Fills the record from the live machine; the caller holds the audio lock.
static void ExecBuild(uint8_t *rec) {
  memset(rec, 0, kRtlExecStateSize);
  memcpy(rec, "RBRS", 4);
  rtl_put_le32(rec + 4, 7);
  const CpuState &c = g_cpu;
  const uint16_t regs[5] = {c.A, c.X, c.Y, c.S, c.D};
  for (int i = 0; i < 5; i++) rtl_put_le16(rec + kRecCpuRegs + 2 * i, regs[i]);
  const uint8_t bytes[14] = {c.DB, c.PB, c.host_return_valid, c.P, c.m, c.x, c.e,
                             c.N,  c.V,  c.Z,                 c.C, c.I, c.decimal, c.open_bus};
  memcpy(rec + kRecCpuBytes, bytes, 14);
  rtl_put_le64(rec + kRecCycles, c.cycles);
  rtl_put_le64(rec + kRecMaster, c.master_clock);
  rtl_put_le64(rec + kRecInsnStart, c.insn_start_clock);
  apu_port_sched_save(SnapApu(), rec + kRecPortSched);
  rtl_put_le64(rec + kRecSnesMaster, g_snes ? g_snes->master_clock : 0);
  rtl_put_le64(rec + kRecPace, g_apu_pace_cycles_estimate);
  rtl_put_le64(rec + kRecLastSyncCycles, g_apu_last_sync_cycles);
  rtl_put_le64(rec + kRecLastSyncMaster, g_apu_last_sync_master);
  rtl_put_le64(rec + kRecFrameStart, g_apu_frame_start_master);
  rtl_put_le64(rec + kRecMainCycles, g_main_cpu_cycles_estimate);
  rtl_put_le32(rec + kRecFrameCounter, snes_frame_counter);
  rec[kRecFrameValid] = g_apu_frame_time_valid ? 1 : 0;
  interp_bridge_rb_state_save(rec + kRecBridge);
  rec[kRecMemsel] = g_memsel;
  rec[kRecHdmaen] = g_quillfen_last_hdmaen;
  rec[kRecApuDriving] = g_interp_apu_driving ? 1 : 0;
  uint64_t phase, upto;
  snes_refresh_state_get(&phase, &upto);
  rtl_put_le64(rec + kRecRefreshPhase, phase);
  rtl_put_le64(rec + kRecRefreshUpto, upto);
  rec[kRecHdmaPending] = g_snes ? dma_hdma_pending_init_get(g_snes->dma) : 0;
  if (g_snes) ppu_rb_residue_get(g_snes->ppu, rec + kRecPpuResidue);
  for (int i = 0; i < 4; i++) rtl_put_le64(rec + kRecFrameClock + 8 * i, g_apu_frame_clock[i]);
}

// The clocks against each other. The beam follows the CPU clock at every
// step and the frame driver takes both to the frame's end, but a general DMA
// charges the beam before the CPU clock gets there: the system clock leads by
// at most one DMA's charge, the CPU clock by less than a frame. Every frame
// boundary runs the audio unit to the guest cycle the next frame starts at
// (the frame clock's next start with extended timing, else frame counter x
// 17,088), so the unit is never a frame short of it. The rest of the port
// queue is checked when applied.
static const char *ExecClocksBad(const uint8_t *rec, uint32_t size) {
  uint64_t cpu = rtl_le64(rec + kRecMaster), sys = rtl_le64(rec + kRecSnesMaster);
  if (sys > cpu && sys - cpu > kSnesGeneralDmaMaxClocks) return "system clock ahead of the CPU clock";
  if (cpu > sys && cpu - sys > kSnesClocksPerFrame) return "CPU clock ahead of the system clock";
  uint64_t next_start;
  if (!g_extended_frame_timing) next_start = (uint64_t)rtl_le32(rec + kRecFrameCounter) * kApuCyclesPerFrame;
  else if (size == kRtlExecStateSize) next_start = rtl_le64(rec + kRecFrameClock + 16);
  else next_start = g_apu_frame_clock[2];  // a version-6 record keeps the live frame clock
  if (apu_port_sched_cycles_to(rec + kRecPortSched, next_start) > kApuCyclesPerFrame)
    return "audio unit more than a frame behind the guest clock";
  return nullptr;
}

// The header, the one-byte fields and the clocks; the blocks of other units
// are checked by those units when applied.
static bool ExecFieldsValid(const uint8_t *rec, uint32_t size) {
  if (memcmp(rec, "RBRS", 4) != 0) return false;
  uint32_t v = rtl_le32(rec + 4);
  if (!((size == kRtlExecStateSize && v == 7) || (size == kRtlExecStateSizeV6 && v == 6))) return false;
  if (rec[kRecCpuBytes + 2] > 3) return false;  // host_return_valid: 0-3
  for (int i = 4; i < 13; i++)                   // m .. decimal
    if (rec[kRecCpuBytes + i] > 1) return false;
  if (rec[kRecFrameValid] > 1 || rec[kRecMemsel] > 1 || rec[kRecApuDriving] > 1) return false;
  // The backup of the live machine goes back as it was.
  const char *bad = s_restoring_backup ? nullptr : ExecClocksBad(rec, size);
  if (bad) {
    fprintf(stderr, "[snapshot] execution record refused: %s\n", bad);
    return false;
  }
  return true;
}

// Puts the record into the machine. The two blocks that can be refused go
// first, so a refusal changes nothing. The caller holds the audio lock.
static bool ExecApply(const uint8_t *rec, bool keep_clock) {
  Apu *apu = SnapApu();
  if (!apu) return false;
  apu_port_sched_save(apu, s_sched_undo);
  if (!apu_port_sched_restore(apu, rec + kRecPortSched)) return false;
  if (!interp_bridge_rb_state_load(rec + kRecBridge)) {
    apu_port_sched_restore(apu, s_sched_undo);
    return false;
  }
  CpuState &c = g_cpu;
  c.A = rtl_le16(rec + 8);
  c.X = rtl_le16(rec + 10);
  c.Y = rtl_le16(rec + 12);
  c.S = rtl_le16(rec + 14);
  c.D = rtl_le16(rec + 16);
  const uint8_t *b = rec + kRecCpuBytes;
  c.DB = b[0], c.PB = b[1], c.host_return_valid = b[2], c.P = b[3];
  c.m = b[4], c.x = b[5], c.e = b[6], c.N = b[7], c.V = b[8], c.Z = b[9], c.C = b[10], c.I = b[11];
  c.decimal = b[12], c.open_bus = b[13];
  c.cycles = rtl_le64(rec + kRecCycles);
  c.master_clock = rtl_le64(rec + kRecMaster);
  c.insn_start_clock = rtl_le64(rec + kRecInsnStart);
  g_snes->master_clock = rtl_le64(rec + kRecSnesMaster);
  snes_frame_counter = rtl_le32(rec + kRecFrameCounter);
  g_apu_pace_cycles_estimate = rtl_le64(rec + kRecPace);
  g_apu_last_sync_cycles = rtl_le64(rec + kRecLastSyncCycles);
  g_apu_last_sync_master = rtl_le64(rec + kRecLastSyncMaster);
  g_apu_frame_start_master = rtl_le64(rec + kRecFrameStart);
  g_main_cpu_cycles_estimate = rtl_le64(rec + kRecMainCycles);
  g_apu_frame_time_valid = rec[kRecFrameValid];
  g_memsel = rec[kRecMemsel];
  g_quillfen_last_hdmaen = rec[kRecHdmaen];
  g_interp_apu_driving = rec[kRecApuDriving];
  snes_refresh_state_set(rtl_le64(rec + kRecRefreshPhase), rtl_le64(rec + kRecRefreshUpto));
  dma_hdma_pending_init_set(g_snes->dma, rec[kRecHdmaPending]);
  ppu_rb_residue_set(g_snes->ppu, rec + kRecPpuResidue);
  if (!keep_clock)
    for (int i = 0; i < 4; i++) g_apu_frame_clock[i] = rtl_le64(rec + kRecFrameClock + 8 * i);
  return true;
}

// Whether the record would be applied: fields, then a trial of the two
// blocks with the live ones put back. The caller holds the audio lock.
static bool ExecWouldApply(const uint8_t *rec, uint32_t size) {
  Apu *apu = SnapApu();
  if (!apu || !ExecFieldsValid(rec, size)) return false;
  apu_port_sched_save(apu, s_sched_undo);
  interp_bridge_rb_state_save(s_bridge_undo);
  bool ok = apu_port_sched_restore(apu, rec + kRecPortSched) && interp_bridge_rb_state_load(rec + kRecBridge);
  apu_port_sched_restore(apu, s_sched_undo);
  interp_bridge_rb_state_load(s_bridge_undo);
  return ok;
}

void RtlSaveExecutionState(RtlStateStream *s) {
  RtlApuLock();
  ExecBuild(s_record);
  RtlApuUnlock();
  uint32_t len = kRtlExecStateSize;
  rtl_sl_u32(s, &len);
  rtl_sl_bytes(s, s_record, kRtlExecStateSize);
  if (SnapHasCx4()) cx4_saveload_clock(g_snes->cart->cx4, s);
}

int RtlLoadExecutionState(RtlStateStream *s) {
  s_pending_valid = 0;
  uint32_t len = 0;
  rtl_sl_u32(s, &len);
  if (rtl_sl_failed(s) || (len != kRtlExecStateSize && len != kRtlExecStateSizeV6)) return 0;
  memset(s_record, 0, sizeof(s_record));
  rtl_sl_bytes(s, s_record, len);
  if (SnapHasCx4()) cx4_saveload_clock(g_snes->cart->cx4, s);
  if (rtl_sl_failed(s)) return 0;
  RtlApuLock();
  bool ok = ExecWouldApply(s_record, len);
  RtlApuUnlock();
  if (!ok) return 0;
  memcpy(s_pending, s_record, kRtlExecStateSize);
  s_pending_keeps_clock = len == kRtlExecStateSizeV6;
  s_pending_valid = 1;
  return 1;
}

int RtlApplyExecutionState(void) {
  if (!s_pending_valid || !g_snes) return 0;
  s_pending_valid = 0;
  RtlApuLock();
  bool ok = ExecApply(s_pending, s_pending_keeps_clock != 0);
  RtlApuUnlock();
  return ok;
}

int RtlIsRollbackLoad(void) { return s_rollback_load; }

// ---------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------

// "SLTR", version 10, hardware state and the game's extra at buf + start
// (counted without a buffer); the end position, or 0. A compact image leaves
// out the reserved zeros (the load backup's form).
static uint64_t SnapSavePlain(uint8_t *buf, uint64_t capacity, uint64_t start, bool compact = false) {
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, buf, capacity, true);
  s.compact = compact;
  s.pos = start;
  uint8_t head[8] = {'S', 'L', 'T', 'R', kRtlSnapshotVersion, 0, 0, 0};
  rtl_sl_bytes(&s, head, 8);
  const RtlGameInfo *info = g_rtl_game_info;
  RtlApuLock();
  snes_saveload_set_version(kRtlSnapshotVersion);
  snes_saveload(g_snes, &s);
  if (info && info->save_extra) info->save_extra(&s);
  RtlApuUnlock();
  return s.failed ? 0 : s.pos;
}

int RtlSnapshotsAllowed(void) { return SnapAllowed() ? 1 : 0; }

// The plain image (guarded when the game names an identity), whatever the
// game's veto says: the machine's own snapshots come through here too.
static uint64_t SnapSaveImage(uint8_t *buf, uint64_t capacity) {
  if (!g_snes) return 0;
  const char *identity = SnapIdentity();
  uint64_t start = 0;
  if (identity) {
    if (!snes_snapshot_guard_identity_valid(identity)) return 0;
    if (buf && capacity < kSnapshotGuardHeaderSize) return 0;
    start = kSnapshotGuardHeaderSize;
  }
  uint64_t end = SnapSavePlain(buf, capacity, start);
  if (!end) return 0;
  if (!identity) return end;
  return snes_snapshot_guard_finish(buf, capacity, end - start, identity);
}

uint64_t RtlSaveSnapshotToMemory(uint8_t *buf, uint64_t capacity) {
  return SnapAllowed() ? SnapSaveImage(buf, capacity) : 0;
}

// The plain image at buf, then the rollback extra, its length and the record.
// The plain part (guarded or not) is already at buf.
static uint64_t SnapFinishRollback(uint8_t *buf, uint64_t capacity, uint64_t plain) {
  if (!plain || capacity < plain || capacity - plain < kRtlRollbackTrailer) return 0;
  const RtlGameInfo *info = g_rtl_game_info;
  uint64_t room = capacity - plain - kRtlRollbackTrailer, extra = 0;
  if (info && info->exec_state_save) {
    extra = info->exec_state_save(buf + plain, room);
    if (!extra || extra > room || extra > UINT32_MAX) return 0;
  }
  rtl_put_le32(buf + plain + extra, (uint32_t)extra);
  RtlApuLock();
  ExecBuild(buf + plain + extra + 4);
  RtlApuUnlock();
  return plain + extra + kRtlRollbackTrailer;
}

uint64_t RtlRollbackSaveToMemory(uint8_t *buf, uint64_t capacity) {
  if (!buf || !g_snes) return 0;
  return SnapFinishRollback(buf, capacity, SnapSaveImage(buf, capacity));
}

uint64_t RtlRollbackSnapshotBound(void) {
  const RtlGameInfo *info = g_rtl_game_info;
  uint64_t extra = info && info->exec_state_bound ? info->exec_state_bound() : 0;
  return kRtlRollbackFixedBound + extra;
}

uint64_t RtlSnapshotGuestSize(uint32_t *version) {
  if (!g_snes) return 0;
  uint32_t old_version = snes_saveload_get_version();
  uint8_t old_e = g_snes->cpu->e;
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, nullptr, 0, true);
  s.pos = 8;
  RtlApuLock();
  snes_saveload_set_version(kRtlSnapshotVersion);
  snes_saveload(g_snes, &s);
  RtlApuUnlock();
  snes_saveload_set_version(old_version);
  g_snes->cpu->e = old_e;
  if (version) *version = kRtlSnapshotVersion;
  return s.failed ? 0 : s.pos;
}

// ---------------------------------------------------------------------------
// Loading
//
// Every load first saves the live machine into s_backup (a rollback image of
// our own, never guarded, without its reserved zeros), then loads; when any
// step fails the backup is loaded back, so a refused image leaves the
// machine as it was.
// ---------------------------------------------------------------------------

struct SnapLoad {
  const uint8_t *image;  // plain image, "SLTR" header checked
  uint64_t image_len;
  uint32_t version;
  const uint8_t *extra;  // the game's rollback extra, or null
  uint64_t extra_len;
  const uint8_t *record;  // trailing execution record (checked), or null
  bool rollback;
  bool compact;  // the image leaves out its reserved zeros (the backup)
};

static uint8_t *s_backup;
static uint64_t s_backup_cap;

static uint64_t SnapTakeBackup() {
  for (int attempt = 0; attempt < 4; attempt++) {
    if (s_backup) {
      uint64_t n = SnapFinishRollback(s_backup, s_backup_cap, SnapSavePlain(s_backup, s_backup_cap, 0, true));
      if (n) return n;
    }
    const RtlGameInfo *info = g_rtl_game_info;
    uint64_t need = SnapSavePlain(nullptr, 0, 0, true);
    if (!need) return 0;
    need += kRtlRollbackTrailer + (info && info->exec_state_bound ? info->exec_state_bound() : 0) + 4096;
    if (need < 2 * s_backup_cap) need = 2 * s_backup_cap;
    if (need > SIZE_MAX) return 0;
    uint8_t *grown = static_cast<uint8_t *>(realloc(s_backup, (size_t)need));
    if (!grown) return 0;
    s_backup = grown;
    s_backup_cap = need;
  }
  return 0;
}

// "SLTR" with a version the runtime reads and the game accepts.
static bool SnapHeaderOk(const uint8_t *image, uint64_t len, uint32_t *version) {
  if (len < 8 || memcmp(image, kSltrMagic, 4) != 0) return false;
  uint32_t v = rtl_le32(image + 4);
  const RtlGameInfo *info = g_rtl_game_info;
  if (v < kRtlSnapshotOldestVersion || v > kRtlSnapshotVersion) return false;
  if (info && v < info->min_snapshot_version) return false;
  *version = v;
  return true;
}

// Hardware state and the game's extra. The caller holds the audio lock.
static bool SnapLoadStreams(const uint8_t *image, uint64_t len, uint32_t version, bool compact) {
  const RtlGameInfo *info = g_rtl_game_info;
  s_pending_valid = 0;
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, const_cast<uint8_t *>(image), len, false);
  s.compact = compact;
  s.pos = 8;
  snes_saveload_set_version(version);
  snes_saveload(g_snes, &s);
  if (!s.failed && info && info->load_extra && RtlStateBytesRemaining(&s) > 0) info->load_extra(&s, version);
  return !s.failed;
}

// Everything a load changes in the machine, in order; false at the first
// step that fails. The caller holds the audio lock.
static bool SnapLoadSteps(const SnapLoad &l) {
  const RtlGameInfo *info = g_rtl_game_info;
  if (!SnapLoadStreams(l.image, l.image_len, l.version, l.compact)) return false;
  g_snes->master_clock = g_cpu.master_clock;
  PpuResetWidescreenOamHistory(g_snes->ppu);
  if (info && info->after_load) info->after_load(l.version);
  s_pending_valid = 0;
  if (l.extra_len && !(info && info->exec_state_load && info->exec_state_load(l.extra, l.extra_len))) return false;
  return !l.record || ExecApply(l.record, false);
}

static void SnapRestoreBackup(uint64_t size) {
  const uint8_t *rec = s_backup + size - kRtlExecStateSize;
  uint32_t extra = rtl_le32(s_backup + size - kRtlRollbackTrailer);
  uint64_t plain = size - kRtlRollbackTrailer - extra;
  SnapLoad l = {s_backup, plain, kRtlSnapshotVersion, s_backup + plain, extra, rec, true, true};
  s_restoring_backup = 1;
  bool ok = SnapLoadSteps(l);
  s_restoring_backup = 0;
  if (!ok)
    fprintf(stderr, "[snapshot] the machine could not be put back after a refused load; its state is mixed\n");
}

static int SnapRunLoad(const SnapLoad &l) {
  RtlApuLock();
  uint32_t old_version = snes_saveload_get_version();
  uint8_t old_e = g_snes->cpu->e;
  uint64_t backup = SnapTakeBackup();
  snes_saveload_set_version(old_version);
  g_snes->cpu->e = old_e;
  if (!backup) {
    RtlApuUnlock();
    fprintf(stderr, "[snapshot] no room to keep the running state; load refused\n");
    return 0;
  }
  bool ok = SnapLoadSteps(l);
  if (!ok) {
    SnapRestoreBackup(backup);
    snes_saveload_set_version(old_version);
    g_snes->cpu->e = old_e;
    s_pending_valid = 0;
  } else if (!l.rollback) {
    // A rollback load keeps the renderer too: the ring it reads is kept.
    RtlAudioRenderReset(0);
    snes_mod_audio_stop_all();
    rtl_bump_state_generation();
  }
  RtlApuUnlock();
  return ok;
}

// Guard envelope, header and the game's veto.
static bool SnapOpen(const uint8_t *data, uint64_t size, const uint8_t **image, uint64_t *len, uint32_t *version) {
  if (!snes_snapshot_guard_open(data, size, SnapIdentity(), image, len)) return false;
  if (!SnapHeaderOk(*image, *len, version)) return false;
  const RtlGameInfo *info = g_rtl_game_info;
  return !(info && info->pre_load && !info->pre_load(*image, *len));
}

int RtlLoadSnapshotFromMemory(const uint8_t *data, uint64_t size) {
  if (!data || !g_snes || !SnapAllowed()) return 0;
  const uint8_t *image;
  uint64_t len;
  uint32_t version;
  if (!SnapOpen(data, size, &image, &len, &version)) return 0;
  return SnapRunLoad({image, len, version, nullptr, 0, nullptr, false, false});
}

int RtlRollbackLoadFromMemory(const uint8_t *data, uint64_t size) {
  if (!data || !g_snes || size <= kRtlRollbackTrailer || size > RtlRollbackSnapshotBound()) return 0;
  const uint8_t *rec = data + size - kRtlExecStateSize;
  if (memcmp(rec, "RBRS", 4) != 0 || rtl_le32(rec + 4) != 7) return 0;
  uint32_t extra = rtl_le32(data + size - kRtlRollbackTrailer);
  if (extra > size - kRtlRollbackTrailer) return 0;
  uint64_t plain = size - kRtlRollbackTrailer - extra;
  const uint8_t *image;
  uint64_t len;
  uint32_t version;
  if (!SnapOpen(data, plain, &image, &len, &version)) return 0;

  RtlApuLock();
  int ok = 0;
  Dsp *dsp = SnapDsp();
  if (dsp && ExecWouldApply(rec, kRtlExecStateSize)) {
    dsp_output_ring_save(dsp, s_ring_keep);
    uint8_t was = s_rollback_load;
    s_rollback_load = 1;
    ok = SnapRunLoad({image, len, version, data + plain, extra, rec, true, false});
    s_rollback_load = was;
    dsp_output_ring_restore(dsp, s_ring_keep);
  }
  RtlApuUnlock();
  return ok;
}

uint64_t RtlNetplaySnapshotHashedBytes(uint64_t size) {
  return size > kRtlExecStateSize ? size - kRtlExecStateSize : 0;
}

// The blank ring stands in while the image is taken; the lock stays held so
// the audio thread never plays from it.
static bool SnapBlankRing() {
  Dsp *dsp = SnapDsp();
  if (!dsp) return false;
  RtlApuLock();
  dsp_output_ring_save(dsp, s_ring_keep);
  dsp_output_ring_restore(dsp, kBlankRing);
  return true;
}

static void SnapUnblankRing() {
  dsp_output_ring_restore(SnapDsp(), s_ring_keep);
  RtlApuUnlock();
}

uint64_t RtlNetplaySnapshotToMemory(uint8_t *buf, uint64_t capacity) {
  if (!buf || !SnapBlankRing()) return 0;
  uint64_t n = RtlRollbackSaveToMemory(buf, capacity);
  SnapUnblankRing();
  return n;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

static int SnapWriteFileWhole(const char *path, const uint8_t *data, uint64_t size) {
  AtomicFile f;
  if (!atomic_file_begin(&f, path, 0666)) {
    printf("Failed fopen for save: %s\n", path);
    return 0;
  }
  if (fwrite(data, 1, (size_t)size, f.file) != size) {
    atomic_file_abort(&f);
    printf("Save write error: %s\n", path);
    return 0;
  }
  if (!atomic_file_commit(&f)) {
    printf("Save write error: %s\n", path);
    return 0;
  }
  return 1;
}

// Takes the image in memory (with the ring blanked when asked) and writes it
// whole, after the audio lock is released.
static int SnapSaveFile(const char *path, bool blank_ring) {
  if (!path || !g_snes || !SnapAllowed()) return 0;
  uint64_t n = RtlSaveSnapshotToMemory(nullptr, 0);
  if (!n || n > SIZE_MAX) return 0;
  uint8_t *buf = static_cast<uint8_t *>(malloc((size_t)n));
  if (!buf || (blank_ring && !SnapBlankRing())) {
    free(buf);
    return 0;
  }
  uint64_t made = RtlSaveSnapshotToMemory(buf, n);
  if (blank_ring) SnapUnblankRing();
  int ok = made == n && SnapWriteFileWhole(path, buf, n);
  free(buf);
  return ok;
}

int RtlSaveSnapshot(const char *path) { return SnapSaveFile(path, false); }

int RtlSaveSnapshotRingBlanked(const char *path) { return SnapSaveFile(path, true); }

int RtlLoadSnapshot(const char *path) {
  if (!path || !g_snes || !SnapAllowed()) return 0;
  size_t size = 0;
  int why = kAtomicFileReadOk;
  uint8_t *data = reinterpret_cast<uint8_t *>(atomic_file_read_whole(path, kSnapshotFileMax, &size, &why));
  if (!data) {
    if (why != kAtomicFileReadMissing && why != kAtomicFileReadUnopened) printf("Save read error: %s\n", path);
    return 0;
  }
  const RtlGameInfo *info = g_rtl_game_info;
  bool guarded = size >= 8 && memcmp(data, "RSGUARD\x01", 8) == 0;
  int ok;
  if (guarded || SnapIdentity() || (info && info->pre_load)) {
    ok = size > 0 && RtlLoadSnapshotFromMemory(data, (uint64_t)size);
  } else {
    uint32_t version;
    if (!SnapHeaderOk(data, (uint64_t)size, &version)) {
      printf("Save file %s: bad magic/version (legacy StateRecorder format no longer supported)\n", path);
      ok = 0;
    } else {
      ok = SnapRunLoad({data, (uint64_t)size, version, nullptr, 0, nullptr, false, false});
      if (!ok) printf("Save read error: %s\n", path);
    }
  }
  free(data);
  return ok;
}
