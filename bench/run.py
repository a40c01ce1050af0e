#!/usr/bin/python3
"""The benchmarks of autoupdate against the tools a person would use instead.

Each benchmark runs our program and its reference alternately in the same run, on the same loopback FTP
server (the harness's pyftpdlib server), several times, and prints the median ratio ours/reference with
the medians themselves. Ratios, because absolute times drift on shared machines.

  B1  one 1 GiB file end to end: autoupdate --update --no-launch against curl -P - (active mode) into a
      staging folder, sha256sum -c of the published line and cp into the installation; also against the
      bare curl transfer alone (B1') and against curl followed by sync of the fetched file (B1'', the
      durable bare transfer).
  B1-TLS  the same over FTP with TLS (ftp_tls=required) against curl --ssl-reqd, both in passive mode,
      on vsftpd with a throwaway certificate authority.
  B2  2,000 files of 8 KiB: the same, with one curl process that reuses its connection for every file.
  B3  2,000 signed manifests of 50 sections: autoupdate --check (which verifies the signed digest list
      and every manifest against it) against one curl process fetching every manifest twice; also the
      check's time per 1,000 sections at 1,000 and at 2,000 manifests. Every file a section names is in
      the product folder (a few bytes), so the signed list holds 100,000 files besides the manifests.
  B2-WAN, B3-WAN  B2 and B3 (without the 1,000-manifest side) with both sides going through
      bench/latency_proxy.py, which makes the server 50 ms of round trip away (--rtt-ms); --wan-files
      sets the number of files and manifests for a quick trial. Not in the default list: at 2,000 files
      and 50 ms one round of both takes about half an hour.
  B4  peak memory (ru_maxrss) of the B1 update against the same program's peak on a one-file update.
  B5  the install step alone on 10,000 files / 1 GiB in 100 folders against rsync -a of the same tree,
      both into an installation that holds the old versions.
  B6  twenty installation folders sharing one MariaDB database (mariadbd on loopback, a throwaway data
      folder) and one vsftpd server update to a release of ten 1 MiB files and one database script, all
      twenty at once against the same twenty one after another; the script must run once only. Also
      the CPU time each side used (the whole machine, the clients, the FTP server, the database) and
      the lowest ratio the machine's cores allow for that CPU time.
  B7  over a link of about 2 MB/s (the harness server's --throttle): an update of a 64 MiB program file
      of which 1 % of the bytes changed, through the publisher's patch against the same update from a
      product folder without patches; also the patch's size against the file's, the publisher's time per
      MiB, and the client's peak memory during the patched update against a one-file update of 4 KiB.
  B9  --verify of an installation of 10,000 files / 1 GiB in 100 folders (B5's new tree) against its
      kept signed release, against sha256sum -c of the same files' lines of the signed list; both read
      the same files from the page cache (warm after the first round).
  B10 a small update (4 files, 100 KiB in all) against pure-ftpd with pure-pw's own account (argon2id, seconds
      of the server's CPU per login): the default ftp_sessions against ftp_sessions=1 (sessions that are
      not needed must cost nothing) and against curl + sha256sum -c + cp.
  B11 a --check whose update server accepts the connection and never greets, with a good mirror: the
      seconds it takes against ftp_timeout + 2 s (--b11-timeout sets ftp_timeout, 30 by default).
  B3-PURE  B3 against pure-ftpd (the account of B2-PURE), both sides passive, at 2,000 manifests only:
      a server that serves each session in a process of its own, where pyftpdlib serves all on one thread.
  B2-PURE, B2-PASSIVE  B2 against pure-ftpd (an account hashed with SHA-512 crypt) and against pyftpdlib
      in passive mode, both sides passive.
  B8  publishing a release of 2,000 files of which 20 changed to an update server that holds the
      release before it (the 2,000 files came in two releases, as one manifest names at most 1,943) (pure-ftpd, the vendor's account, in clear, passive mode): autoupdate-publish
      upload, which sends what differs under temporary names and renames in an order that keeps the
      server a whole release, against lftp mirror -R of the same folder, which compares sizes and
      times and has none of the ordering. pure-pw hashes the account's password with argon2id, which
      costs the server seconds of CPU at each login; the same rounds with a SHA-512 crypt account show
      what each tool takes besides the login (reported, not a target).
  B12 one 1 GiB file from a web server over https (nginx on loopback, TLS with the throwaway authority,
      HTTP/2 on, serving B1's published product): autoupdate --update --no-launch from an
      update=https://127.0.0.1:<port>/b1/product/ site against curl (the same authority) + sha256sum -c +
      cp as B1's, and against the bare curl transfer (B12').
  B13 2,000 files of 8 KiB from the same nginx over HTTP/2: the same against one curl --parallel process
      multiplexing every file over one connection + sha256sum -c + cp.

Before every timed run both sides get freshly prepared, identical folders, and then sync, so that no
side pays for writing back what was prepared or what the other side wrote.

Run by scripts/bench after the release build; run with --help for the options.
"""

import argparse
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FTP_USER = "bench"
FTP_PASSWORD = "bench-password"
GIB = 1024 * 1024 * 1024
MIB = 1024 * 1024

TARGETS = {"B1": 0.9, "B1''": 0.7, "B1-TLS": 1.15, "B2": 0.8, "B2-PURE": 0.5, "B2-PASSIVE": 0.5, "B2-WAN": 0.4,
           "B3": 0.4, "B3-PURE": 0.4, "B3-WAN": 0.4, "B5": 1.2, "B6": 0.5, "B7": 0.1, "B8": 1.0, "B9": 1.0, "B10": 1.05,
           "B10-CURL": 1.0, "B12": 0.5, "B12'": 1.15, "B13": 1.0}
B4_LIMIT_MIB = 32
B7_SIZE = 64 * MIB
B7_RATE = 2_000_000
B7_MEMORY_LIMIT_MIB = 64


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build" / "release"), help="release build folder")
    parser.add_argument("--work", default=str(ROOT / "build" / "bench"), help="scratch folder (several GiB)")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("AU_BENCH_RUNS", "5")),
                        help="timed runs of each side (default 5, or $AU_BENCH_RUNS)")
    parser.add_argument("--only", default="B1,B1-TLS,B2,B2-PURE,B2-PASSIVE,B3,B4,B5,B6,B7,B8,B9,B10,B11,B12,B13",
                        help="comma-separated list of benchmarks; B2-WAN and B3-WAN only when named here")
    parser.add_argument("--b8-files", type=int, default=2000, help="files of the B8 release (default 2,000; "
                        "one in a hundred changes)")
    parser.add_argument("--big-size", type=int, default=GIB, help="bytes of the B1 file (default 1 GiB)")
    parser.add_argument("--rtt-ms", type=float, default=50.0,
                        help="round trip the latency proxy adds for B2-WAN and B3-WAN, in ms (default 50)")
    parser.add_argument("--wan-files", type=int, default=2000,
                        help="files of B2-WAN and manifests of B3-WAN (default 2000; fewer for a quick trial)")
    parser.add_argument("--wan-passive", action="store_true",
                        help="B2-WAN and B3-WAN in passive mode (both sides) instead of B2's and B3's active mode")
    parser.add_argument("--sessions", type=int, default=None,
                        help="ftp_sessions of our side (default: the updater's own default, 4)")
    parser.add_argument("--b11-timeout", type=int, default=30, help="ftp_timeout of B11's site (default 30)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder's generated data")
    return parser.parse_args()


OPTIONS = parse_arguments()
BUILD = Path(OPTIONS.build)
WORK = Path(OPTIONS.work).resolve()
UPDATER = BUILD / "src" / "app" / "autoupdate"
TOOL = BUILD / "tools" / "autoupdate-tool" / "autoupdate-tool"
PUBLISH = BUILD / "tools" / "autoupdate-publish" / "autoupdate-publish"
INSTALL_BENCH = BUILD / "bench" / "autoupdate-install-bench"
SERVER_ROOT = WORK / "server"
DATA = WORK / "data"


def say(text):
    print(text, flush=True)


def sync():
    os.sync()


def remove(path):
    path = Path(path)
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    elif path.exists() or path.is_symlink():
        path.unlink()


def fresh_folder(path):
    remove(path)
    Path(path).mkdir(parents=True)
    return Path(path)


def write_random_file(path, size, seed):
    """Incompressible content that differs with the seed, written in blocks."""
    generator = random.Random(seed)
    with open(path, "wb") as file:
        left = size
        while left > 0:
            block = min(left, 8 * MIB)
            file.write(generator.randbytes(block))
            left -= block


class Timed:
    """One finished process: wall time, peak resident memory, its CPU time and what it printed; for a
    run of several processes, also the CPU time spent meanwhile, by whom."""

    def __init__(self, seconds, maxrss_kib, status, output, cpu_seconds=0.0, busy=None):
        self.seconds = seconds
        self.maxrss_kib = maxrss_kib
        self.status = status
        self.output = output
        self.cpu_seconds = cpu_seconds  # the process's own, user and system
        self.busy = busy  # for a run of several: CPU seconds by whom, "machine" for all of it


def busy_cpu_seconds():
    """CPU time the machine has spent busy since it started, summed over its cores: every process
    (clients and servers alike) and the kernel's own work, such as the loopback network's. Waiting for
    the disk counts as idle."""
    with open("/proc/stat") as stats:
        fields = stats.readline().split()
    user, nice, system, _idle, _iowait, irq, softirq = (int(x) for x in fields[1:8])
    return (user + nice + system + irq + softirq) / os.sysconf("SC_CLK_TCK")


