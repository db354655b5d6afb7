/*
 * Writes one snapshot of the emulated machine to disk as a group of files that share a base path
 * and differ by extension. The entry point checks the name, builds a target that each writer
 * receives, then runs the writers in turn on the calling thread. Picture and memory files go
 * through a writer that reports incomplete output, and those results make up the return value. The
 * register, trace and info files are formatted text whose failures do not change it. Machine state
 * is read straight from globals, so nothing may advance the machine during a dump.
 */
#include "host/state_dump.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/audio_trace.h"
#include "host/ppu_dma_trace.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "snes/dma.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "snes/superfx.h"

// The name becomes part of file paths and may come from an input script.
static bool s_plain_name(const char *name) {
  // The null and empty tests must come first, since strcmp and strpbrk need a valid string. "."
  // and ".." contain no separator, so the scan below would let them through.
  if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "/\\") == nullptr;
}

// The pieces of the path, borrowed from the caller for the length of the dump. The extension
// follows name directly, so it brings its own dot.
struct DumpTarget {
  const char *folder, *sep, *name;
};

static FILE *s_open(const DumpTarget &t, const char *ext) {
  char path[4096];
  snprintf(path, sizeof path, "%s%s%s%s", t.folder, t.sep, t.name, ext);
  // Binary mode keeps the C library from translating line ends on Windows, which would corrupt the
  // memory images. An existing file of the same name is replaced.
  FILE *f = fopen(path, "wb");
  if (!f) fprintf(stderr, "state_dump: cannot open '%s'\n", path);
  return f;
}

// Writes a whole file; false when it was not written completely.
static bool s_write_file(const DumpTarget &t, const char *ext, const void *data, size_t size) {
  FILE *f = s_open(t, ext);
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  // fclose comes first so that the file is closed even after a short write. Its result counts too,
  // because buffered bytes may only reach the disk here.
  return (fclose(f) == 0) && ok;
}

