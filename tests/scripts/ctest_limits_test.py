#!/usr/bin/env python3
"""Reads the CTest limits of a build folder as ctest sees them (ctest
--show-only=json-v1), with QUILLFEN_TEST_TIME_SCALE unset, set and set to
values that are no positive number, and checks them: every entry has a time
limit, the setting scales every limit, bad settings are ignored, and the
heaviest multi-program entries take processors or run alone."""
import json
import os
import subprocess
import sys
import tempfile

build = os.path.abspath(sys.argv[1])
# ctest writes its log into the folder it lists; a folder of its own that
# names the build keeps the log of a run in progress there whole.
listing = tempfile.TemporaryDirectory()
with open(os.path.join(listing.name, "CTestTestfile.cmake"), "w") as f:
    f.write('subdirs("%s")\n' % build.replace("\\", "/").replace('"', '\\"'))


def limits(scale):
    env = dict(os.environ)
    env.pop("QUILLFEN_TEST_TIME_SCALE", None)
    if scale is not None:
        env["QUILLFEN_TEST_TIME_SCALE"] = scale
    out = subprocess.run(["ctest", "--test-dir", listing.name, "--show-only=json-v1"], env=env, check=True,
                         capture_output=True, text=True).stdout
    tests = {}
    for t in json.loads(out)["tests"]:
        tests[t["name"]] = {p["name"]: p["value"] for p in t.get("properties", [])}
    return tests


failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


base = limits(None)
check(len(base) > 10, "ctest lists the suites")
for name, props in base.items():
    check(props.get("TIMEOUT", 0) > 0, f"{name} has a time limit")

# Heavy entries by kind; each name is looked for, so a renamed suite that
# loses its row is caught.
heavy = {
    "LobbyMatch.ThreeProgramsPlayThroughTheHostsLanHub": 4,
    "SnesNetplaySync.HostSlotKeysSaveAndLoadOnEveryPeer": 3,
    "test_host.NetplayWindow": 3,
    "IceNice.HostHubAndThreeGuestsCompleteProbeAndCarryAFourSeatSession": 2,
}
for name, processors in heavy.items():
    check(name in base, f"{name} is an entry")
    check(base.get(name, {}).get("PROCESSORS") == processors, f"{name} takes {processors} processors")
check(base.get("test_host.NetplayWindowPace", {}).get("RUN_SERIAL") is True, "the pace test runs alone")
check(base.get("test_host.0", {}).get("PROCESSORS", 1) == 1, "a shard takes one processor")

for scale, factor in (("2.5", 2.5), ("3", 3.0), ("0", 1.0), ("-2", 1.0), ("slow", 1.0), ("1e3", 1.0)):
    scaled = limits(scale)
    check(set(scaled) == set(base), f"scale {scale}: the same entries")
    for name, props in base.items():
        want = int(props["TIMEOUT"] * factor)
        got = scaled.get(name, {}).get("TIMEOUT")
        check(got == want, f"scale {scale}: {name} limit {got}, want {want}")

for f in failures[:40]:
    print("FAIL:", f)
print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
