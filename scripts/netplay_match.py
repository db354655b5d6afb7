#!/usr/bin/env python3
"""Plays one netplay match of two to four programs on this machine and
reports how long it took and whether the peers agree.

Every program is the rebuilt test program of a build folder, each in a
folder of its own, talking over 127.0.0.1 only. Two programs name each
other; three or four meet through the lobby test server (also on
127.0.0.1) and play through the host's LAN hub. Each plays a scripted pad
that changes every 20 to 90 frames. The link simulator of every program
delays what it receives by the latency, with the jitter, and drops the
loss percentage of it.

Reported per program: exit status, how it ended, the seconds from its
first frame to its end, the frames per second of play and the frames it
ran in the first seconds of play (--early, 10 by default, read from its
present log as it grows: real speed runs 601 in 10 s), each input delay
it committed and when (the last is where it settled), and the count of
repair lines (fork, chain repair, resync, desync); then whether
the state traces agree frame by frame up to the last frame, and whether
the final pictures agree. The machine load (uptime) is printed before and
after.

Examples:
  scripts/netplay_match.py --mode rb --latency 150 --jitter 50 --loss 5
  scripts/netplay_match.py --mode delay --latency 60 --jitter 20
  scripts/netplay_match.py --mode rb --seats 4 --rom four_pads --force-mispredict 7 --cores 0-3
"""
import argparse
import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib

from netplay_common import NET_ENV, free_ports, place_program, read_text, read_trace


def pad_script(seed, frames, quiet=120):
    """The pads of tests/support/netplay_match_peer.h QuietingPadScript."""
    pads = [0x0, 0x1, 0x10, 0x80, 0x100, 0x200, 0x800, 0x880, 0x40, 0x3, 0x8, 0x400]
    out = []
    x = (seed * 2654435761 + 12345) & 0xFFFFFFFF
    t = 0
    while t < frames - quiet:
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        d = 20 + (x >> 8) % 71
        if t + d > frames - quiet:
            d = frames - quiet - t
        out.append("%u %x\n" % (d, pads[(x >> 20) % 12]))
        t += d
    return "".join(out)


class LobbyWatch:
    """A WebSocket client of the lobby test server that only lists rooms:
    the programs' own stderr is buffered, so their joins are seen here."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /lobby HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (port, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        self.buf = self.buf.split(b"\r\n\r\n", 1)[1]

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise OSError("the lobby server closed the connection")
        self.buf += data

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x81, 0x80 | n]) if n < 126 else bytes([0x81, 0xFE]) + n.to_bytes(2, "big")
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def frame(self):
        """The next text frame from the server (unmasked)."""
        while True:
            b = self.buf
            head = {126: 4, 127: 10}.get(b[1] & 0x7F, 2) if len(b) >= 2 else 2
            if len(b) >= head:
                n = b[1] & 0x7F if head == 2 else int.from_bytes(b[2:head], "big")
                if len(b) >= head + n:
                    self.buf = b[head + n:]
                    if b[0] & 0x0F == 1:
                        return b[head:head + n].decode("utf-8", "replace")
                    continue
            self.fill()

    def members(self, room):
        """The players in the room of that name (0 when there is none)."""
        self.send('{"op":"list"}')
        while True:
            msg = json.loads(self.frame())
            if msg.get("op") == "lobby_list":
                return max([r.get("player_count", 0) for r in msg.get("lobbies", []) if r.get("name") == room] + [0])

    def close(self):
        self.sock.close()


class Follower:
    """Reads a file as it is written, a whole line at a time."""

    def __init__(self, path):
        self.path, self.read = path, 0

    def lines(self):
        """The lines written whole since the last call."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.read)
                text = f.read()
        except OSError:
            return []
        end = text.rfind(b"\n") + 1
        self.read += end
        return text[:end].decode(errors="replace").splitlines()


