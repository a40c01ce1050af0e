#!/usr/bin/python3
"""Checks bench/latency_proxy.py before the WAN benchmarks trust it: curl fetches a file of several MiB and
small files through it from the harness's pyftpdlib server in every data mode (EPSV, PASV, EPRT, PORT),
and each must arrive whole; every data connection must have gone through the relay (its own count);
a client that requires TLS must be refused rather than let past; and a fetch must take at least the
round trips it is made of (only a lower bound: a busy machine makes it slower, never faster).

Run with Debian's /usr/bin/python3 (pyftpdlib); prints what it checked and exits 1 on a failure.
"""

import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RTT_MS = 100
MODES = {"EPSV": [], "PASV": ["--disable-epsv"], "EPRT": ["--ftp-port", "-"],
         "PORT": ["--ftp-port", "-", "--disable-eprt"]}
# A fresh connection's fetch of one file: the handshake and greeting (2), USER, PASS, PWD, the data
# mode's command, TYPE, SIZE and RETR (1 each); curl does more, never fewer.
LEAST_ROUND_TRIPS = 9


def started(command, log):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log)
    line = process.stdout.readline().strip()
    if not line:
        process.kill()
        sys.exit(f"check: {command[1]} did not start")
    return process, int(line)


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="latency-proxy-check-") as scratch:
        scratch = Path(scratch)
        served = scratch / "root" / "sub"
        served.mkdir(parents=True)
        files = {"big.bin": 5 * 1024 * 1024 + 17, "small1.dat": 8192, "small2.dat": 1}
        for name, size in files.items():
            (served / name).write_bytes(Path("/dev/urandom").open("rb").read(size))
        server_log = open(scratch / "server.log", "wb")
        proxy_log = open(scratch / "proxy.log", "wb")
        server, server_port = started(
            ["/usr/bin/python3", str(ROOT / "tests" / "harness" / "ftp_server.py"), "--root",
             str(scratch / "root"), "--user", "u", "--password", "p"], server_log)
        proxy, port = started(
            ["/usr/bin/python3", str(ROOT / "bench" / "latency_proxy.py"), "--target-port", str(server_port),
             "--rtt-ms", str(RTT_MS), "--max-seconds", "300"], proxy_log)
        try:
            for mode, options in MODES.items():
                arguments = []
                for name in files:
                    arguments += ["-o", str(scratch / f"{mode}-{name}"), f"ftp://u:p@127.0.0.1:{port}/sub/{name}"]
                done = subprocess.run(["curl", "--silent", "--show-error", "--fail", *options, *arguments],
                                      capture_output=True, text=True)
                whole = done.returncode == 0 and all(
                    (scratch / f"{mode}-{name}").read_bytes() == (served / name).read_bytes() for name in files)
                print(f"{mode}: {'every file arrived whole' if whole else 'FAILED ' + done.stderr.strip()}")
                if not whole:
                    failures.append(mode)

            start = time.monotonic()
            subprocess.run(["curl", "--silent", "-o", "/dev/null", f"ftp://u:p@127.0.0.1:{port}/sub/small2.dat"],
                           check=False)
            seconds = time.monotonic() - start
            least = LEAST_ROUND_TRIPS * RTT_MS / 1000
            print(f"one small file over a fresh connection: {seconds:.3f} s, at least {least:.3f} s expected")
            if seconds < least:
                failures.append("round trips")

            done = subprocess.run(["curl", "--silent", "--show-error", "--ssl-reqd", "-o", "/dev/null",
                                   f"ftp://u:p@127.0.0.1:{port}/sub/small2.dat"], capture_output=True, text=True)
            refused = done.returncode == 64  # curl: the requested TLS level failed
            print(f"curl --ssl-reqd: {'refused' if refused else 'NOT refused, status ' + str(done.returncode)}")
            if not refused:
                failures.append("AUTH")
        finally:
            proxy.terminate()
            ended = proxy.wait(timeout=30)
            server.terminate()
            server.wait(timeout=30)
        print(f"the proxy ended with status {ended} on SIGTERM")
        if ended != 0:
            failures.append("SIGTERM")
        counts = (scratch / "proxy.log").read_text()
        print(counts.strip())
        found = re.search(r"(\d+) passive data, (\d+) active data", counts)
        # Three files per mode, two modes each way, and the timed fetch's one in passive mode.
        if not found or (int(found[1]), int(found[2])) != (2 * len(files) + 1, 2 * len(files)):
            failures.append("data connections past the relay")
    if failures:
        print("check: FAILED: " + ", ".join(failures))
        return 1
    print("check: the latency proxy works")
    return 0


if __name__ == "__main__":
    sys.exit(main())
