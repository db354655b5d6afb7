"""What the by-hand netplay scripts share: the settings that keep a
program's outside endpoints on this machine, free loopback ports, and the
state traces the programs write."""
import os
import shutil
import socket

# The list tests/CMakeLists.txt hands to every program a test starts.
NET_ENV = {
    "RNET_HOST_ICE_NO_STUN": "1",
    "RNET_HOST_ICE_BIND": "127.0.0.1",
    "RNET_HOST_RELAY_NO_ROUTER": "1",
    "RNET_LOBBY_URL": "ws://127.0.0.1:9/lobby",
    "TQE_NO_UPDATE_CHECK": "1",
    "SNES_NET_STUN_HOST": "127.0.0.1",
}


def free_ports(count):
    """count UDP ports on 127.0.0.1 that were free a moment ago."""
    socks, ports = [], []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def read_text(path):
    """The file's text, or "" when it cannot be read."""
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def read_trace(path):
    """A state trace: frame number -> its line."""
    out = {}
    for line in read_text(path).splitlines():
        frame = line.split(",", 1)[0]
        if frame.isdigit():
            out[int(frame)] = line.strip()
    return out


def place_program(folder, program):
    """A new folder holding the program (a hard link, else a copy), as
    TessalineQuillfen; returns its path."""
    os.makedirs(folder)
    exe = os.path.join(folder, "TessalineQuillfen")
    try:
        os.link(program, exe)
    except OSError:
        shutil.copy2(program, exe)
    return exe
