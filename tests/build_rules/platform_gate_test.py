#!/usr/bin/env python3
"""Runs the platform gate over platform_calls_probe.cpp and compares its findings with the probe's
"finds:" notes, line by line: every use of the system noted must be found, and nothing else. Then the
gate over the probe's allowed lines alone (the noted ones left out) must pass."""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GATE = os.path.join(ROOT, "scripts", "check-platform-calls")
PROBE = os.path.join(HERE, "platform_calls_probe.cpp")


def run(path):
    result = subprocess.run([sys.executable, GATE, path], capture_output=True, text=True)
    found = set()
    for line in result.stderr.splitlines():
        match = re.match(r"\s+.*:(\d+): (.*)$", line)
        if match:
            found.add((int(match.group(1)), match.group(2)))
    return result.returncode, found


def main():
    with open(PROBE, encoding="utf-8") as probe:
        lines = probe.read().split("\n")
    expected = set()
    for number, line in enumerate(lines, start=1):
        note = re.search(r"// finds: (.*)$", line)
        if note:
            expected.update((number, what.strip()) for what in note.group(1).split(";"))
    failures = []
    status, found = run(PROBE)
    if status != 1:
        failures.append(f"the gate answered {status} for the probe, not 1")
    failures += [f"line {n}: not found: {what}" for n, what in sorted(expected - found)]
    failures += [f"line {n}: found, but not noted: {what}" for n, what in sorted(found - expected)]

    allowed = [line if "// finds:" not in line else "" for line in lines]
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", encoding="utf-8") as clean:
        clean.write("\n".join(allowed))
        clean.flush()
        status, found = run(clean.name)
    if status != 0:
        failures.append(f"the gate answered {status} for the allowed lines, not 0: {sorted(found)}")

    for failure in failures:
        print(f"platform gate: {failure}", file=sys.stderr)
    if not failures:
        print(f"platform gate: {len(expected)} uses of the system found, the allowed lines pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