class EarlyFrames(Follower):
    """Follows a present log as it is written: the highest frame presented
    within the given seconds of its first frame (frame 0 is shown while the
    peers still link)."""

    def __init__(self, path, seconds):
        super().__init__(path)
        self.seconds = seconds
        self.first, self.best, self.done = None, 0, False
        self.by_second = []  # the highest frame at the end of each second

    def poll(self):
        if self.done:
            return
        now = time.monotonic()
        for line in self.lines():
            cells = line.split(",")
            if len(cells) < 2 or not cells[1].isdigit() or cells[1] == "0":
                continue
            if self.first is None:
                self.first = now
            if now - self.first > self.seconds:
                break
            self.best = max(self.best, int(cells[1]))
        if self.first is None:
            return
        while len(self.by_second) < min(int(now - self.first), int(self.seconds)):
            self.by_second.append(self.best)
        if now - self.first > self.seconds:
            self.done = True

    def frames(self):
        """The count, or None when the program played for less."""
        return self.best if self.done else None


class DelayWatch(Follower):
    """Follows a program's stderr as it is written: each committed input
    delay and when it came, in seconds from the first frame of play."""

    def __init__(self, path, early):
        super().__init__(path)
        self.early, self.changes = early, []

    def poll(self):
        for line in self.lines():
            m = re.match(r"rbe: delay committed -?\d+ \S+ (\d+) \(session\)", line)
            if m:
                first = self.early.first
                self.changes.append((time.monotonic() - first if first is not None else 0.0, int(m.group(1))))

    def line(self):
        """The delays in order with when they came; the last is where it settled."""
        if not self.changes:
            return "no change"
        return " ".join("%d (%.1f s)" % (d, t) for t, d in self.changes) + "; settled at %d" % self.changes[-1][1]


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def stamp(err, what):
    m = re.search(r"\[host \+(\d+)\.(\d+)s\] " + re.escape(what), err)
    return int(m.group(1)) + int(m.group(2)) / 1000.0 if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-tests", help="build folder (default build-tests)")
    ap.add_argument("--mode", default="rb", choices=["rb", "delay"])
    ap.add_argument("--seats", type=int, default=2, choices=[2, 3, 4])
    ap.add_argument("--frames", type=int, default=3600)
    ap.add_argument("--latency", type=int, default=0, help="ms added to what each program receives")
    ap.add_argument("--jitter", type=int, default=0)
    ap.add_argument("--loss", type=int, default=0, help="percent of received datagrams dropped")
    ap.add_argument("--force-mispredict", type=int, default=0, help="SNES_RB_FORCE_MISPREDICT")
    ap.add_argument("--rom", default="", help="test ROM name (default two_pads, four_pads with 3 or 4 seats)")
    ap.add_argument("--cores", default="", help="taskset CPU list for every program, e.g. 0-3")
    ap.add_argument("--lobby", action="store_true", help="two programs also meet through the lobby")
    ap.add_argument("--env", action="append", default=[], help="NAME=value for every program")
    ap.add_argument("--keep", action="store_true", help="keep the program folders")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--early", type=float, default=10, help="seconds of play whose frames are counted (default 10)")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    tests = os.path.join(build, "tests")
    rom_name = args.rom or ("four_pads" if args.seats > 2 else "two_pads")
    rom = os.path.join(tests, "roms", rom_name + ".sfc")
    lobby = args.seats > 2 or args.lobby
    program = os.path.join(tests, "TessalineQuillfen_testhost" if lobby else "TessalineQuillfen_rebuilt")
    for need in (rom, program):
        if not os.path.exists(need):
            sys.exit("netplay_match: %s is missing (build it first)" % need)
    if lobby and not os.path.exists(os.path.join(tests, "lobby_test_server")):
        sys.exit("netplay_match: lobby_test_server is missing (build it first)")

    work = tempfile.mkdtemp(prefix="netplay_match.")
    base_env = {
        "PATH": "/usr/bin:/bin",
        "SDL_AUDIODRIVER": "dummy",
        **NET_ENV,
        "SNES_NET_MODE": args.mode,
        "QUILLFEN_RUN_FRAMES": str(args.frames),
    }
    for name in ("DISPLAY", "XAUTHORITY"):
        if os.environ.get(name):
            base_env[name] = os.environ[name]
    if not base_env.get("DISPLAY"):
        # The launcher's lobby step needs a window: without one the programs
        # would play alone.
        if lobby:
            sys.exit("netplay_match: three or four programs need an X display (run it under xvfb-run -a)")
        base_env["SDL_VIDEODRIVER"] = "dummy"
    if args.latency:
        base_env["RNET_SIM_LATENCY_MS"] = str(args.latency)
    if args.jitter:
        base_env["RNET_SIM_JITTER_MS"] = str(args.jitter)
    if args.loss:
        base_env["RNET_SIM_LOSS_PCT"] = str(args.loss)
    if args.force_mispredict:
        base_env["SNES_RB_FORCE_MISPREDICT"] = str(args.force_mispredict)
    if args.seats > 2:
        base_env["SNES_MULTITAP"] = "port2"
    for e in args.env:
        name, _, value = e.partition("=")
        base_env[name] = value

    server = None
    url = ""
    if lobby:
        server = subprocess.Popen([os.path.join(tests, "lobby_test_server")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        m = re.match(r"port (\d+)", line)
        if not m:
            sys.exit("netplay_match: the lobby server did not start")
        url = "ws://127.0.0.1:%s/lobby" % m.group(1)
        watch = LobbyWatch(int(m.group(1)))

    ports = free_ports(args.seats)
    print("load before: " + uptime(), flush=True)
    peers = []
    started = time.time()
    for seat in range(args.seats):
        d = os.path.join(work, "p%d" % seat)
        exe = place_program(d, program)
        with open(os.path.join(d, "pads.txt"), "w") as f:
            f.write(pad_script(seat + 1, args.frames))
        env = dict(base_env)
        env.update({
            "HOME": d,
            "QUILLFEN_NET_TEST_INPUT_SCRIPT": os.path.join(d, "pads.txt"),
            "QUILLFEN_PRESENT_LOG": os.path.join(d, "presents.csv"),
            "QUILLFEN_STATE_TRACE": os.path.join(d, "trace.csv"),
            "QUILLFEN_SCREENSHOT": os.path.join(d, "last.ppm"),
            "QUILLFEN_SCREENSHOT_FRAME": str(args.frames),
            "SNES_NET_BIND": "127.0.0.1:%d" % ports[seat],
            "HOME": d,
        })
        if lobby:
            local_rom = os.path.join(d, rom_name + ".sfc")
            shutil.copy2(rom, local_rom)
            env.update({
                "RNET_LOBBY_URL": url,
                "QUILLFEN_TEST_LAUNCHER_RESULT": "0",
                "QUILLFEN_TEST_LAUNCHER_NETPLAY_TIMEOUT": "60000",
                "QUILLFEN_TEST_LAUNCHER_ROM": local_rom,
                "QUILLFEN_TESTHOST_ROM": local_rom,
                "QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE": "0",
                "QUILLFEN_TEST_LAUNCHER_LOBBY_SLOTS": str(args.seats),
                "QUILLFEN_TEST_LAUNCHER_LOBBY": "guest" if seat else "host",
            })
            if seat:
                env["SNES_NET_PEER"] = "127.0.0.1:%d" % ports[0]
            argv = [exe]
        else:
            env.update({
                "SNES_NETPLAY": "1",
                "SNES_NET_SLOT": str(seat),
                "SNES_NET_PEER": "127.0.0.1:%d" % ports[1 - seat],
            })
            argv = [exe, "--no-launcher", rom]
        if args.cores:
            argv = ["taskset", "-c", args.cores] + argv
        out = open(os.path.join(d, "stdout.txt"), "w")
        err = open(os.path.join(d, "stderr.txt"), "w")
        proc = subprocess.Popen(argv, env=env, cwd=d, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        peers.append((d, proc))
        if lobby:
            # Seats follow the order of the joins: the next program starts
            # once this one has created or joined the room.
            for _ in range(600):
                if watch.members("Lobby Match Room") > seat or proc.poll() is not None:
                    break
                time.sleep(0.05)
            else:
                print("seat %d did not enter the room in 30 s" % seat, flush=True)
    if lobby:
        watch.close()

    deadline = started + args.timeout
    early = [EarlyFrames(os.path.join(d, "presents.csv"), args.early) for d, _ in peers]
    delays = [DelayWatch(os.path.join(d, "stderr.txt"), e) for (d, _), e in zip(peers, early)]
    while any(proc.poll() is None for _, proc in peers) and time.time() < deadline:
        for e in early:
            e.poll()
        for w in delays:
            w.poll()
        time.sleep(0.005)
    for w in delays:
        w.poll()
    for d, proc in peers:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    if server:
        # It prints every frame it received once its input closes.
        server.communicate(timeout=30)
    print("load after:  " + uptime())

    ok = True
    traces, shots = [], []
    for seat, (d, proc) in enumerate(peers):
        err = read_text(os.path.join(d, "stderr.txt"))
        first = stamp(err, "first frame simulated")
        m = re.search(r"\[host \+(\d+)\.(\d+)s\] exit: (.*)", err)
        end = int(m.group(1)) + int(m.group(2)) / 1000.0 if m else None
        how = m.group(3) if m else "(no exit line)"
        t = read_trace(os.path.join(d, "trace.csv"))
        last = max(t) if t else 0
        secs = end - first if end is not None and first is not None else float("nan")
        fps = last / secs if secs == secs and secs > 0 else 0.0
        print("seat %d: status %s, %s; last frame %d; %.1f s of play (%.1f frames/s, %.2f of real speed)" %
              (seat, proc.returncode, how, last, secs, fps, fps / 60.0988))
        first_frames = early[seat].frames()
        print("        first %g s of play: %s frames (real speed %d; by second: %s)" %
              (args.early, "?" if first_frames is None else first_frames, int(args.early * 60.0988),
               " ".join(str(f) for f in early[seat].by_second)))
        print("        input delay: " + delays[seat].line())
        for key in ("rbe: auto delay", "rbe: adaptive delay bump", "RB DESYNC", "LOST", "FORK", "chain repair",
                    "resync"):
            n = err.count(key)
            if n:
                print("        %-26s x%d" % (key, n))
        n = err.count("rbe: RESIM episode #")
        print("        episodes %d" % n)
        if "snes_netplay: started " not in err:
            print("        played alone: no match started")
            ok = False
        elif lobby and "lobby launch slot=%d " % seat not in err:
            print("        sat in another seat than %d" % seat)
            ok = False
        ok = ok and proc.returncode == 0 and last == args.frames
        traces.append(t)
        shot = read_text(os.path.join(d, "last.ppm")) if os.path.exists(os.path.join(d, "last.ppm")) else ""
        shots.append(zlib.crc32(shot.encode("latin-1", "replace")) if shot else None)

    last = min(max(t) if t else 0 for t in traces)
    ends = [max(t) if t else 0 for t in traces]
    for seat in range(1, len(traces)):
        diff = 0
        for frame in range(1, max(ends) + 1):
            a, b = traces[0].get(frame), traces[seat].get(frame)
            if a is None or b is None or a != b:
                diff = frame
                break
        if diff:
            ok = False
            print("traces of seats 0 and %d differ first at frame %d (last frames %d, %d)" %
                  (seat, diff, ends[0], ends[seat]))
        else:
            print("traces of seats 0 and %d agree through frame %d" % (seat, ends[0]))
    if all(s is not None for s in shots):
        same = len(set(shots)) == 1
        ok = ok and same
        print("final pictures " + ("agree" if same else "differ: " + " ".join("%08x" % s for s in shots)))
    else:
        print("final pictures: missing on seats " + " ".join(str(i) for i, s in enumerate(shots) if s is None))
    print("folders: " + work if args.keep else "")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print("RESULT " + ("agree" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