// Stores the low bytes of v, least significant first, whatever the host's byte order. With 4
// bytes, 172032 (0x2A000) becomes 00 A0 02 00.
static void s_le(uint8_t *p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// ".fb.bgrx" (256 pixels a row) and ".fb.bmp" (24-bit, bottom-up).
static bool s_frame(const DumpTarget &t, const uint32_t *pixels, int pitch, int first_pixel, int rows) {
  std::vector<uint32_t> fb((size_t)256 * rows);
  for (int y = 0; y < rows; y++) {
    // pitch counts bytes and first_pixel counts pixels, so the row step is taken on a byte pointer
    // and the offset added after the cast back.
    const uint32_t *row = (const uint32_t *)((const uint8_t *)pixels + (size_t)y * pitch) + first_pixel;
    memcpy(&fb[(size_t)y * 256], row, 1024);
  }
  bool ok = s_write_file(t, ".fb.bgrx", fb.data(), fb.size() * 4);
  // A row is 256 * 3 = 768 bytes, already a multiple of 4, so the padding BMP asks for is never
  // needed. 224 rows give 172032 bytes.
  uint32_t image = 768u * (uint32_t)rows;
  std::vector<uint8_t> bmp(54 + image);
  uint8_t *h = bmp.data();
  h[0] = 'B';
  h[1] = 'M';
  s_le(h + 2, 54 + image, 4);
  // Pixels start after the 14-byte file header and the 40-byte info header. Header fields not set
  // here stay 0 from the vector, including the compression field, where 0 means uncompressed.
  s_le(h + 10, 54, 4);
  s_le(h + 14, 40, 4);
  s_le(h + 18, 256, 4);
  s_le(h + 22, (uint32_t)rows, 4);
  s_le(h + 26, 1, 2);
  s_le(h + 28, 24, 2);
  s_le(h + 34, image, 4);
  for (int y = 0; y < rows; y++) {
    const uint32_t *src = &fb[(size_t)(rows - 1 - y) * 256];
    uint8_t *dst = h + 54 + (size_t)y * 768;
    // Keeps the low three bytes of each pixel, in the blue, green, red order BMP expects, and
    // drops the top byte.
    for (int x = 0; x < 256; x++) s_le(dst + 3 * x, src[x], 3);
  }
  return s_write_file(t, ".fb.bmp", bmp.data(), bmp.size()) && ok;
}

static void s_regs(const DumpTarget &t, uint32_t frame) {
  FILE *f = s_open(t, ".regs.json");
  if (!f) return;
  const Ppu *ppu = g_ppu;
  if (ppu) {
    const PpuRegs &r = ppu->regs;
    fprintf(f, "{\n  \"frame\": %u,\n", frame);
    fprintf(f, "  \"inidisp\": %u, \"obsel\": %u, \"bgmode\": %u, \"mosaic\": %u,\n", r.inidisp, r.obsel, r.bgmode,
            r.mosaic);
    // The second register goes into the high byte: 0x21 and 0x43 give 0x4321, printed in decimal
    // as 17185.
    fprintf(f, "  \"bgsc\": [%u, %u, %u, %u], \"bg_tile_adr\": %u,\n", r.bgsc[0], r.bgsc[1], r.bgsc[2], r.bgsc[3],
            (unsigned)(r.bg12nba | r.bg34nba << 8));
    fprintf(f, "  \"hscroll\": [%u, %u, %u, %u], \"vscroll\": [%u, %u, %u, %u],\n", r.hofs[0], r.hofs[1], r.hofs[2],
            r.hofs[3], r.vofs[0], r.vofs[1], r.vofs[2], r.vofs[3]);
    fprintf(f, "  \"m7sel\": %u, \"setini\": %u, \"m7matrix\": [%d, %d, %d, %d, %d, %d, %d, %d],\n", r.m7sel,
            r.setini, r.m7a, r.m7b, r.m7c, r.m7d, r.m7x, r.m7y, r.m7hofs, r.m7vofs);
    fprintf(f, "  \"fixed_color\": %u, \"windowsel\": %u, \"wbgobjlog\": %u,\n", r.fixed_color,
            (unsigned)(r.w12sel | r.w34sel << 8 | r.wobjsel << 16), (unsigned)(r.wbglog | r.wobjlog << 8));
    fprintf(f, "  \"window\": [%u, %u, %u, %u],\n", r.wh[0], r.wh[1], r.wh[2], r.wh[3]);
    fprintf(f, "  \"tm\": %u, \"ts\": %u, \"tmw\": %u, \"tsw\": %u,\n", r.tm, r.ts, r.tmw, r.tsw);
    fprintf(f, "  \"cgwsel\": %u, \"cgadsub\": %u,\n", r.cgwsel, r.cgadsub);
    fprintf(f, "  \"hdmaen_last\": %u,\n  \"dma\": [\n", g_quillfen_last_hdmaen);
    // Without a DMA unit the array stays empty, and the closing brackets below still complete the
    // JSON.
    if (const Dma *dma = g_dma) {
      for (int i = 0; i < 8; i++) {
        const DmaChannel &c = dma->channel[i];
        fprintf(f,
                "    {\"ch\": %d, \"mode\": %u, \"indirect\": %d, \"fromB\": %d, \"bAdr\": %u, \"aBank\": %u, "
                "\"aAdr\": %u, \"indBank\": %u, \"size\": %u, \"hdmaActive\": %d}%s\n",
                i, c.mode, c.indirect, c.fromB, c.bAdr, c.aBank, c.aAdr, c.indBank, c.size, c.hdmaActive,
                i < 7 ? "," : "");
      }
    }
    fputs("  ]\n}\n", f);
  }
  fclose(f);
}

static const char *s_source_name(uint8_t source) {
  static const char *const kNames[] = {"cpu", "dma", "hdma", "replay"};
  return source < 4 ? kNames[source] : "?";
}

// Lists the logged PPU writes of the given frame, at most 65536 of them. The collector's truncated
// flag adds a remark to the heading line.
static void s_ppu_writes(const DumpTarget &t, uint32_t frame) {
  FILE *f = s_open(t, ".ppuw.tsv");
  if (!f) return;
  std::vector<PpuWlogEntry> log(65536);
  int truncated = 0;
  uint32_t n = ppu_wlog_collect(frame, log.data(), (uint32_t)log.size(), &truncated);
  fprintf(f, "# frame\tline\taddr\tvalue\tsource%s\n", truncated ? "\t(ring evicted part of this frame)" : "");
  for (uint32_t i = 0; i < n; i++) {
    const PpuWlogEntry &e = log[i];
    fprintf(f, "%u\t%d\t%04X\t%02X\t%s\n", e.frame, e.line == 0xFFFF ? -1 : (int)e.line, e.adr, e.value,
            s_source_name(e.source));
  }
  fclose(f);
}

// The DMA event trace of this build records nothing: the header alone.
static void s_dma_events(const DumpTarget &t, uint32_t frame) {
  FILE *f = s_open(t, ".dma.tsv");
  if (!f) return;
  int evicted = 0;
  ppudma_dma_collect(frame, nullptr, 0, &evicted);
  fprintf(f, "# frame\tline\tphase\tchannel\tdir\tsource\tbreg\tdest\tsize%s\n",
          evicted ? "\t(ring evicted part of this frame)" : "");
  fclose(f);
}

static const char *s_port_event_name(uint8_t kind) {
  switch (kind) {
    case 4: return "cpu_wr";
    case 5: return "spc_rd";
    case 6: return "spc_wr";
    case 7: return "cpu_rd";
    case 8: return "cpu_ap";
    default: return "?";
  }
}

// Takes no frame number: it writes what the port event log still holds, up to the buffer's size,
// and the frame column tells the rows apart.
static void s_apu_events(const DumpTarget &t) {
  FILE *f = s_open(t, ".apu.tsv");
  if (!f) return;
  std::vector<AudioTracePortEvent> events(kAudioTracePortEvents);
  uint64_t oldest = 0, total = 0;
  // The first call has no buffer and only fetches the oldest position still held. The second
  // starts copying from there.
  audio_trace_copy_port_events(0, 0, nullptr, &oldest, &total);
  uint32_t n = audio_trace_copy_port_events(oldest, (uint32_t)events.size(), events.data(), &oldest, &total);
  fputs("# frame\tscanline\thclock\tevent\tport\tvalue\tsample\n", f);
  for (uint32_t i = 0; i < n; i++) {
    const AudioTracePortEvent &e = events[i];
    fprintf(f, "%u\t%u\t%u\t%s\t%u\t%02X\t%llu\n", e.frame, e.scanline, e.hclock, s_port_event_name(e.kind), e.port,
            e.value, (unsigned long long)e.produced);
  }
  fclose(f);
}

// The last SuperFX jobs; only for a cartridge with one.
static void s_gsu_jobs(const DumpTarget &t) {
  const Snes *snes = g_snes;
  if (!snes || !snes->cart || !snes->cart->superfx) return;
  FILE *f = s_open(t, ".gsu.tsv");
  if (!f) return;
  std::vector<SuperFxJob> jobs(kSfxJobLogSize);
  int n = superfx_job_log(jobs.data(), (int)jobs.size());
  fputs("# start_master\tstop_master\tclocks\tpc24\n", f);
  for (int i = 0; i < n; i++) {
    const SuperFxJob &j = jobs[i];
    // A job whose end is 0 gets -1 clocks instead of a meaningless difference; start 1000 and end
    // 1600 give 600.
    long long clocks = j.end ? (long long)(j.end - j.start) : -1;
    fprintf(f, "%llu\t%llu\t%lld\t%06X\n", (unsigned long long)j.start, (unsigned long long)j.end, clocks,
            (unsigned)j.pc24);
  }
  fclose(f);
}

int snes_state_dump(const char *folder, const char *name, const uint32_t *pixels, int pitch, int first_pixel,
                    int rows, uint32_t frame) {
  if (!s_plain_name(name)) {
    fprintf(stderr, "state_dump: refused the name '%s': not a plain file name\n", name ? name : "");
    return -1;
  }
  // The separator is dropped along with the folder, otherwise "/name" would point at the root
  // directory. Folder "out" and name "a" give "out/a.vram.bin"; no folder gives "a.vram.bin".
  bool here = !folder || !*folder;
  DumpTarget t = {here ? "" : folder, here ? "" : "/", name};
  bool ok = true;
  // rows must be positive because it sizes the picture buffers after a cast to an unsigned type.
  bool framed = pixels && rows > 0;
  if (framed) ok = s_frame(t, pixels, pitch, first_pixel, rows) && ok;
  // Here and below the write stands left of "&& ok", so an earlier failure does not skip later
  // files. The sizeof relies on g_ram being an array; a pointer would give only the pointer's
  // size.
  ok = s_write_file(t, ".wram.bin", g_ram, sizeof g_ram) && ok;
  if (const Ppu *ppu = g_ppu) {
    ok = s_write_file(t, ".vram.bin", ppu->vram, sizeof ppu->vram) && ok;
    ok = s_write_file(t, ".cgram.bin", ppu->cgram, sizeof ppu->cgram) && ok;
    // Joins the 512-byte main table and the 32-byte high table, which the PPU keeps apart, into
    // one 544-byte image.
    uint8_t oam[544];
    memcpy(oam, ppu->oam, 512);
    memcpy(oam + 512, ppu->high_oam, 32);
    ok = s_write_file(t, ".oam.bin", oam, sizeof oam) && ok;
  }
  if (g_sram && g_sram_size) ok = s_write_file(t, ".sram.bin", g_sram, g_sram_size) && ok;
  s_regs(t, frame);
  s_ppu_writes(t, frame);
  s_dma_events(t, frame);
  s_apu_events(t);
  s_gsu_jobs(t);
  if (FILE *f = s_open(t, ".info.json")) {
    const Snes *snes = g_snes;
    // fb_height is 0 when no picture was written and sram_size is 0 when there is no SRAM, so a
    // reader can tell which files to expect.
    fprintf(f,
            "{\"frame\": %u, \"fb_width\": 256, \"fb_height\": %d, \"pixel_format\": \"BGRX8888\", \"source\": "
            "\"quillfen\", \"layer_mask\": %u, \"sram_size\": %u, \"master_clock\": %llu, \"vpos\": %u, \"hpos\": "
            "%u}\n",
            frame, framed ? rows : 0, g_snes_ppu_dbg_layer_mask, g_sram ? g_sram_size : 0,
            (unsigned long long)g_cpu.master_clock, snes ? snes->vpos : 0, snes ? snes->hpos : 0);
    fclose(f);
  }
  return ok ? 0 : -1;
}
