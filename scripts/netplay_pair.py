#!/usr/bin/env python3
"""Plays one two-program netplay match on 127.0.0.1 by hand and reports it.

Both peers are copies of a rebuilt program (the test host by default) in
their own folders, with scripted pads, a state trace and a present log. The
report gives each peer's exit status, the wall time of the match against the
game time it played, the lines that matter (desyncs, resyncs, losses, the end)
and the first frame whose traces differ.

  scripts/netplay_pair.py --build build-tests --frames 3600 \\
      --latency 150 --jitter 50 --loss 5
  scripts/netplay_pair.py --build build-tests --frames 1200 --stop-host 8:1.5
  scripts/netplay_pair.py --build build-tests --guest-env QUILLFEN_TEST_CORRUPT_WRAM_FRAME=300

Nothing leaves 127.0.0.0/8: both peers bind and send to 127.0.0.1 and keep
their outside endpoints (lobby, STUN, routers) on this machine.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from netplay_common import NET_ENV, free_ports, place_program, read_trace

PADS = [0x0, 0x1, 0x10, 0x80, 0x100, 0x200, 0x800, 0x880, 0x40, 0x3, 0x8, 0x400]

LINES = ["DESYNC", "resync #", "resync failed", "LOST", "MATCH ENDED", "match refused", "peer_disconnect_detail",
         "gave up", "silent for", "answers again", "latched"]


def pad_script(seed, frames, quiet=120):
    rng = random.Random(seed)
    out, t = [], 0
    while t < frames - quiet:
        d = min(20 + rng.randrange(71), frames - quiet - t)
        out.append("%u %x\n" % (d, rng.choice(PADS)))
        t += d
    return "".join(out)


def kv(pairs):
    out = {}
    for p in pairs or []:
        name, _, value = p.partition("=")
        out[name] = value
    return out


def note_lines(peer, elapsed):
    """Notes when each line that matters first showed in the peer's stderr."""
    try:
        with open(os.path.join(peer["folder"], "stderr.txt"), "rb") as f:
            f.seek(peer["read"])
            text = f.read()
    except OSError:
        return
    end = text.rfind(b"\n") + 1
    peer["read"] += end
    for line in text[:end].decode(errors="replace").splitlines():
        if any(word in line for word in LINES):
            peer["seen"].setdefault(line, elapsed)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-tests", help="build folder holding tests/ (default build-tests)")
    ap.add_argument("--program", help="program to run (default: the build's test host)")
    ap.add_argument("--rom", help="ROM (default: the build's two_pads test ROM)")
    ap.add_argument("--frames", type=int, default=1200, help="frames each peer plays (default 1200)")
    ap.add_argument("--mode", default="delay", help="SNES_NET_MODE (default delay)")
    ap.add_argument("--host-authority", choices=["0", "1"], help="SNES_NET_HOST_AUTHORITY (default: the game's, 1)")
    ap.add_argument("--delay", type=int, help="SNES_NET_DELAY")
    ap.add_argument("--latency", type=int, default=0, help="RNET_SIM_LATENCY_MS on both sides")
    ap.add_argument("--jitter", type=int, default=0, help="RNET_SIM_JITTER_MS on both sides")
    ap.add_argument("--loss", type=int, default=0, help="RNET_SIM_LOSS_PCT on both sides")
    ap.add_argument("--stop-host", help="AT:SECONDS: stop the host (SIGSTOP) AT s after the start for SECONDS")
    ap.add_argument("--stop-guest", help="AT:SECONDS: the same for the guest")
    ap.add_argument("--env", action="append", help="NAME=value for both peers")
    ap.add_argument("--host-env", action="append", help="NAME=value for the host")
    ap.add_argument("--guest-env", action="append", help="NAME=value for the guest")
    ap.add_argument("--limit", type=float, default=600, help="seconds before both are killed (default 600)")
    ap.add_argument("--window", action="store_true", help="open windows (needs DISPLAY, e.g. under xvfb-run -a)")
    ap.add_argument("--keep", action="store_true", help="keep the peers' folders")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    program = os.path.abspath(args.program) if args.program else os.path.join(build, "tests", "TessalineQuillfen_testhost")
    rom = os.path.abspath(args.rom) if args.rom else os.path.join(build, "tests", "roms", "two_pads.sfc")
    ports = free_ports(2)
    root = tempfile.mkdtemp(prefix="netplay_pair_")
    peers = []
    for seat in range(2):
        folder = os.path.join(root, "host" if seat == 0 else "guest")
        exe = place_program(folder, program)
        with open(os.path.join(folder, "pads.txt"), "w") as f:
            f.write(pad_script(seat + 1, args.frames))
        env = {"PATH": "/usr/bin:/bin", "HOME": folder, "ASAN_OPTIONS": "detect_leaks=0", "SDL_AUDIODRIVER": "dummy"}
        if args.window:
            for name in ("DISPLAY", "XAUTHORITY"):
                if name in os.environ:
                    env[name] = os.environ[name]
        else:
            env["SDL_VIDEODRIVER"] = "dummy"
        env.update(NET_ENV)
        env.update({
            "SNES_NETPLAY": "1",
            "SNES_NET_MODE": args.mode,
            "SNES_NET_SLOT": str(seat),
            "SNES_NET_BIND": "127.0.0.1:%d" % ports[seat],
            "SNES_NET_PEER": "127.0.0.1:%d" % ports[1 - seat],
            "QUILLFEN_TESTHOST_ROM": rom,
            "QUILLFEN_NET_TEST_INPUT_SCRIPT": os.path.join(folder, "pads.txt"),
            "QUILLFEN_RUN_FRAMES": str(args.frames),
            "QUILLFEN_STATE_TRACE": os.path.join(folder, "trace.csv"),
            "QUILLFEN_PRESENT_LOG": os.path.join(folder, "presents.csv"),
        })
        if args.host_authority is not None:
            env["SNES_NET_HOST_AUTHORITY"] = args.host_authority
        if args.delay is not None:
            env["SNES_NET_DELAY"] = str(args.delay)
        if args.latency or args.loss:
            env["RNET_SIM_LATENCY_MS"] = str(args.latency)
            env["RNET_SIM_JITTER_MS"] = str(args.jitter)
            env["RNET_SIM_LOSS_PCT"] = str(args.loss)
            env["RNET_SIM_SEED"] = str(101 + seat)
        env.update(kv(args.env))
        env.update(kv(args.host_env if seat == 0 else args.guest_env))
        err = open(os.path.join(folder, "stderr.txt"), "w")
        proc = subprocess.Popen([exe, "--no-launcher", rom], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
        peers.append({"seat": seat, "folder": folder, "proc": proc, "err": err, "end": None, "seen": {}, "read": 0})
    start = time.monotonic()

    stops = []
    for seat, spec in ((0, args.stop_host), (1, args.stop_guest)):
        if spec:
            at, _, seconds = spec.partition(":")
            stops.append([start + float(at), float(seconds), seat, False, False])
    while any(p["end"] is None for p in peers):
        now = time.monotonic()
        for s in stops:
            pid = peers[s[2]]["proc"].pid
            if not s[3] and now >= s[0] and peers[s[2]]["end"] is None:
                os.kill(pid, signal.SIGSTOP)
                s[3] = True
            if s[3] and not s[4] and now >= s[0] + s[1]:
                os.kill(pid, signal.SIGCONT)
                s[4] = True
        for p in peers:
            note_lines(p, now - start)
            if p["end"] is None and p["proc"].poll() is not None:
                p["end"] = now
        if now - start > args.limit:
            for p in peers:
                if p["end"] is None:
                    p["proc"].kill()
                    p["proc"].wait()
                    p["end"] = now
        time.sleep(0.005)

    traces = []
    for p in peers:
        p["err"].close()
        role = "host" if p["seat"] == 0 else "guest"
        trace = read_trace(os.path.join(p["folder"], "trace.csv"))
        traces.append(trace)
        last = max(trace) if trace else 0
        wall = p["end"] - start
        print("%-5s status=%s wall=%.1fs frames=%d game=%.1fs ratio=%.3f" %
              (role, p["proc"].returncode, wall, last, last / 60.0988, (last / 60.0988) / wall if wall else 0))
        note_lines(p, p["end"] - start)
        for line, at in p["seen"].items():
            print("  %6.2fs %s" % (at, line.rstrip()[:300]))
    a, b = traces
    last = min(max(a) if a else 0, max(b) if b else 0)
    diff = [f for f in range(1, last + 1) if a.get(f) != b.get(f)]
    if not diff:
        print("traces agree on frames 1..%d" % last)
    else:
        print("traces differ on %d of frames 1..%d: first %d, last %d" % (len(diff), last, diff[0], diff[-1]))
    print("uptime:", open("/proc/loadavg").read().strip())
    if args.keep:
        print("folders kept in", root)
    else:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