def process_cpu_seconds(pid, with_children):
    """CPU time of a running process, user and system; with_children adds that of the children it has
    reaped, such as a forking FTP server's ended sessions."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime + ((cutime + cstime) if with_children else 0)) / os.sysconf("SC_CLK_TCK")


def run_timed(command, cwd=None, shell=False, peak=False):
    """Runs command and waits for it. With peak, its peak memory is known too: GNU time starts it and
    reports its ru_maxrss. A process started from this one directly would count this interpreter's
    memory too (a child's ru_maxrss starts from the memory it was forked or vforked from, which for
    vfork is this process's whole history), hiding the smaller peaks."""
    log = WORK / "last-output.txt"
    peak_file = WORK / "last-peak.txt"
    if peak:
        command = ["/usr/bin/time", "--format=%M", f"--output={peak_file}", *command]
    with open(log, "wb") as out:
        start = time.perf_counter()
        process = subprocess.Popen(command, cwd=cwd, shell=shell, stdout=out, stderr=subprocess.STDOUT,
                                   executable="/bin/bash" if shell else None)
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
    maxrss = int(peak_file.read_text().split()[-1]) if peak else usage.ru_maxrss
    return Timed(seconds, maxrss, process.returncode, log.read_text(errors="replace"),
                 usage.ru_utime + usage.ru_stime)


def require(timed, what, statuses=(0,)):
    if timed.status not in statuses:
        sys.exit(f"bench: {what} failed with status {timed.status}:\n{timed.output[-3000:]}")


class ServerProcess:
    """A server this script started (self.process, its output in self.log): asked to stop with SIGTERM,
    killed when it has not stopped within stop_seconds."""

    stop_seconds = 10

    def __exit__(self, *exc):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=self.stop_seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


class FtpServerProcess(ServerProcess):
    """An FTP server on 127.0.0.1:self.port with the account user/password."""

    def url(self, path):
        return f"ftp://{self.user}:{self.password}@127.0.0.1:{self.port}/{path}"


class FtpServer(FtpServerProcess):
    """The harness's pyftpdlib server over SERVER_ROOT, in clear, active mode."""

    user = FTP_USER
    password = FTP_PASSWORD

    def __init__(self, throttle=None):
        self.throttle = throttle

    def client_settings(self):
        return {"ftp_passive": 0}

    def curl_options(self):
        return ["--ftp-port", "-", "--disable-epsv"]

    def passive(self):
        """The same server with both sides in passive mode."""
        server = self

        class Passive(FtpServerProcess):
            user = server.user
            password = server.password
            port = server.port

            def client_settings(self):
                return {"ftp_passive": 1}

            def curl_options(self):
                return []
        return Passive()

    def __enter__(self):
        SERVER_ROOT.mkdir(parents=True, exist_ok=True)
        self.log = open(WORK / ("ftp-server-throttled.log" if self.throttle else "ftp-server.log"), "wb")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "tests" / "harness" / "ftp_server.py"), "--root", str(SERVER_ROOT),
             "--user", FTP_USER, "--password", FTP_PASSWORD]
            + (["--throttle", str(self.throttle)] if self.throttle else []),
            stdout=subprocess.PIPE, stderr=self.log)
        line = self.process.stdout.readline().strip()
        if not line:
            self.process.kill()
            sys.exit("bench: the FTP server did not start; see " + str(WORK / "ftp-server.log"))
        self.port = int(line)
        return self


class LatencyProxy(FtpServerProcess):
    """bench/latency_proxy.py in front of an FTP server: the same account and files, every segment half
    of rtt_ms late each way, the data connections through it too. Both sides keep the server's mode
    unless passive is set."""

    max_seconds = 6 * 3600  # the proxy's own bound, in case this script hangs or is killed

    def __init__(self, server, rtt_ms, passive):
        self.server = server
        self.user = server.user
        self.password = server.password
        self.rtt_ms = rtt_ms
        self.passive = passive

    def client_settings(self):
        return {"ftp_passive": 1} if self.passive else self.server.client_settings()

    def curl_options(self):
        return [] if self.passive else self.server.curl_options()

    def __enter__(self):
        self.log = open(WORK / "latency-proxy.log", "ab")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "bench" / "latency_proxy.py"), "--target-port", str(self.server.port),
             "--rtt-ms", str(self.rtt_ms), "--max-seconds", str(self.max_seconds)],
            stdout=subprocess.PIPE, stderr=self.log)
        line = self.process.stdout.readline().strip()
        if not line:
            self.process.kill()
            sys.exit("bench: the latency proxy did not start; see " + str(WORK / "latency-proxy.log"))
        self.port = int(line)
        return self



def run_quietly(command, what):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.exit(f"bench: {what} failed:\n{done.stdout.decode(errors='replace')[-3000:]}")
    return done.stdout


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Certificates:
    """A throwaway authority and the certificate it signs for 127.0.0.1."""

    def __init__(self):
        folder = WORK / "tls"
        self.authority = folder / "ca.pem"
        self.certificate = folder / "server.pem"
        self.key = folder / "server.key"
        if self.certificate.exists():
            return
        fresh_folder(folder)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run_quietly(["openssl", "req", "-x509", *ec, "-keyout", folder / "ca.key", "-out", self.authority,
                     "-days", "30", "-subj", "/CN=autoupdate bench CA"], "openssl (the authority)")
        run_quietly(["openssl", "req", *ec, "-keyout", self.key, "-out", folder / "server.csr",
                     "-subj", "/CN=127.0.0.1"], "openssl (the request)")
        (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                           "extendedKeyUsage=serverAuth\n")
        run_quietly(["openssl", "x509", "-req", "-in", folder / "server.csr", "-CA", self.authority,
                     "-CAkey", folder / "ca.key", "-CAcreateserial", "-out", self.certificate, "-days", "30",
                     "-extfile", folder / "server.ext"], "openssl (the certificate)")
        # vsftpd reads the key as root before it drops to the ftp account; the rest is public.
        os.chmod(self.key, 0o600)


class VsftpdServer(FtpServerProcess):
    """vsftpd over SERVER_ROOT on 127.0.0.1, serving its anonymous account, passive mode. With tls, explicit
    TLS is required on the control and every data connection, with session reuse as vsftpd demands it;
    without, it is a multi-process server in clear."""

    user = "anonymous"
    password = "bench"

    def __init__(self, tls):
        self.tls = tls
        self.certificates = Certificates() if tls else None

    def client_settings(self):
        settings = {"ftp_passive": 1}
        if self.tls:
            settings.update(ftp_tls="required", ftp_tls_ca=self.certificates.authority)
        return settings

    def curl_options(self):
        return ["--ssl-reqd", "--cacert", str(self.certificates.authority)] if self.tls else []

    def __enter__(self):
        SERVER_ROOT.mkdir(parents=True, exist_ok=True)
        # vsftpd serves its anonymous account only from a root that account cannot write.
        os.chmod(SERVER_ROOT, 0o755)
        name = "vsftpd-tls" if self.tls else "vsftpd"
        empty = fresh_folder(WORK / f"{name}-empty")
        self.port = free_port()
        lines = ["listen=YES", "listen_address=127.0.0.1", f"listen_port={self.port}", "background=NO",
                 "run_as_launching_user=NO", "seccomp_sandbox=NO", "anonymous_enable=YES", "local_enable=NO",
                 "write_enable=NO", "no_anon_password=NO", f"anon_root={SERVER_ROOT}",
                 f"secure_chroot_dir={empty}", "connect_from_port_20=NO", "xferlog_enable=NO",
                 "max_per_ip=0", "max_clients=0", "idle_session_timeout=600", "data_connection_timeout=600",
                 "pasv_enable=YES"]
        if self.tls:
            lines += ["ssl_enable=YES", "allow_anon_ssl=YES", "force_anon_logins_ssl=YES",
                      "force_anon_data_ssl=YES", "require_ssl_reuse=YES", "ssl_ciphers=HIGH",
                      f"rsa_cert_file={self.certificates.certificate}",
                      f"rsa_private_key_file={self.certificates.key}"]
        config = WORK / f"{name}.conf"
        config.write_text("\n".join(lines) + "\n")
        self.log = open(WORK / f"{name}.log", "wb")
        self.process = subprocess.Popen(["/usr/sbin/vsftpd", str(config)], stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while True:
            if self.process.poll() is not None:
                sys.exit(f"bench: vsftpd ended with status {self.process.returncode}; see {WORK / (name + '.log')}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as probe:
                    if probe.recv(64).startswith(b"220"):
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.process.kill()
                sys.exit(f"bench: vsftpd did not greet on port {self.port}")
            time.sleep(0.05)
        return self



class Keys:
    def __init__(self):
        folder = WORK / "keys"
        self.public = folder / "release.pub"
        self.secret = folder / "release.key"
        if not self.secret.exists():
            folder.mkdir(parents=True, exist_ok=True)
            subprocess.run([PUBLISH, "keygen", "--force", "-p", self.public, "-s", self.secret], check=True,
                           stdout=subprocess.DEVNULL)
        self.line = self.public.read_text().splitlines()[1].strip()


def product_option(product):
    """--product naming the folder as sites name it on the server (its path below the server's root), so that
    the release statement is for the productdir the sites use."""
    try:
        return ["--product", "/" + Path(product).resolve().relative_to(SERVER_ROOT.resolve()).as_posix() + "/"]
    except ValueError:
        return ["--product", Path(product).name]


def publish(source, product, version, keys):
    subprocess.run([PUBLISH, "release", "--from", source, "--to", product, "--version", str(version),
                    "--key", keys.secret] + product_option(product), check=True, stdout=subprocess.DEVNULL)


def scrambled(text):
    return subprocess.run([TOOL, "scramble", text], check=True, capture_output=True, text=True).stdout.strip()


class Site:
    """An installation folder: a copy of the updater, its deployment settings and Davazire.inf."""

    def __init__(self, folder, server, keys, product_dir, database=None, settings=None):
        self.folder = Path(folder)
        self.product_dir = product_dir
        self.folder.mkdir(parents=True, exist_ok=True)
        shutil.copy2(UPDATER, self.folder / "autoupdate")
        (self.folder / "autoupdate.ini").write_text(
            "[deployment]\n"
            f"ftp_user={server.user}\n"
            f"ftp_password={scrambled(server.password)}\n"
            f"ftp_port={server.port}\n"
            + "".join(f"{key}={value}\n" for key, value in server.client_settings().items())
            + (f"ftp_sessions={OPTIONS.sessions}\n" if OPTIONS.sessions else "")
            + "".join(f"{key}={value}\n" for key, value in (settings or {}).items())
            + f"public_key={keys.line}\n")
        # A database nobody listens for (port 1) unless the site is given one: (port, name, user, password).
        if database is None:
            self.database_lines = f"server={scrambled('127.0.0.1')}\r\nport=1\r\n"
        else:
            port, name, user, password = database
            self.database_lines = (f"server={scrambled('127.0.0.1')}\r\nport={port}\r\n"
                                   f"database={scrambled(name)}\r\nuser={scrambled(user)}\r\n"
                                   f"pw={scrambled(password)}\r\n")
        self.reset()

    def reset(self, client_version=1):
        """Davazire.inf as installed: the older version and the site's database."""
        text = ("[qmdatacont]\r\n"
                "update=127.0.0.1\r\n"
                f"productdir={self.product_dir}\r\n"
                f"client_version={client_version}\r\n"
                "database_version=1\r\n"
                + self.database_lines +
                "[System_usestring]\r\n"
                "Sys_name=product\r\n")
        (self.folder / "Davazire.inf").write_bytes(text.encode("ascii"))
        remove(self.folder / "Update")
        remove(self.folder / "Version.ini")

    def update(self, peak=True):
        return run_timed([str(self.folder / "autoupdate"), "--update", "--no-launch"], cwd=self.folder, peak=peak)

    def check(self):
        return run_timed([str(self.folder / "autoupdate"), "--check"], cwd=self.folder)


def sockets_in_time_wait():
    with open("/proc/net/sockstat") as stats:
        for line in stats:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("tw") + 1])
    return 0


