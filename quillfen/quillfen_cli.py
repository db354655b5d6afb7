#!/usr/bin/env python3
"""Code generator of the rebuild.

`generate` checks the player's ROM and writes the generated sources of the
rebuilt program: routine tables with no compiled routine and a console
start-up that builds the machine, so every routine of the ROM runs on the
built-in interpreter. The rebuild host reads its progress from standard
output (with --json-progress, one JSON object per line) and its exit code:
0 success, 3 the ROM is not the expected dump, anything else a failure.
"""

import argparse
import hashlib
import json
import os
import sys
import tempfile
import zlib

ROM_LIMIT = 64 << 20
FAILURE_MARKER = "quillfen_rebuild_failed.txt"
EXIT_FAILED = 1
EXIT_WRONG_ROM = 3

DISPATCH_V2_C = """\
/* Generated routine tables: no compiled routine, so every routine runs on
 * the built-in interpreter. */
#include "runtime/common_cpu_infra.h"

const DispatchEntry g_dispatch_table[1] = {{DISPATCH_END_PC, {0, 0, 0, 0}, 0}};
const uint32_t g_dispatch_table_count = 0;
const RamRoutineGuard g_ram_routine_guards[1] = {{DISPATCH_END_PC, 0, 0}};
const uint32_t g_ram_routine_guard_count = 1;
"""

CONSOLE_STARTUP_C = """\
/* Generated console start-up: builds the machine around the ROM. */
#include "runtime/common_cpu_infra.h"

struct Snes *SnesInit(const uint8_t *data, size_t size) { return rtl_console_start(data, size); }
"""


class Reporter:
    def __init__(self, json_lines):
        self.json_lines = json_lines

    def _emit(self, event, text, **extra):
        if self.json_lines:
            record = {"event": event, "message": text}
            record.update(extra)
            print(json.dumps(record, separators=(",", ":")), flush=True)
        elif event == "error":
            print("error: " + text, file=sys.stderr, flush=True)
        else:
            print(text, flush=True)

    def phase(self, name, text, pct):
        self._emit("phase", text, phase=name, pct=pct)

    def log(self, text):
        self._emit("log", text)

    def error(self, text):
        self._emit("error", text)


def under_root(root, path):
    return path if os.path.isabs(path) else os.path.join(root, path)


def write_atomic(path, data):
    """Writes a whole file under a temporary name and renames it over the old one."""
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    dir_fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def read_rom(path):
    """The ROM image without a copier header; None when too large."""
    size = os.path.getsize(path)
    if size > ROM_LIMIT + 512:
        return None
    with open(path, "rb") as f:
        data = f.read(ROM_LIMIT + 513)
    if len(data) % 1024 == 512:
        data = data[512:]
    if not data or len(data) > ROM_LIMIT:
        return None
    return data


def check_rom(data, args, report):
    """True when the image matches every expected digest that was given."""
    sha256 = hashlib.sha256(data).hexdigest()
    crc32 = "%08x" % (zlib.crc32(data) & 0xFFFFFFFF)
    want_sha = (args.expected_sha256 or "").strip().lower()
    want_crc = (args.expected_crc32 or "").strip().lower()
    if want_crc.startswith("0x"):
        want_crc = want_crc[2:]
    report.log("ROM sha256 %s crc32 %s (%d bytes)" % (sha256, crc32, len(data)))
    if want_sha and want_sha != sha256:
        report.error("ROM SHA-256 %s is not the expected %s" % (sha256, want_sha))
        return False
    if want_crc and want_crc.zfill(8) != crc32:
        report.error("ROM CRC-32 %s is not the expected %s" % (crc32, want_crc))
        return False
    return True


def generate(args):
    report = Reporter(args.json_progress)
    root = os.path.abspath(args.project_root)
    build_dir = os.environ.get("QUILLFEN_BUILD_DIR") or os.path.join(root, "build")
    # Stays until a build of the rebuilt program succeeds, so that a failed
    # rebuild is not retried at every start.
    os.makedirs(build_dir, exist_ok=True)
    with open(os.path.join(build_dir, FAILURE_MARKER), "w") as f:
        f.write("Generate & rebuild started; the rebuilt program was not built yet.\n")

    cfg_dir = under_root(root, args.cfg_dir)
    out_dir = under_root(root, args.out_dir)
    funcs_h = under_root(root, args.funcs_h) if args.funcs_h else None

    report.phase("verify", "Checking the ROM", 0.1)
    try:
        data = read_rom(args.rom)
    except OSError as e:
        report.error("cannot read the ROM %s: %s" % (args.rom, e.strerror))
        return EXIT_FAILED
    if data is None:
        report.error("%s is not a ROM image (empty or larger than 64 MiB)" % args.rom)
        return EXIT_WRONG_ROM
    if not check_rom(data, args, report):
        return EXIT_WRONG_ROM
    if not os.path.isdir(cfg_dir):
        report.error("configuration folder %s is missing" % cfg_dir)
        return EXIT_FAILED

    report.phase("emit", "Writing generated sources", 0.5)
    write_atomic(os.path.join(out_dir, "dispatch_v2.c"), DISPATCH_V2_C.encode())
    write_atomic(os.path.join(out_dir, "console_startup.c"), CONSOLE_STARTUP_C.encode())
    if funcs_h:
        write_atomic(funcs_h, b"")
    report.phase("done", "Sources written to %s" % out_dir, 1.0)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="quillfen_cli.py")
    commands = parser.add_subparsers(dest="command", required=True)
    gen = commands.add_parser("generate", help="write the generated sources for a ROM")
    gen.add_argument("--project-root", required=True)
    gen.add_argument("--rom", required=True)
    gen.add_argument("--cfg-dir", default="recomp")
    gen.add_argument("--out-dir", default="src/gen")
    gen.add_argument("--funcs-h")
    gen.add_argument("--cfg-roots", action="store_true")
    gen.add_argument("--expected-crc32")
    gen.add_argument("--expected-sha256")
    gen.add_argument("--json-progress", action="store_true")
    args = parser.parse_args(argv)
    try:
        return generate(args)
    except OSError as e:
        Reporter(args.json_progress).error("%s: %s" % (e.filename or "generate", e.strerror))
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