def time_wait_budget():
    """How many sockets may wait in TIME_WAIT before opening a connection gets slow. The kernel gives
    connect() the odd ports of the local range and bind() the even ones; once one half is taken by
    sockets in TIME_WAIT, finding a port turns into a long search, and every FTP data connection of a
    run pays for it. Kept well below that half."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        low, high = (int(x) for x in ports.read().split())
    return (high - low + 1) // 2 * 7 // 10


def settle_connections(expected):
    """Waits (at most a little over the 60 s a socket stays in TIME_WAIT) until a run that opens about
    expected connections stays within the budget, so that no side pays for the connections of the side
    before it."""
    budget = time_wait_budget()
    deadline = time.monotonic() + 75
    while sockets_in_time_wait() + expected > budget and time.monotonic() < deadline:
        time.sleep(1)


def median(values):
    return statistics.median(values)


def alternate(runs, sides, connections=0):
    """Runs each side once per round, the first side changing from round to round. A side is a pair of
    prepare() and timed() callables; prepare is not timed. connections is the most TCP connections one
    timed run opens. Returns the list of Timed per side."""
    results = {name: [] for name in sides}
    names = list(sides)
    for round_number in range(runs):
        order = names[round_number % len(names):] + names[:round_number % len(names)]
        for name in order:
            prepare, timed = sides[name]
            prepare()
            sync()
            settle_connections(connections)
            results[name].append(timed())
    return results


def report(title, results, ours, reference, target=None, extra=()):
    our_median = median(r.seconds for r in results[ours])
    ref_median = median(r.seconds for r in results[reference])
    ratios = [a.seconds / b.seconds for a, b in zip(results[ours], results[reference])]
    ratio = median(ratios)
    verdict = ""
    if target is not None:
        verdict = f"  target <= {target}: {'met' if ratio <= target else 'MISSED'}"
    say(f"{title}: ratio {ratio:.3f}{verdict}")
    say(f"    {ours}: median {our_median:.3f} s   {reference}: median {ref_median:.3f} s   "
        f"(ratios per round: {' '.join(f'{r:.3f}' for r in ratios)})")
    for line in extra:
        say("    " + line)
    return ratio


def line_description(server):
    """How the server is reached, for the benchmark's heading."""
    if isinstance(server, LatencyProxy):
        mode = "passive" if server.client_settings().get("ftp_passive") else "active"
        return f" through the latency proxy at {server.rtt_ms:g} ms round trip ({mode} mode)"
    return ""


def connections_per_link(server):
    """Sockets one FTP connection of a side leaves behind: two through the latency proxy, which opens its
    own onward connection for every one it accepts."""
    return 2 if isinstance(server, LatencyProxy) else 1


def curl_command(server, pairs, config_file):
    """One curl process over every (remote path, local file) pair, one connection, in the server's mode
    (active in clear, passive under TLS, as our side)."""
    with open(config_file, "w") as config:
        for remote, local in pairs:
            config.write(f'url = "{server.url(remote)}"\noutput = "{local}"\n')
    return ["curl", "--silent", "--show-error", "--fail", *server.curl_options(), "--config", str(config_file)]


# ---------------------------------------------------------------------------------------------------
# B1 and B4: one large file


def big_product(keys):
    product = SERVER_ROOT / "b1" / "product"
    marker = WORK / "b1-published"
    if not marker.exists() or marker.read_text() != str(OPTIONS.big_size):
        remove(product)
        release = fresh_folder(DATA / "b1-release")
        (release / "product").write_text("#!/bin/sh\n")
        publish(release, product, 2, keys)
        write_random_file(release / "big.bin", OPTIONS.big_size, 1)
        publish(release, product, 3, keys)
        remove(release)
        marker.write_text(str(OPTIONS.big_size))
    return product


def tiny_product(keys):
    product = SERVER_ROOT / "b4" / "product"
    if not (product / "version.ini").exists():
        release = fresh_folder(DATA / "b4-release")
        (release / "product").write_text("#!/bin/sh\n")
        publish(release, product, 2, keys)
        write_random_file(release / "big.bin", 4096, 1)
        publish(release, product, 3, keys)
        remove(release)
    return product


def run_b1(server, keys, results, name="B1"):
    """B1 over the given server; name is B1 for the harness's server in clear, B1-TLS for vsftpd with TLS."""
    product = big_product(keys)
    # The server's copy stays in the page cache for every side alike.
    subprocess.run(["cat", product / "bin" / "big.bin"], stdout=subprocess.DEVNULL, check=True)
    work = WORK / name.lower()
    ours = Site(work / "ours", server, keys, "/b1/product/")
    manual_install = fresh_folder(work / "manual")
    staging = work / "staging"
    old = b"old version\n"

    def prepare_ours():
        ours.reset(client_version=2)
        (ours.folder / "big.bin").write_bytes(old)

    def prepare_manual():
        fresh_folder(staging / "bin")
        (manual_install / "big.bin").write_bytes(old)

    config = work / "curl.conf"
    pipeline = " && ".join([
        " ".join(curl_command(server, [("b1/product/SHA256SUMS", staging / "SHA256SUMS"),
                                       ("b1/product/bin/big.bin", staging / "bin" / "big.bin")], config)),
        f"cd {staging}",
        "grep -F '  bin/big.bin' SHA256SUMS | sha256sum --check --status --strict",
        f"cp bin/big.bin {manual_install}/big.bin",
    ])
    bare_config = work / "curl-bare.conf"
    bare = curl_command(server, [("b1/product/bin/big.bin", staging / "bin" / "big.bin")], bare_config)
    # The bare transfer made durable: what our update guarantees for the file when it reports it installed.
    durable = " ".join(bare) + f" && sync {staging / 'bin' / 'big.bin'}"

    def timed_ours():
        timed = ours.update()
        require(timed, f"autoupdate --update ({name})")
        if (ours.folder / "big.bin").stat().st_size != OPTIONS.big_size:
            sys.exit("bench: autoupdate did not install big.bin:\n" + timed.output[-3000:])
        return timed

    def timed_manual():
        timed = run_timed(pipeline, shell=True)
        require(timed, f"curl + sha256sum + cp ({name})")
        return timed

    def timed_bare():
        timed = run_timed(bare)
        require(timed, f"curl ({name})")
        return timed

    def timed_durable():
        timed = run_timed(durable, shell=True)
        require(timed, f"curl + sync ({name})")
        return timed

    say(f"{name}: one file of {OPTIONS.big_size / MIB:.0f} MiB, {OPTIONS.runs} runs of each side")
    sides = {
        "autoupdate": (prepare_ours, timed_ours),
        "curl+sha256sum+cp": (prepare_manual, timed_manual),
        "curl": (lambda: fresh_folder(staging / "bin"), timed_bare),
    }
    if name == "B1":
        sides["curl+sync"] = (lambda: fresh_folder(staging / "bin"), timed_durable)
    measured = alternate(OPTIONS.runs, sides, connections=10)
    bare_ratio = median(a.seconds / b.seconds for a, b in zip(measured["autoupdate"], measured["curl"]))
    extra = [f"against the bare curl transfer: ratio {bare_ratio:.3f}, curl median "
             f"{median(r.seconds for r in measured['curl']):.3f} s"]
    if "curl+sync" in measured:
        ratios = [a.seconds / b.seconds for a, b in zip(measured["autoupdate"], measured["curl+sync"])]
        results[name + "''"] = median(ratios)
        target = TARGETS[name + "''"]
        extra.append(f"{name}'' against curl + sync of the file: ratio {median(ratios):.3f}  target <= {target}: "
                     f"{'met' if median(ratios) <= target else 'MISSED'}, curl + sync median "
                     f"{median(r.seconds for r in measured['curl+sync']):.3f} s (ratios per round: "
                     f"{' '.join(f'{r:.3f}' for r in ratios)})")
    results[name] = report(f"{name} end to end, ours / (curl + sha256sum + cp)", measured, "autoupdate",
                           "curl+sha256sum+cp", TARGETS[name], extra)
    results[name + "-peaks"] = [r.maxrss_kib for r in measured["autoupdate"]]
    results[name + "-bare"] = bare_ratio


def run_b4(server, keys, results):
    say(f"B4: peak memory of the update, {OPTIONS.runs} runs of each")
    tiny = Site(WORK / "b4" / "tiny", server, keys, "/b4/product/")
    tiny_product(keys)
    sides = {"tiny": (lambda: tiny.reset(client_version=2), lambda: require_ok(tiny.update(), "tiny update"))}
    if "B1-peaks" not in results:
        big_product(keys)
        large = Site(WORK / "b4" / "large", server, keys, "/b1/product/")
        sides["large"] = (lambda: large.reset(client_version=2), lambda: require_ok(large.update(), "large update"))
    measured = alternate(OPTIONS.runs, sides, connections=10)
    large_peaks = results.get("B1-peaks") or [r.maxrss_kib for r in measured["large"]]
    tiny_peak = median(r.maxrss_kib for r in measured["tiny"]) / 1024
    large_peak = median(large_peaks) / 1024
    above = large_peak - tiny_peak
    verdict = "met" if above <= B4_LIMIT_MIB else "MISSED"
    say(f"B4 peak memory during B1: {large_peak:.1f} MiB, on a one-file update of 4 KiB: {tiny_peak:.1f} MiB; "
        f"{above:.1f} MiB above  target <= {B4_LIMIT_MIB} MiB: {verdict}")
    results["B4"] = above


def require_ok(timed, what):
    require(timed, what)
    return timed


# ---------------------------------------------------------------------------------------------------
# B2: many small files

B2_FILES = 2000
B2_SIZE = 8 * 1024


def small_name(number):
    return f"f{number:05d}.dat"


def run_b2(server, keys, results, name="B2", files=B2_FILES):
    """B2 over the given server; name is B2 on loopback, B2-WAN through the latency proxy."""
    suffix = "" if files == B2_FILES else f"-{files}"
    product_dir = f"b2/product{suffix}"
    product = SERVER_ROOT / product_dir
    old_files = DATA / f"b2-old{suffix}"
    if not (product / "version.ini").exists():
        remove(product)
        # Two releases of 1,000 files each: a manifest lists at most as many sections as the names of
        # a 16 KiB buffer hold, about 1,900 of these, so one release of 2,000 would lose the last ones.
        release = fresh_folder(DATA / "b2-release")
        (release / "product").write_text("#!/bin/sh\n")
        publish(release, product, 2, keys)
        fresh_folder(release / "data")
        fresh_folder(old_files)
        for number in range(files):
            write_random_file(release / "data" / small_name(number), B2_SIZE, 1000 + number)
            write_random_file(old_files / small_name(number), B2_SIZE, 5000 + number)
            if number + 1 == files // 2:
                publish(release, product, 3, keys)
        publish(release, product, 4, keys)
        remove(release)
    subprocess.run(["cat", *sorted((product / "data").iterdir())], stdout=subprocess.DEVNULL, check=True)

    work = WORK / name.lower()
    ours = Site(work / "ours", server, keys, f"/{product_dir}/")
    manual_install = work / "manual"
    staging = work / "staging"

    def old_installation(folder):
        remove(folder / "data")
        shutil.copytree(old_files, folder / "data")

    def prepare_ours():
        ours.reset(client_version=2)
        old_installation(ours.folder)

    def prepare_manual():
        fresh_folder(staging / "data")
        fresh_folder(manual_install)
        old_installation(manual_install)

    pairs = [(f"{product_dir}/SHA256SUMS", staging / "SHA256SUMS")]
    pairs += [(f"{product_dir}/data/{small_name(n)}", staging / "data" / small_name(n)) for n in range(files)]
    pipeline = " && ".join([
        " ".join(curl_command(server, pairs, work / "curl.conf")),
        f"cd {staging}",
        "grep -F '  data/' SHA256SUMS | sha256sum --check --status --strict",
        f"cp data/* {manual_install}/data/",
    ])

    def timed_ours():
        timed = ours.update()
        require(timed, f"autoupdate --update ({name})")
        rows = sum(1 for line in timed.output.splitlines() if line.startswith("row: data/"))
        last = small_name(files - 1)
        if rows != files or (ours.folder / "data" / last).read_bytes() != (product / "data" / last).read_bytes():
            sys.exit(f"bench: autoupdate installed {rows} files of {name}, not {files}:\n" + timed.output[-3000:])
        return timed

    def timed_manual():
        timed = run_timed(pipeline, shell=True)
        require(timed, f"curl + sha256sum + cp ({name})")
        return timed

    say(f"{name}: {files} files of {B2_SIZE // 1024} KiB{line_description(server)}, {OPTIONS.runs} runs of each side")
    measured = alternate(OPTIONS.runs, {
        "autoupdate": (prepare_ours, timed_ours),
        "curl+sha256sum+cp": (prepare_manual, timed_manual),
    }, connections=connections_per_link(server) * (files + 10))
    results[name] = report(f"{name} end to end, ours / (curl + sha256sum + cp)", measured, "autoupdate",
                           "curl+sha256sum+cp", TARGETS[name])


# ---------------------------------------------------------------------------------------------------
# B3: a large repository of manifests

B3_SECTIONS = 50


def manifest_product(manifests, keys):
    """A product folder whose log/ holds versions 2 .. manifests+1, written directly and then signed by
    the publisher as a whole (SHA256SUMS lists every manifest), so that the check verifies each one."""
    product = SERVER_ROOT / "b3" / f"product-{manifests}"
    if (product / "SHA256SUMS.minisig").exists():
        return product
    remove(product)
    (product / "log").mkdir(parents=True)
    (product / "bin").mkdir()
    (product / "data").mkdir()
    (product / "bin" / "updatelog.txt").write_bytes(b"Release notes.\r\n")
    for index in range(manifests):
        version = index + 2
        lines = []
        for section in range(1, B3_SECTIONS + 1):
            # Every file a manifest names is in the folder and signed, as the publisher requires; a few
            # bytes each, since the check never fetches them.
            name = f"data/v{version:05d}-{section:02d}.dat"
            content = f"{version}.{section}\n".encode("ascii")
            (product / name).write_bytes(content)
            lines.append(f"[file{section}]\r\nName={name}\r\ntype=data\r\n"
                         f"Size={len(content)}\r\nDate=2024-05-{1 + section % 28:02d} 10:{section:02d}:00\r\n")
        (product / "log" / f"{version}.ini").write_bytes("".join(lines).encode("ascii"))
    (product / "version.ini").write_bytes(
        f"[qmdatacont]\r\nclient_version={manifests + 1}\r\ndatabase_version=1\r\n".encode("ascii"))
    run_quietly([PUBLISH, "sign", "--key", keys.secret] + product_option(product) + [product],
                f"autoupdate-publish sign (B3, {manifests})")
    return product


def run_b3(server, keys, results, name="B3", sizes=(1000, 2000)):
    """B3 over the given server; name is B3 on loopback (with the check of the smaller size as a third
    side), B3-WAN through the latency proxy with one size."""
    products = {n: manifest_product(n, keys) for n in sizes}
    for product in products.values():
        subprocess.run(["cat", *sorted((product / "log").iterdir())], stdout=subprocess.DEVNULL, check=True)
    work = WORK / name.lower()
    sites = {n: Site(work / f"ours-{n}", server, keys, f"/b3/product-{n}/") for n in sizes}
    staging = work / "curl"
    largest = sizes[-1]
    pairs = []
    for manifest in sorted(p.name for p in (products[largest] / "log").iterdir()):
        pairs.append((f"b3/product-{largest}/log/{manifest}", staging / "nowlog" / manifest))
        pairs.append((f"b3/product-{largest}/log/{manifest}", staging / "log" / manifest))
    fetch_twice = curl_command(server, pairs, work / "curl.conf")

    def prepare_curl():
        fresh_folder(staging / "nowlog")
        fresh_folder(staging / "log")

    def timed_check(size):
        def timed():
            result = sites[size].check()
            require(result, f"autoupdate --check ({size} manifests)", statuses=(100,))
            rows = result.output.count("\nfile: ")
            if rows != size * B3_SECTIONS:
                sys.exit(f"bench: the check listed {rows} files, not {size * B3_SECTIONS}:\n{result.output[-2000:]}")
            return result
        return timed

    def timed_curl():
        timed = run_timed(fetch_twice)
        require(timed, f"curl ({name})")
        return timed

    say(f"{name}: {largest} manifests of {B3_SECTIONS} sections{line_description(server)}, {OPTIONS.runs} runs "
        f"of each side")
    sides = {
        "autoupdate --check": (lambda: sites[largest].reset(), timed_check(largest)),
        "curl": (prepare_curl, timed_curl),
    }
    if len(sizes) > 1:
        sides[f"check of {sizes[0]}"] = (lambda: sites[sizes[0]].reset(), timed_check(sizes[0]))
    measured = alternate(OPTIONS.runs, sides, connections=connections_per_link(server) * (2 * largest + 10))
    per_thousand = []
    if len(sizes) > 1:
        for size, side in ((sizes[0], f"check of {sizes[0]}"), (largest, "autoupdate --check")):
            seconds = median(r.seconds for r in measured[side])
            per_thousand.append(f"{size} manifests ({size * B3_SECTIONS} sections): {seconds:.3f} s, "
                                f"{seconds / (size * B3_SECTIONS / 1000) * 1000:.2f} ms per 1,000 sections")
    results[name] = report(f"{name} check, ours / (curl fetching every manifest twice)", measured,
                           "autoupdate --check", "curl", TARGETS[name], per_thousand)


# ---------------------------------------------------------------------------------------------------
# B5: the install step alone

B5_FOLDERS = 100
B5_FILES = 10000
B5_LARGE = 10
B5_TOTAL = GIB


def b5_trees():
    """The old installation and the new staging tree: 100 folders, 10,000 files, 1 GiB of new content,
    mostly small files of 1 to 20 KiB and ten large ones that make up the rest."""
    new, old = DATA / "b5-new", DATA / "b5-old"
    marker = DATA / "b5-ready"
    if marker.exists():
        return new, old
    fresh_folder(new)
    fresh_folder(old)
    generator = random.Random(7)
    small = B5_FILES - B5_LARGE
    sizes = [generator.randint(1024, 20 * 1024) for _ in range(small)]
    large = (B5_TOTAL - sum(sizes)) // B5_LARGE
    for number in range(B5_FILES):
        folder = f"folder{number % B5_FOLDERS:03d}"
        name = f"file{number:05d}.dat"
        size = sizes[number] if number < small else large
        for root, seed, delta in ((new, number, 0), (old, 100000 + number, 100)):
            (root / folder).mkdir(exist_ok=True)
            write_random_file(root / folder / name, max(1, size - delta), seed)
    # The old versions are older, as an installation's are; rsync's quick check then never skips a file.
    past = time.time() - 30 * 86400
    for path in old.rglob("*"):
        os.utime(path, (past, past))
    marker.touch()
    return new, old


def run_b5(results):
    new, old = b5_trees()
    ours = WORK / "b5" / "ours"
    rsync_install = WORK / "b5" / "rsync"
    rsync_source = WORK / "b5" / "rsync-source"

    def prepare_ours():
        remove(ours)
        shutil.copytree(old, ours, copy_function=shutil.copy2)
        shutil.copytree(new, ours / "Update", copy_function=shutil.copy2)
        (ours / "Davazire.inf").write_bytes(b"[qmdatacont]\r\nclient_version=1\r\ndatabase_version=1\r\n")

    def prepare_rsync():
        remove(rsync_install)
        remove(rsync_source)
        shutil.copytree(old, rsync_install, copy_function=shutil.copy2)
        shutil.copytree(new, rsync_source, copy_function=shutil.copy2)

    def timed_ours():
        timed = run_timed([str(INSTALL_BENCH), str(ours)])
        require(timed, "the install step (B5)")
        if f"installed {B5_FILES} files, 0 problems" not in timed.output:
            sys.exit("bench: the install step did not install every file:\n" + timed.output[-3000:])
        return timed

    def timed_rsync():
        timed = run_timed(["rsync", "-a", f"{rsync_source}/", f"{rsync_install}/"])
        require(timed, "rsync -a (B5)")
        return timed

    say(f"B5: install of {B5_FILES} files / {B5_TOTAL / MIB:.0f} MiB in {B5_FOLDERS} folders, "
        f"{OPTIONS.runs} runs of each side")
    measured = alternate(OPTIONS.runs, {
        "install step": (prepare_ours, timed_ours),
        "rsync -a": (prepare_rsync, timed_rsync),
    })
    results["B5"] = report("B5 install, ours / rsync -a", measured, "install step", "rsync -a", TARGETS["B5"])


# ---------------------------------------------------------------------------------------------------


# ---------------------------------------------------------------------------------------------------
# B6: twenty installations updating at once

B6_CLIENTS = 20
B6_FILES = 10
B6_SIZE = MIB
B6_DATABASE = "bench_b6"
B6_USER = "bench"
B6_PASSWORD = "bench-db-password"


class MariaDb(ServerProcess):
    """mariadbd on 127.0.0.1 with a throwaway data folder, as the test harness starts it, and an account
    for the clients."""

    stop_seconds = 60  # a server with open sessions may take a while to write its tables back

    def __enter__(self):
        folder = fresh_folder(WORK / "mariadb")
        self.socket = folder / "mariadbd.sock"
        as_root = ["--user=root"] if os.geteuid() == 0 else []
        run_quietly(["mariadb-install-db", "--no-defaults", f"--datadir={folder / 'data'}",
                     "--auth-root-authentication-method=normal", "--skip-test-db", *as_root], "mariadb-install-db")
        self.port = free_port()
        self.log = open(folder / "output.log", "wb")
        self.process = subprocess.Popen(
            ["/usr/sbin/mariadbd", "--no-defaults", f"--datadir={folder / 'data'}", f"--socket={self.socket}",
             f"--port={self.port}", "--bind-address=127.0.0.1", "--skip-name-resolve",
             f"--pid-file={folder / 'mariadbd.pid'}", f"--log-error={folder / 'error.log'}",
             "--innodb-buffer-pool-size=32M", *as_root], stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 120
        while True:
            if self.process.poll() is not None:
                sys.exit(f"bench: mariadbd ended with status {self.process.returncode}; see {folder / 'error.log'}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    self.process.kill()
                    sys.exit("bench: mariadbd did not start within two minutes")
                time.sleep(0.1)
        self.admin(f"CREATE USER '{B6_USER}'@'%' IDENTIFIED BY '{B6_PASSWORD}';\n"
                   f"GRANT ALL PRIVILEGES ON *.* TO '{B6_USER}'@'%';")
        return self

    def admin(self, sql):
        done = subprocess.run(["mariadb", "--no-defaults", f"--socket={self.socket}", "-u", "root", "--batch",
                               "--skip-column-names"], input=sql.encode(), capture_output=True)
        if done.returncode != 0:
            sys.exit(f"bench: mariadb failed on {sql!r}:\n{done.stderr.decode(errors='replace')}")
        return done.stdout.decode()



def b6_product(keys):
    """Release 2, and release 3 with ten changed files of 1 MiB and the script of data version 2, which
    fails when it runs a second time on the same database."""
    product = SERVER_ROOT / "b6" / "product"
    if (product / "scripts" / "2.sql").exists():
        return product
    remove(product)
    release = fresh_folder(DATA / "b6-release")
    (release / "product").write_text("#!/bin/sh\n")
    publish(release, product, 2, keys)
    for number in range(B6_FILES):
        write_random_file(release / f"part{number:02d}.bin", B6_SIZE, 600 + number)
    (release / "scripts").mkdir()
    (release / "scripts" / "2.sql").write_text(
        "CREATE TABLE b6_items (id INT PRIMARY KEY, name VARCHAR(40));\n"
        "INSERT INTO b6_items VALUES (1, 'first');\n")
    subprocess.run([PUBLISH, "release", "--from", release, "--to", product, "--version", "3", "--data-version",
                    "2", "--key", keys.secret] + product_option(product), check=True, stdout=subprocess.DEVNULL)
    remove(release)
    return product


def run_b6(keys, results):
    say(f"B6: {B6_CLIENTS} installations sharing one database, {B6_FILES} files of {B6_SIZE // MIB} MiB and a "
        f"script each, all at once against one after another, {OPTIONS.runs} runs of each side")
    product = b6_product(keys)
    with MariaDb() as database, VsftpdServer(tls=False) as server:
        subprocess.run(["cat", *sorted((product / "bin").iterdir())], stdout=subprocess.DEVNULL, check=True)
        account = (database.port, B6_DATABASE, B6_USER, B6_PASSWORD)
        sites = [Site(WORK / "b6" / f"site{number:02d}", server, keys, "/b6/product/", database=account)
                 for number in range(B6_CLIENTS)]
        last = f"part{B6_FILES - 1:02d}.bin"

        def prepare():
            database.admin(f"DROP DATABASE IF EXISTS {B6_DATABASE}; CREATE DATABASE {B6_DATABASE};")
            for site in sites:
                site.reset(client_version=2)
                remove(site.folder / last)

        def check_outcome(runs):
            for site, timed in zip(sites, runs):
                require(timed, f"autoupdate --update (B6, {site.folder.name})")
                if (site.folder / last).read_bytes() != (product / "bin" / last).read_bytes():
                    sys.exit(f"bench: {site.folder.name} did not install {last}:\n{timed.output[-3000:]}")
            rows = database.admin(f"SELECT COUNT(*) FROM {B6_DATABASE}.b6_items;").strip()
            if rows != "1":
                sys.exit(f"bench: the script of B6 ran {rows} times, not once")

        def cpu_so_far():
            return {"machine": busy_cpu_seconds(),
                    "FTP server": process_cpu_seconds(server.process.pid, with_children=True),
                    "database": process_cpu_seconds(database.process.pid, with_children=False)}

        def timed_updates(run_updates):
            before, start = cpu_so_far(), time.perf_counter()
            runs = run_updates()
            seconds, after = time.perf_counter() - start, cpu_so_far()
            check_outcome(runs)
            busy = {name: after[name] - before[name] for name in before}
            busy["clients"] = sum(r.cpu_seconds for r in runs)
            return Timed(seconds, max(r.maxrss_kib for r in runs), 0, "", busy=busy)

        def one_after_another():
            return timed_updates(lambda: [site.update(peak=False) for site in sites])

        def at_once():
            return timed_updates(lambda: run_together(
                [[str(site.folder / "autoupdate"), "--update", "--no-launch"] for site in sites],
                [site.folder for site in sites]))

        measured = alternate(OPTIONS.runs, {"at once": (prepare, at_once),
                                            "one after another": (prepare, one_after_another)},
                             connections=B6_CLIENTS * (2 * B6_FILES + 20))
    results["B6"] = report(f"B6 {B6_CLIENTS} clients, at once / one after another", measured, "at once",
                           "one after another", TARGETS["B6"], extra=cpu_floor_lines(measured))


def cpu_floor_lines(measured):
    """How far the machine's cores allow B6 to go. The clients, both servers and the kernel together
    need some CPU time for the twenty updates; on n cores the run at once cannot end before that time
    divided by n. Divided by the time of the updates one after another, that is the lowest ratio this
    machine allows: with the CPU the run at once really used (the twenty contend for the kernel's
    locks and the caches), and with the CPU the same work needed one update at a time."""
    cores = os.cpu_count()
    together, alone = measured["at once"], measured["one after another"]
    floors = [a.busy["machine"] / cores / b.seconds for a, b in zip(together, alone)]
    ideal = [b.busy["machine"] / cores / b.seconds for b in alone]
    lines = [f"CPU seconds (medians) at once / one after another, on {cores} cores:"]
    for name in ("machine", "clients", "FTP server", "database"):
        lines.append(f"  {name + (' (all of it)' if name == 'machine' else ''):<20} "
                     f"{median(r.busy[name] for r in together):7.3f} / {median(r.busy[name] for r in alone):7.3f}")
    lines.append(f"lowest ratio the cores allow: {median(floors):.3f} with the CPU used at once (per round: "
                 f"{' '.join(f'{f:.3f}' for f in floors)}), {median(ideal):.3f} with the CPU used one after "
                 f"another (per round: {' '.join(f'{f:.3f}' for f in ideal)})")
    return lines


def run_together(commands, folders):
    """Starts every command at once, each in its folder, and waits for all of them."""
    logs, processes = [], []
    for index, (command, folder) in enumerate(zip(commands, folders)):
        log = open(WORK / f"together-{index}.txt", "wb")
        logs.append(log)
        processes.append(subprocess.Popen(command, cwd=folder, stdout=log, stderr=subprocess.STDOUT))
    runs = []
    # Waiting for each in turn ends when the last has ended, whichever order they end in.
    for index, (process, log) in enumerate(zip(processes, logs)):
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        log.close()
        runs.append(Timed(0.0, usage.ru_maxrss, process.returncode,
                          (WORK / f"together-{index}.txt").read_text(errors="replace"),
                          usage.ru_utime + usage.ru_stime))
    return runs


# ---------------------------------------------------------------------------------------------------
# B7: a patch instead of the whole file over a slow link


def b7_products(keys):
    """Releases 2 and 3 of a 64 MiB file with 1 % of its bytes changed in runs of 64 bytes, published
    once with patches and once without. Returns the release-2 content's path, the patch's size and the
    publisher's seconds per MiB for release 3 with patches and without."""
    first = DATA / "b7-release-2"
    second = DATA / "b7-release-3"
    fresh_folder(first)
    fresh_folder(second)
    write_random_file(first / "big.bin", B7_SIZE, 7)
    # In pieces of a whole number of strides, so that this process stays small.
    rng = random.Random(8)
    stride, piece = 6400, 6400 * 1280
    with open(first / "big.bin", "rb") as source, open(second / "big.bin", "wb") as target:
        for start in range(0, B7_SIZE, piece):
            data = bytearray(source.read(piece))
            for at in range(1000, len(data), stride):
                if start + at < B7_SIZE - 64:
                    data[at:at + 64] = rng.randbytes(64)
            target.write(data)
    per_mib = {}
    for name, delta_from in (("patched", "3"), ("whole", "0")):
        product = SERVER_ROOT / "b7" / name
        remove(product)
        remove(SERVER_ROOT / "b7" / (name + ".history"))
        for version, release in ((2, first), (3, second)):
            timed = run_timed([str(PUBLISH), "release", "--from", str(release), "--to", str(product),
                               "--version", str(version), "--key", str(keys.secret), "--delta-from", delta_from]
                              + product_option(product))
            require(timed, f"autoupdate-publish release (B7, {name})")
        per_mib[name] = timed.seconds / (B7_SIZE / MIB)
    patches = list((SERVER_ROOT / "b7" / "patched" / "bin").glob("big.bin.from-*.zst"))
    if len(patches) != 1:
        sys.exit(f"bench: B7 expected one patch of big.bin, found {len(patches)}")
    return first / "big.bin", patches[0].stat().st_size, per_mib


def run_b7(keys, results):
    runs = min(OPTIONS.runs, 3)
    say(f"B7: a 64 MiB file with 1 % changed over about {B7_RATE / 1e6:.0f} MB/s, {runs} runs of each side")
    installed, patch_size, per_mib = b7_products(keys)
    with FtpServer(throttle=B7_RATE) as server:
        sites = {name: Site(WORK / "b7" / name, server, keys, f"/b7/{name}/") for name in ("patched", "whole")}

        def prepare(name):
            def prepare_site():
                sites[name].reset(client_version=2)
                shutil.copyfile(installed, sites[name].folder / "big.bin")
            return prepare_site

        def timed(name):
            def timed_update():
                result = sites[name].update()
                require(result, f"autoupdate --update (B7, {name})")
                return result
            return timed_update

        measured = alternate(runs, {"patch": (prepare("patched"), timed("patched")),
                                    "whole file": (prepare("whole"), timed("whole"))})
        tiny = Site(WORK / "b7" / "tiny", server, keys, "/b4/product/")
        tiny_product(keys)
        tiny_peaks = []
        for _ in range(runs):
            tiny.reset()
            result = tiny.update()
            require(result, "autoupdate --update (B7, one small file)")
            tiny_peaks.append(result.maxrss_kib)
    patch_peak = max(r.maxrss_kib for r in measured["patch"]) / 1024
    tiny_peak = median(tiny_peaks) / 1024
    whole_rate = B7_SIZE / median(r.seconds for r in measured["whole file"]) / 1e6
    memory_verdict = "met" if patch_peak - tiny_peak <= B7_MEMORY_LIMIT_MIB else "MISSED"
    results["B7"] = report("B7 update over a slow link, patch / whole file", measured, "patch", "whole file",
                           TARGETS["B7"], extra=(
                               f"patch {patch_size} bytes, {100 * patch_size / B7_SIZE:.2f} % of the file; "
                               f"whole file at {whole_rate:.2f} MB/s",
                               f"publisher: {per_mib['patched']:.3f} s per MiB with patches, "
                               f"{per_mib['whole']:.3f} s per MiB without",
                               f"peak memory during the patch {patch_peak:.1f} MiB, one-file update {tiny_peak:.1f} "
                               f"MiB: {patch_peak - tiny_peak:.1f} MiB above  target <= {B7_MEMORY_LIMIT_MIB} MiB: "
                               f"{memory_verdict}"))
    results["B7-memory"] = patch_peak - tiny_peak


class PureFtpdServer(FtpServerProcess):
    """pure-ftpd in clear over SERVER_ROOT / "b8", with a virtual account that may write there (the
    vendor's account). Runs as root, as the test harness runs it; pure-ftpd is unpacked into /opt by
    scripts/setup."""

    user = FTP_USER
    password = FTP_PASSWORD

    def __init__(self, quick_login=False, root=None):
        """quick_login: the account's password hashed with SHA-512 crypt, checked in milliseconds, rather
        than with the argon2id that pure-pw chooses, which costs seconds of the server's CPU per login.
        root: a folder to serve as it is, read only (SERVER_ROOT for the downloads); without it a fresh
        one the account may write (B8)."""
        self.quick_login = quick_login
        self.serve = root

    def client_settings(self):
        return {"ftp_passive": 1}

    def curl_options(self):
        return []

    def __enter__(self):
        if self.serve is None:
            self.root = fresh_folder(SERVER_ROOT / "b8")
            shutil.chown(self.root, "ftp", "ftp")
        else:
            self.root = Path(self.serve)
        folder = fresh_folder(WORK / "pure-ftpd")
        program = next(p for p in ("/usr/sbin/pure-ftpd", "/opt/pure-ftpd/usr/sbin/pure-ftpd") if Path(p).exists())
        pure_pw = next(p for p in ("/usr/bin/pure-pw", "/opt/pure-ftpd/usr/bin/pure-pw") if Path(p).exists())
        subprocess.run([pure_pw, "useradd", FTP_USER, "-u", "ftp", "-g", "ftp", "-d", str(self.root),
                        "-f", str(folder / "passwd"), "-F", str(folder / "passwd.pdb"), "-m"],
                       input=f"{FTP_PASSWORD}\n{FTP_PASSWORD}\n", text=True, check=True, stdout=subprocess.DEVNULL)
        if self.quick_login:
            quick = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=FTP_PASSWORD, text=True,
                                   check=True, capture_output=True).stdout.strip()
            entry = (folder / "passwd").read_text().split(":")
            entry[1] = quick
            (folder / "passwd").write_text(":".join(entry))
            subprocess.run([pure_pw, "mkdb", str(folder / "passwd.pdb"), "-f", str(folder / "passwd")], check=True)
        self.port = free_port()
        self.log = open(WORK / "pure-ftpd.log", "wb")
        self.process = subprocess.Popen(
            [program, "--bind", f"127.0.0.1,{self.port}", "--login", f"puredb:{folder / 'passwd.pdb'}",
             "--noanonymous", "--dontresolve", "--chrooteveryone", "--maxclientsperip", "50"],
            stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as probe:
                    if probe.recv(3) == b"220":
                        return self
            except OSError:
                pass
            if time.monotonic() > deadline or self.process.poll() is not None:
                sys.exit("bench: pure-ftpd did not start; see " + str(WORK / "pure-ftpd.log"))
            time.sleep(0.1)


def b8_products(keys, count):
    """A product of count files of 8 KiB in ten folders, published as releases 2 and 3 (half each, since
    one manifest names at most 1,943 files), and release 4, which changes one file in a hundred.
    Returns the product folder as release 3 left it (times kept, as a copy to the server keeps them) and
    the product folder of release 4."""
    source = fresh_folder(DATA / "b8-release")
    product = DATA / "b8" / "product"
    remove(product.parent)
    product.parent.mkdir(parents=True)
    publish_b8 = [str(PUBLISH), "release", "--from", str(source), "--to", str(product), "--key", str(keys.secret),
                  "--delta-from", "0"] + product_option(product) + ["--version"]
    for version, numbers in ((2, range(0, count // 2)), (3, range(count // 2, count))):
        for number in numbers:
            folder = source / f"d{number % 10}"
            folder.mkdir(exist_ok=True)
            write_random_file(folder / f"f{number:05}.dat", 8192, number)
        run_quietly(publish_b8 + [str(version)], f"autoupdate-publish release (B8, release {version})")
    # Release 3 is an hour old by its files' times, as a release on a server is: lftp compares sizes and
    # times to the second, and releases 3 and 4 written within the same second would look alike to it
    # wherever a file kept its size (the signature, version.ini).
    an_hour_ago = time.time() - 3600
    for path in product.rglob("*"):
        os.utime(path, (an_hour_ago, an_hour_ago), follow_symlinks=False)
    before = DATA / "b8" / "product-3"
    shutil.copytree(product, before, copy_function=shutil.copy2)
    for number in range(0, count, 100):
        write_random_file(source / f"d{number % 10}" / f"f{number:05}.dat", 8192, count + number)
    run_quietly(publish_b8 + ["4"], "autoupdate-publish release (B8, release 4)")
    return before, product


def run_b8(keys, results):
    count = OPTIONS.b8_files
    say(f"B8: publishing {count} files, {len(range(0, count, 100))} changed, {OPTIONS.runs} runs of each side")
    before, product = b8_products(keys, count)
    password_file = WORK / "b8-password"
    password_file.write_text(FTP_PASSWORD + "\n")
    results["B8"] = b8_rounds(before, product, password_file, keys, quick_login=False)
    # The same with a login that costs nothing, which shows what the two tools themselves take.
    b8_rounds(before, product, password_file, keys, quick_login=True)


def b8_rounds(before, product, password_file, keys, quick_login):
    count = OPTIONS.b8_files
    with PureFtpdServer(quick_login) as server:
        def prepare(name):
            def prepare_server():
                target = server.root / name
                remove(target)
                shutil.copytree(before, target, copy_function=shutil.copy2)
                subprocess.run(["chown", "-R", "ftp:ftp", str(target)], check=True)
            return prepare_server

        def ours():
            timed = run_timed([str(PUBLISH), "upload", "--passive", "--password-file", str(password_file),
                               "--public-key", str(keys.public), str(product),
                               f"ftp://{FTP_USER}@127.0.0.1:{server.port}/ours"])
            require(timed, "autoupdate-publish upload (B8)")
            return timed

        def lftp():
            timed = run_timed(["lftp", "-u", f"{FTP_USER},{FTP_PASSWORD}", "-p", str(server.port), "-e",
                               f"set cmd:fail-exit yes; set ftp:passive-mode yes; mirror -R --delete --no-perms "
                               f"{product} /lftp; quit", "127.0.0.1"])
            require(timed, "lftp mirror -R (B8)")
            return timed

        measured = alternate(OPTIONS.runs, {"upload": (prepare("ours"), ours), "lftp": (prepare("lftp"), lftp)})
        for name in ("ours", "lftp"):
            differing = run_quietly(["diff", "-r", str(product), str(server.root / name)], f"B8 comparison ({name})")
            if differing:
                sys.exit(f"bench: after B8 the server's {name} folder differs from the release")
    if quick_login:
        return report("B8 without the login's cost (SHA-512 crypt account), upload / lftp mirror -R", measured,
                      "upload", "lftp", extra=("not a target: how long each tool works besides the login",))
    return report("B8 publishing, upload / lftp mirror -R", measured, "upload", "lftp", TARGETS["B8"],
                  extra=(f"{count} files of 8 KiB, {len(range(0, count, 100))} changed; pure-pw's argon2id login, "
                         "seconds of the server's CPU, is part of both sides",))


# ---------------------------------------------------------------------------------------------------
# B10: a small update, where sessions beyond the first must cost nothing

B10_FILES = 4
B10_SIZE = 25 * 1024


def b10_product(keys):
    product = SERVER_ROOT / "b10" / "product"
    if not (product / "version.ini").exists():
        release = fresh_folder(DATA / "b10-release")
        (release / "product").write_text("#!/bin/sh\n")
        publish(release, product, 2, keys)
        fresh_folder(release / "data")
        for number in range(B10_FILES):
            write_random_file(release / "data" / f"f{number}.dat", B10_SIZE, 100 + number)
        publish(release, product, 3, keys)
        remove(release)
    return product


def run_b10(keys, results):
    product = b10_product(keys)
    os.chmod(SERVER_ROOT, 0o755)
    with PureFtpdServer(quick_login=False, root=SERVER_ROOT) as server:
        work = WORK / "b10"
        sites = {"defaults": Site(work / "defaults", server, keys, "/b10/product/"),
                 "ftp_sessions=1": Site(work / "one", server, keys, "/b10/product/", settings={"ftp_sessions": 1})}
        staging = work / "staging"
        manual_install = work / "manual"
        pairs = [("b10/product/SHA256SUMS", staging / "SHA256SUMS")]
        pairs += [(f"b10/product/data/f{n}.dat", staging / "data" / f"f{n}.dat") for n in range(B10_FILES)]
        pipeline = " && ".join([
            " ".join(curl_command(server, pairs, work / "curl.conf")),
            f"cd {staging}",
            "grep -F '  data/' SHA256SUMS | sha256sum --check --status --strict",
            f"cp data/* {manual_install}/data/",
        ])

        def ours(site):
            def timed():
                done = site.update(peak=False)
                require(done, "autoupdate --update (B10)")
                if sum(1 for line in done.output.splitlines() if line.startswith("row: data/")) != B10_FILES:
                    sys.exit("bench: B10 did not install every file:\n" + done.output[-3000:])
                return done
            def prepare():
                site.reset(client_version=2)
                remove(site.folder / "data")  # else the files are in place as signed and nothing is fetched
            return prepare, timed

        def prepare_manual():
            fresh_folder(staging / "data")
            fresh_folder(manual_install / "data")

        def manual():
            done = run_timed(pipeline, shell=True)
            require(done, "curl + sha256sum + cp (B10)")
            return done

        load = os.getloadavg()
        say(f"B10: {B10_FILES} files of {B10_SIZE // 1024} KiB from pure-ftpd with pure-pw's argon2id account, "
            f"{OPTIONS.runs} runs of each side; load average before: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        measured = alternate(OPTIONS.runs, {"defaults": ours(sites["defaults"]),
                                            "ftp_sessions=1": ours(sites["ftp_sessions=1"]),
                                            "curl+sha256sum+cp": (prepare_manual, manual)})
        after = " ".join(f"{v:.2f}" for v in os.getloadavg())
        results["B10"] = report("B10 small update, defaults / ftp_sessions=1", measured, "defaults",
                                "ftp_sessions=1", TARGETS["B10"], extra=(f"load average after: {after}",))
        results["B10-CURL"] = report("B10 small update, defaults / (curl + sha256sum + cp)", measured, "defaults",
                                     "curl+sha256sum+cp", TARGETS["B10-CURL"])


# ---------------------------------------------------------------------------------------------------
# B11: an update server that never greets, then a good mirror

class SilentServer:
    """Accepts connections on 127.0.0.1 and never says a word, as a server whose service hangs."""

    def __enter__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)  # the kernel completes the handshakes; nobody answers
        self.port = self.socket.getsockname()[1]
        return self

    def __exit__(self, *exc):
        self.socket.close()


def run_b11(server, keys, results):
    product = tiny_product(keys)
    timeout = OPTIONS.b11_timeout
    with SilentServer() as silent:
        site = Site(WORK / "b11" / "site", server, keys, "/" + product.relative_to(SERVER_ROOT).as_posix() + "/",
                    settings={"ftp_timeout": timeout, "ftp_mirrors": f"127.0.0.1:{server.port}"})
        # The site's own server is the silent one; the mirror is the good server.
        ini = site.folder / "autoupdate.ini"
        ini.write_text(ini.read_text().replace(f"ftp_port={server.port}\n", f"ftp_port={silent.port}\n"))
        seconds = []
        load = os.getloadavg()
        say(f"B11: --check with a silent update server and a good mirror, ftp_timeout={timeout}, {OPTIONS.runs} "
            f"runs; load average before: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        for _ in range(OPTIONS.runs):
            site.reset(client_version=2)
            done = site.check()
            require(done, "autoupdate --check (B11)", statuses=(100,))
            if f"server: 127.0.0.1:{server.port}" not in done.output:
                sys.exit("bench: B11's check did not take the mirror:\n" + done.output[-3000:])
            seconds.append(done.seconds)
    worst = max(seconds)
    say(f"B11 check past a silent server: longest {worst:.3f} s, median {median(seconds):.3f} s "
        f"(runs: {' '.join(f'{v:.3f}' for v in seconds)}); bound ftp_timeout + 2 s = {timeout + 2} s: "
        f"{'met' if worst <= timeout + 2 else 'MISSED'}")
    results["B11"] = worst - timeout


# ---------------------------------------------------------------------------------------------------
# B9: auditing an installation against its kept release

def b9_installation(keys):
    """B5's new tree published as a release and installed as it is, with the release kept as an update
    keeps it: the signed list, its signature, the index and the list of installed files."""
    new, _ = b5_trees()
    product = DATA / "b9-product"
    site = WORK / "b9" / "site"
    marker = DATA / "b9-ready"
    if not marker.exists():
        # Signed as it stands (a publisher's release names at most about 1,900 files in one manifest):
        # the tree itself, linked rather than copied, with version.ini for the statement.
        remove(product)
        subprocess.run(["cp", "-al", str(new), str(product)], check=True)
        (product / "version.ini").write_bytes(b"[qmdatacont]\r\nclient_version=2\r\ndatabase_version=1\r\n")
        subprocess.run([PUBLISH, "sign", "--key", keys.secret] + product_option(product) + [product], check=True,
                       stdout=subprocess.DEVNULL)
        marker.touch()
    if not (site / "autoupdate").exists():
        remove(site)
        shutil.copytree(new, site, copy_function=shutil.copy2)
        shutil.copy2(UPDATER, site / "autoupdate")
        (site / "autoupdate.ini").write_text(f"[deployment]\npublic_key={keys.line}\n")
        kept = site / ".autoupdate-installed"
        kept.mkdir()
        for name in ("SHA256SUMS", "SHA256SUMS.minisig", "RELEASE"):
            shutil.copy2(product / name, kept / name)
        lines = [line for line in (product / "SHA256SUMS").read_text().splitlines() if "  folder" in line]
        (kept / "INSTALLED").write_text("".join(f"{line.split('  ', 1)[1]}\t{line.split('  ', 1)[1]}\n"
                                                for line in lines))
        (WORK / "b9" / "list").write_text("".join(line + "\n" for line in lines))
    return site, WORK / "b9" / "list"


def run_b9(keys, results):
    site, listing = b9_installation(keys)

    def ours():
        timed = run_timed([str(site / "autoupdate"), "--verify"], cwd=site)
        require(timed, "autoupdate --verify (B9)")
        if f"verify: {B5_FILES} file(s), {B5_FILES} ok" not in timed.output:
            sys.exit("bench: --verify did not check every file:\n" + timed.output[-3000:])
        return timed

    def reference():
        timed = run_timed(["sha256sum", "--check", "--quiet", "--strict", str(listing)], cwd=site)
        require(timed, "sha256sum -c (B9)")
        return timed

    load = os.getloadavg()
    say(f"B9: --verify of {B5_FILES} files / {B5_TOTAL / MIB:.0f} MiB in {B5_FOLDERS} folders, {OPTIONS.runs} runs "
        f"of each side; load average before: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    measured = alternate(OPTIONS.runs, {"verify": (lambda: None, ours), "sha256sum -c": (lambda: None, reference)})
    results["B9"] = report("B9 audit, --verify / sha256sum -c", measured, "verify", "sha256sum -c", TARGETS["B9"],
                           extra=(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}",))

# ---------------------------------------------------------------------------------------------------
# B12 and B13: a web server over https

class NginxServer(ServerProcess):
    """nginx as Debian ships it, started by this script (not the system's service) in the foreground as one
    process on 127.0.0.1 and a free port, with a prefix, configuration, pid file, logs and temporary folders
    of its own under the scratch folder: TLS with the throwaway authority's certificate, HTTP/2 on (ALPN),
    sendfile on, serving SERVER_ROOT, where the publisher wrote the product folders. Every request is
    logged with its protocol and user agent, so that a run shows which protocol each side had."""

    def __init__(self):
        self.certificates = Certificates()
        self.folder = WORK / "nginx"
        self.requests = self.folder / "logs" / "requests.log"

    def origin(self):
        return f"https://127.0.0.1:{self.port}"

    def protocols(self, agent):
        """How many requests whose user agent starts with agent came over each protocol, with a Range or without."""
        counts = {}
        if self.requests.exists():
            for line in self.requests.read_text(errors="replace").splitlines():
                fields = line.split(" ")
                if len(fields) >= 3 and fields[2].startswith(agent):
                    key = fields[0] + (" with Range" if len(fields) >= 4 and fields[3] != "-" else "")
                    counts[key] = counts.get(key, 0) + 1
        return counts

    def __enter__(self):
        SERVER_ROOT.mkdir(parents=True, exist_ok=True)
        fresh_folder(self.folder / "logs")
        for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (self.folder / "temp" / name).mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        config = self.folder / "nginx.conf"
        config.write_text(f"""daemon off;
master_process off;
worker_processes 1;
pid {self.folder / 'nginx.pid'};
error_log {self.folder / 'logs' / 'error.log'} warn;
events {{ worker_connections 1024; }}
http {{
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  http2_max_requests 100000;
  log_format requests '$server_protocol $status $http_user_agent $http_range';
  access_log {self.requests} requests;
  client_body_temp_path {self.folder / 'temp' / 'body'};
  proxy_temp_path {self.folder / 'temp' / 'proxy'};
  fastcgi_temp_path {self.folder / 'temp' / 'fastcgi'};
  uwsgi_temp_path {self.folder / 'temp' / 'uwsgi'};
  scgi_temp_path {self.folder / 'temp' / 'scgi'};
  server {{
    listen 127.0.0.1:{self.port} ssl http2;
    ssl_certificate {self.certificates.certificate};
    ssl_certificate_key {self.certificates.key};
    root {SERVER_ROOT};
  }}
}}
""")
        self.log = open(self.folder / "logs" / "stderr.log", "wb")
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-p", str(self.folder), "-e",
                                         str(self.folder / "logs" / "error.log"), "-c", str(config)],
                                        stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while True:
            if self.process.poll() is not None:
                sys.exit(f"bench: nginx ended with status {self.process.returncode}; see {self.folder / 'logs'}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.process.kill()
                sys.exit(f"bench: nginx did not take connections on port {self.port}")
            time.sleep(0.05)
        return self


class HttpsSite(Site):
    """An installation whose update server is the web server: update=https://127.0.0.1:<port><product>/ in
    Davazire.inf, the authority in ftp_tls_ca, no account."""

    def __init__(self, folder, web, keys, product_dir):
        self.web = web
        self.folder = Path(folder)
        self.product_dir = product_dir
        self.folder.mkdir(parents=True, exist_ok=True)
        shutil.copy2(UPDATER, self.folder / "autoupdate")
        self.database_lines = f"server={scrambled('127.0.0.1')}\r\nport=1\r\n"
        (self.folder / "autoupdate.ini").write_text(
            "[deployment]\n"
            f"ftp_tls_ca={web.certificates.authority}\n"
            + (f"ftp_sessions={OPTIONS.sessions}\n" if OPTIONS.sessions else "")
            + f"public_key={keys.line}\n")
        self.reset()

    def reset(self, client_version=1):
        super().reset(client_version)
        inf = self.folder / "Davazire.inf"
        address = f"update={self.web.origin()}{self.product_dir}\r\n".encode("ascii")
        inf.write_bytes(inf.read_bytes().replace(b"update=127.0.0.1\r\n", address))


def https_curl_command(web, pairs, config_file, parallel=False):
    """One curl process over every (path, local file) pair from the web server, checking its certificate
    against the same authority as our side; HTTP/2 as curl negotiates it by default for https, with
    parallel every transfer multiplexed over one connection (at most curl's default 50 at once)."""
    with open(config_file, "w") as config:
        for remote, local in pairs:
            config.write(f'url = "{web.origin()}/{remote}"\noutput = "{local}"\n')
    return ["curl", "--silent", "--show-error", "--fail", "--http2", "--cacert", str(web.certificates.authority),
            *(["--parallel"] if parallel else []), "--config", str(config_file)]


def load_line():
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def protocol_line(web):
    def counted(agent):
        return ", ".join(f"{protocol} {count}" for protocol, count in sorted(web.protocols(agent).items())) or "none"
    return f"requests by protocol: autoupdate {counted('autoupdate')}; curl {counted('curl')}"


def run_b12(web, keys, results):
    """B1 from the web server: the same published product, the same reference sides and preparation."""
    product = big_product(keys)
    subprocess.run(["cat", product / "bin" / "big.bin"], stdout=subprocess.DEVNULL, check=True)
    work = WORK / "b12"
    ours = HttpsSite(work / "ours", web, keys, "/b1/product/")
    manual_install = fresh_folder(work / "manual")
    staging = work / "staging"
    old = b"old version\n"

    def prepare_ours():
        ours.reset(client_version=2)
        (ours.folder / "big.bin").write_bytes(old)

    def prepare_manual():
        fresh_folder(staging / "bin")
        (manual_install / "big.bin").write_bytes(old)

    pipeline = " && ".join([
        " ".join(https_curl_command(web, [("b1/product/SHA256SUMS", staging / "SHA256SUMS"),
                                          ("b1/product/bin/big.bin", staging / "bin" / "big.bin")],
                                    work / "curl.conf")),
        f"cd {staging}",
        "grep -F '  bin/big.bin' SHA256SUMS | sha256sum --check --status --strict",
        f"cp bin/big.bin {manual_install}/big.bin",
    ])
    bare = https_curl_command(web, [("b1/product/bin/big.bin", staging / "bin" / "big.bin")], work / "curl-bare.conf")

    def timed_ours():
        timed = ours.update()
        require(timed, "autoupdate --update (B12)")
        if (ours.folder / "big.bin").stat().st_size != OPTIONS.big_size:
            sys.exit("bench: autoupdate did not install big.bin:\n" + timed.output[-3000:])
        return timed

    def timed_manual():
        timed = run_timed(pipeline, shell=True)
        require(timed, "curl + sha256sum + cp (B12)")
        return timed

    def timed_bare():
        timed = run_timed(bare)
        require(timed, "curl (B12)")
        return timed

    say(f"B12: one file of {OPTIONS.big_size / MIB:.0f} MiB from nginx over https, {OPTIONS.runs} runs of each side; "
        f"load average before: {load_line()}")
    measured = alternate(OPTIONS.runs, {
        "autoupdate": (prepare_ours, timed_ours),
        "curl+sha256sum+cp": (prepare_manual, timed_manual),
        "curl": (lambda: fresh_folder(staging / "bin"), timed_bare),
    }, connections=10)
    bare_ratios = [a.seconds / b.seconds for a, b in zip(measured["autoupdate"], measured["curl"])]
    bare_ratio = results["B12'"] = median(bare_ratios)
    bare_target = TARGETS["B12'"]
    extra = [f"B12' against the bare curl transfer: ratio {bare_ratio:.3f}  target <= {bare_target}: "
             f"{'met' if bare_ratio <= bare_target else 'MISSED'}, curl median {median(r.seconds for r in measured['curl']):.3f} s "
             f"(ratios per round: {' '.join(f'{r:.3f}' for r in bare_ratios)})",
             f"peak memory of ours: median {median(r.maxrss_kib for r in measured['autoupdate']) / 1024:.1f} MiB; "
             f"CPU seconds (user + system): ours {median(r.cpu_seconds for r in measured['autoupdate']):.2f}, "
             f"curl {median(r.cpu_seconds for r in measured['curl']):.2f}",
             protocol_line(web), f"load average after: {load_line()}"]
    results["B12"] = report("B12 end to end over https, ours / (curl + sha256sum + cp)", measured, "autoupdate",
                            "curl+sha256sum+cp", TARGETS["B12"], extra)


B13_FILES = 2000
B13_SIZE = 8 * 1024


def b13_product(keys):
    """2,000 files of 8 KiB published in two releases of 1,000 (as B2's: a manifest names at most about
    1,900 of them), and the installation's older copies of the same names."""
    product = SERVER_ROOT / "b13" / "product"
    old_files = DATA / "b13-old"
    if not (product / "version.ini").exists() or not old_files.exists():
        remove(product)
        release = fresh_folder(DATA / "b13-release")
        (release / "product").write_text("#!/bin/sh\n")
        publish(release, product, 2, keys)
        fresh_folder(release / "data")
        fresh_folder(old_files)
        for number in range(B13_FILES):
            write_random_file(release / "data" / small_name(number), B13_SIZE, 1000 + number)
            write_random_file(old_files / small_name(number), B13_SIZE, 5000 + number)
            if number + 1 == B13_FILES // 2:
                publish(release, product, 3, keys)
        publish(release, product, 4, keys)
        remove(release)
    subprocess.run(["cat", *sorted((product / "data").iterdir())], stdout=subprocess.DEVNULL, check=True)
    return product, old_files


def run_b13(web, keys, results):
    """B2 from the web server over HTTP/2, against curl --parallel multiplexing every file over one connection."""
    product, old_files = b13_product(keys)
    work = WORK / "b13"
    ours = HttpsSite(work / "ours", web, keys, "/b13/product/")
    manual_install = work / "manual"
    staging = work / "staging"

    def old_installation(folder):
        remove(folder / "data")
        shutil.copytree(old_files, folder / "data")

    def prepare_ours():
        ours.reset(client_version=2)
        old_installation(ours.folder)

    def prepare_manual():
        fresh_folder(staging / "data")
        fresh_folder(manual_install)
        old_installation(manual_install)

    pairs = [("b13/product/SHA256SUMS", staging / "SHA256SUMS")]
    pairs += [(f"b13/product/data/{small_name(n)}", staging / "data" / small_name(n)) for n in range(B13_FILES)]
    pipeline = " && ".join([
        " ".join(https_curl_command(web, pairs, work / "curl.conf", parallel=True)),
        f"cd {staging}",
        "grep -F '  data/' SHA256SUMS | sha256sum --check --status --strict",
        f"cp data/* {manual_install}/data/",
    ])

    def timed_ours():
        timed = ours.update()
        require(timed, "autoupdate --update (B13)")
        rows = sum(1 for line in timed.output.splitlines() if line.startswith("row: data/"))
        last = small_name(B13_FILES - 1)
        if rows != B13_FILES or (ours.folder / "data" / last).read_bytes() != (product / "data" / last).read_bytes():
            sys.exit(f"bench: autoupdate installed {rows} files of B13, not {B13_FILES}:\n" + timed.output[-3000:])
        return timed

    def timed_manual():
        timed = run_timed(pipeline, shell=True)
        require(timed, "curl --parallel + sha256sum + cp (B13)")
        return timed

    say(f"B13: {B13_FILES} files of {B13_SIZE // 1024} KiB from nginx over HTTP/2, {OPTIONS.runs} runs of each "
        f"side; load average before: {load_line()}")
    measured = alternate(OPTIONS.runs, {
        "autoupdate": (prepare_ours, timed_ours),
        "curl--parallel+sha256sum+cp": (prepare_manual, timed_manual),
    }, connections=20)
    extra = [f"CPU seconds (user + system): ours {median(r.cpu_seconds for r in measured['autoupdate']):.2f}, "
             f"reference {median(r.cpu_seconds for r in measured['curl--parallel+sha256sum+cp']):.2f}",
             protocol_line(web), f"load average after: {load_line()}"]
    results["B13"] = report("B13 end to end over HTTP/2, ours / (curl --parallel + sha256sum + cp)", measured,
                            "autoupdate", "curl--parallel+sha256sum+cp", TARGETS["B13"], extra)


def main():
    selected = [name.strip().upper() for name in OPTIONS.only.split(",") if name.strip()]
    needed = {"B8": (PUBLISH,), "B9": (UPDATER, PUBLISH)}.get(",".join(selected), (UPDATER, TOOL, PUBLISH))
    for program in needed + ((INSTALL_BENCH,) if "B5" in selected else ()):
        if not program.exists():
            sys.exit(f"bench: {program} is missing; build the release preset first")
    WORK.mkdir(parents=True, exist_ok=True)
    DATA.mkdir(parents=True, exist_ok=True)
    results = {}
    say(f"bench: {OPTIONS.runs} runs per side, work folder {WORK}")
    with FtpServer() as server:
        keys = Keys()
        if "B1" in selected or "B1''" in selected:
            run_b1(server, keys, results)
        if "B4" in selected:
            run_b4(server, keys, results)
        if "B2" in selected:
            run_b2(server, keys, results)
        if "B2-PASSIVE" in selected:
            run_b2(server.passive(), keys, results, "B2-PASSIVE")
        if "B11" in selected:
            run_b11(server, keys, results)
        if "B3" in selected:
            run_b3(server, keys, results)
        # A proxy of its own for each, so that one's connections and its bound do not reach into the other.
        if "B2-WAN" in selected:
            with LatencyProxy(server, OPTIONS.rtt_ms, OPTIONS.wan_passive) as line:
                run_b2(line, keys, results, "B2-WAN", OPTIONS.wan_files)
        if "B3-WAN" in selected:
            with LatencyProxy(server, OPTIONS.rtt_ms, OPTIONS.wan_passive) as line:
                run_b3(line, keys, results, "B3-WAN", (OPTIONS.wan_files,))
    if "B1-TLS" in selected:
        with VsftpdServer(tls=True) as server:
            run_b1(server, Keys(), results, "B1-TLS")
    if "B5" in selected:
        run_b5(results)
    if "B6" in selected:
        run_b6(Keys(), results)
    if "B7" in selected:
        run_b7(Keys(), results)
    if "B2-PURE" in selected:
        os.chmod(SERVER_ROOT, 0o755)
        with PureFtpdServer(quick_login=True, root=SERVER_ROOT) as server:
            run_b2(server, Keys(), results, "B2-PURE")
    if "B3-PURE" in selected:
        os.chmod(SERVER_ROOT, 0o755)
        with PureFtpdServer(quick_login=True, root=SERVER_ROOT) as server:
            run_b3(server, Keys(), results, "B3-PURE", (2000,))
    if "B10" in selected:
        run_b10(Keys(), results)
    if "B8" in selected:
        run_b8(Keys(), results)
    if "B9" in selected:
        run_b9(Keys(), results)
    if any(name in selected for name in ("B12", "B12'", "B13")):
        with NginxServer() as web:
            if "B12" in selected or "B12'" in selected:
                run_b12(web, Keys(), results)
            if "B13" in selected:
                run_b13(web, Keys(), results)

    say("\nsummary")
    for name in ("B1", "B1''", "B1-TLS", "B2", "B2-PURE", "B2-PASSIVE", "B2-WAN", "B3", "B3-PURE", "B3-WAN", "B4", "B5", "B6",
                 "B7", "B8", "B9", "B10", "B10-CURL", "B11", "B12", "B12'", "B13"):
        if name not in results:
            continue
        if name == "B11":
            met = "met" if results["B11"] <= 2 else "MISSED"
            say(f"  B11 {results['B11']:.3f} s past ftp_timeout (target <= 2 s) {met}")
            continue
        if name == "B4":
            met = "met" if results["B4"] <= B4_LIMIT_MIB else "MISSED"
            say(f"  B4 {results['B4']:.1f} MiB above the one-file update (target <= {B4_LIMIT_MIB} MiB) {met}")
            continue
        met = "met" if results[name] <= TARGETS[name] else "MISSED"
        against = {"B1''": " against curl + sync of the file", "B12'": " against the bare curl transfer",
                   "B13": " against curl --parallel + sha256sum + cp"}.get(name, "")
        say(f"  {name} ratio {results[name]:.3f}{against} (target <= {TARGETS[name]}) {met}")
        if name in ("B1", "B1-TLS"):
            say(f"     against the bare curl transfer {results[name + '-bare']:.3f}")
    if not OPTIONS.keep:
        remove(WORK)
    missed = [n for n in TARGETS if n in results and results[n] > TARGETS[n]]
    if "B11" in results and results["B11"] > 2:
        missed.append("B11")
    if "B4" in results and results["B4"] > B4_LIMIT_MIB:
        missed.append("B4")
    if "B7-memory" in results and results["B7-memory"] > B7_MEMORY_LIMIT_MIB:
        missed.append("B7 memory")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
