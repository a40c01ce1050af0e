#!/usr/bin/python3
"""A loopback relay in front of an FTP server that makes it look as far away as a vendor's server is.

Every segment, each way, waits half of --rtt-ms before it is passed on, so a request and its reply pay
one round trip, as on a long line; segments are not held back by those before them beyond that, so the
line's bandwidth stays loopback's. A new connection also pays for its handshake: the relay opens its
side towards the other end 1.5 round trips after it accepted (SYN, SYN-ACK and ACK each crossing the
line), and nothing crosses before that. A half close (FIN) is a segment like any other.

The control connection is read line by line, so that the data connections go through the relay too:
  PASV and EPSV  the 227 or 229 reply names a port the relay listens on, which leads to the port the
                 server named (227: at the address it named, which must be a loopback one);
  PORT and EPRT  the command sent on names a port the relay listens on, which leads to the client's.
Each such port accepts one connection and is closed when the session's next one is made, when the
session ends, or after --data-wait seconds.

Clear FTP only. A relay cannot read or rewrite the data ports once the control connection is encrypted,
so an AUTH command is answered by the relay itself with 534 (as a server without TLS would) and never
reaches the server; a client that requires TLS stops there instead of running data connections past the
relay.

It listens on 127.0.0.1 only, on --listen-port or a free port, and prints the port as the first line of
its standard output. It stops on SIGTERM or SIGINT, when the process that started it ends, and after
--max-seconds in any case.
"""

import argparse
import asyncio
import ipaddress
import os
import re
import signal
import sys

LOOPBACK = "127.0.0.1"
CHUNK = 65536
QUEUED_CHUNKS = 256  # per direction: about 16 MiB in flight at most, then the sender is made to wait


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--target-port", type=int, required=True, help="the FTP server's control port")
    parser.add_argument("--target-host", default=LOOPBACK, help="the FTP server's loopback address")
    parser.add_argument("--listen-port", type=int, default=0, help="port to listen on (default: a free one)")
    parser.add_argument("--rtt-ms", type=float, default=50.0, help="round trip added, in ms (default 50)")
    parser.add_argument("--max-seconds", type=float, default=4 * 3600,
                        help="stop after this long whatever happens (default 4 hours)")
    parser.add_argument("--data-wait", type=float, default=120.0,
                        help="seconds a data port waits for its connection (default 120)")
    options = parser.parse_args()
    if not ipaddress.ip_address(options.target_host).is_loopback:
        parser.error("--target-host must be a loopback address")
    if options.rtt_ms < 0:
        parser.error("--rtt-ms must not be negative")
    return options


OPTIONS = parse_arguments()
HALF_RTT = OPTIONS.rtt_ms / 2000.0
HANDSHAKE = 3 * HALF_RTT

PASV_REPLY = re.compile(rb"^227[ -].*?(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3})")
EPSV_REPLY = re.compile(rb"^229[ -].*?\((.)\1\1(\d{1,5})\1\)")
PORT_COMMAND = re.compile(rb"^PORT +(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}) *\r?\n$", re.I)
EPRT_COMMAND = re.compile(rb"^EPRT +(.)([12])\1([^\r\n]+?)\1(\d{1,5})\1 *\r?\n$", re.I)
AUTH_COMMAND = re.compile(rb"^AUTH\b", re.I)
DATA_TASKS = set()  # the data connections' relays, each until both its ends have closed
# What went through, reported when the relay stops: a benchmark that ran past the relay shows here.
COUNTS = {"control": 0, "passive data": 0, "active data": 0}


def log(text):
    print(f"latency proxy: {text}", file=sys.stderr, flush=True)


def loopback_or_none(host):
    try:
        return host if ipaddress.ip_address(host).is_loopback else None
    except ValueError:
        return None


def close(writer):
    if writer is not None and not writer.is_closing():
        writer.transport.abort()


class Direction:
    """One way of one connection: what is read from reader reaches writer half a round trip later, in
    order. transform, when given, turns what was read into what is sent (the control connection's
    rewriting); it gets None at the end of the stream and returns the bytes to send then."""

    def __init__(self, reader, writer, transform=None):
        self.reader = reader
        self.writer = writer
        self.transform = transform
        self.queue = asyncio.Queue(QUEUED_CHUNKS)

    def inject(self, data, delay):
        """A reply the relay itself makes, as if it came from the far end."""
        self.queue.put_nowait((asyncio.get_running_loop().time() + delay, data))

    async def receive(self):
        """Ends with the end marker after the peer's FIN; a reset or an error ends it with an exception,
        which breaks off the whole connection."""
        loop = asyncio.get_running_loop()
        while True:
            data = await self.reader.read(CHUNK)
            at_end = not data
            if self.transform is not None:
                data = await self.transform(None if at_end else data)
            if data:
                await self.queue.put((loop.time() + HALF_RTT, data))
            if at_end:
                await self.queue.put((loop.time() + HALF_RTT, None))
                return

    async def send(self):
        loop = asyncio.get_running_loop()
        while True:
            due, data = await self.queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if self.writer.can_write_eof() and not self.writer.is_closing():
                    self.writer.write_eof()
                return
            self.writer.write(data)
            await self.writer.drain()


async def relay(near, far, established, to_far_transform=None, to_near_transform=None, session=None):
    """Relays between near (the side that connected to us: reader, writer) and far (a coroutine that
    connects onward). What near sends waits until the far side exists; both ways then pay half a round
    trip per segment. Ends when both ways have ended, or either side breaks off."""
    near_reader, near_writer = near
    far_writer = None
    to_far = Direction(near_reader, None, to_far_transform)
    tasks = [asyncio.ensure_future(to_far.receive())]
    try:
        await asyncio.sleep(max(0.0, established - asyncio.get_running_loop().time()))
        try:
            far_reader, far_writer = await far()
        except OSError as error:
            log(f"cannot connect onward: {error}")
            return
        to_far.writer = far_writer
        to_near = Direction(far_reader, near_writer, to_near_transform)
        if session is not None:
            session.to_client = to_near
        tasks += [asyncio.ensure_future(to_far.send()), asyncio.ensure_future(to_near.receive()),
                  asyncio.ensure_future(to_near.send())]
        # A reset or error on either side ends both: the other side sees its connection break, as it
        # would on a real line.
        done, _ = await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
        failures = [task.exception() for task in done if not task.cancelled() and task.exception() is not None]
        for failure in failures:
            if not isinstance(failure, OSError):
                log(f"relay failed: {failure!r}")
        if not failures and len(done) == len(tasks):
            # Both ways ended with a FIN: what is still buffered must arrive before the sockets close.
            for writer in (near_writer, far_writer):
                writer.close()
            await asyncio.gather(near_writer.wait_closed(), far_writer.wait_closed(), return_exceptions=True)
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        close(near_writer)
        close(far_writer)


class Session:
    """One control connection and the data ports it has opened."""

    def __init__(self):
        self.client_pending = b""
        self.server_pending = b""
        self.listener = None  # the data port waiting for its connection
        self.listener_timeout = None
        self.to_client = None  # set once the server side exists

    def drop_listener(self):
        if self.listener_timeout is not None:
            self.listener_timeout.cancel()
            self.listener_timeout = None
        if self.listener is not None:
            self.listener.close()
            self.listener = None

    async def open_data_port(self, host, port, kind):
        """Listens on a new loopback port whose one connection is relayed to host:port."""
        self.drop_listener()
        accepted = False

        async def on_connection(reader, writer):
            nonlocal accepted
            if accepted:
                close(writer)
                return
            accepted = True
            COUNTS[kind] += 1
            self.drop_listener()
            established = asyncio.get_running_loop().time() + HANDSHAKE
            task = asyncio.ensure_future(relay((reader, writer), lambda: asyncio.open_connection(host, port),
                                               established))
            DATA_TASKS.add(task)
            task.add_done_callback(DATA_TASKS.discard)

        self.listener = await asyncio.start_server(on_connection, LOOPBACK, 0)
        self.listener_timeout = asyncio.get_running_loop().call_later(OPTIONS.data_wait, self.drop_listener)
        return self.listener.sockets[0].getsockname()[1]

    @staticmethod
    def lines(pending, data):
        """Splits pending + data into the complete lines and what is left; at the end (data None)
        the rest goes out as it is."""
        if data is None:
            return ([pending] if pending else []), b""
        pending += data
        cut = pending.rfind(b"\n") + 1
        return pending[:cut].splitlines(keepends=True), pending[cut:]

    async def client_to_server(self, data):
        lines, self.client_pending = self.lines(self.client_pending, data)
        out = []
        for line in lines:
            if AUTH_COMMAND.match(line):
                # Answered here, one round trip later, as the server's reply would come.
                if self.to_client is not None:
                    self.to_client.inject(b"534 This relay carries clear FTP only.\r\n", 2 * HALF_RTT)
                continue
            match = PORT_COMMAND.match(line)
            if match:
                numbers = [int(x) for x in match.groups()]
                host = loopback_or_none(".".join(str(n) for n in numbers[:4]))
                if host is not None and numbers[4] < 256 and numbers[5] < 256:
                    port = await self.open_data_port(host, numbers[4] * 256 + numbers[5], "active data")
                    line = f"PORT 127,0,0,1,{port // 256},{port % 256}\r\n".encode()
                out.append(line)
                continue
            match = EPRT_COMMAND.match(line)
            if match:
                delimiter, family, address, client_port = match.groups()
                host = loopback_or_none(address.decode("ascii", "replace"))
                if host is not None and family == b"1":
                    port = await self.open_data_port(host, int(client_port), "active data")
                    d = delimiter.decode("latin-1")
                    line = f"EPRT {d}1{d}127.0.0.1{d}{port}{d}\r\n".encode("latin-1")
                out.append(line)
                continue
            out.append(line)
        return b"".join(out)

    async def server_to_client(self, data):
        lines, self.server_pending = self.lines(self.server_pending, data)
        out = []
        for line in lines:
            match = PASV_REPLY.match(line)
            if match:
                numbers = [int(x) for x in match.groups()]
                host = loopback_or_none(".".join(str(n) for n in numbers[:4]))
                if host is not None and numbers[4] < 256 and numbers[5] < 256:
                    port = await self.open_data_port(host, numbers[4] * 256 + numbers[5], "passive data")
                    line = f"227 Entering Passive Mode (127,0,0,1,{port // 256},{port % 256}).\r\n".encode()
                out.append(line)
                continue
            match = EPSV_REPLY.match(line)
            if match:
                port = await self.open_data_port(OPTIONS.target_host, int(match.group(2)), "passive data")
                line = f"229 Entering Extended Passive Mode (|||{port}|).\r\n".encode()
            out.append(line)
        return b"".join(out)

    async def run(self, reader, writer):
        established = asyncio.get_running_loop().time() + HANDSHAKE
        try:
            await relay((reader, writer), lambda: asyncio.open_connection(OPTIONS.target_host, OPTIONS.target_port),
                        established, self.client_to_server, self.server_to_client, session=self)
        finally:
            # A data connection already made runs on until its ends close it, as on a real line.
            self.drop_listener()


async def watch_parent(parent):
    while os.getppid() == parent:
        await asyncio.sleep(0.5)
    log("the process that started the relay has ended")


async def main():
    parent = os.getppid()
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(number, lambda: stop.done() or stop.set_result(None))
    sessions = set()

    async def on_control(reader, writer):
        task = asyncio.current_task()
        sessions.add(task)
        COUNTS["control"] += 1
        try:
            await Session().run(reader, writer)
        finally:
            sessions.discard(task)

    server = await asyncio.start_server(on_control, LOOPBACK, OPTIONS.listen_port)
    print(server.sockets[0].getsockname()[1], flush=True)
    watchers = [stop, asyncio.ensure_future(watch_parent(parent)),
                asyncio.ensure_future(asyncio.sleep(OPTIONS.max_seconds))]
    await asyncio.wait(watchers, return_when=asyncio.FIRST_COMPLETED)
    if watchers[2].done():
        log(f"stopping after {OPTIONS.max_seconds:g} s")
    server.close()
    tasks = list(sessions) + list(DATA_TASKS) + watchers[1:]
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    log("relayed " + ", ".join(f"{count} {name}" for name, count in COUNTS.items()) + " connections")


if __name__ == "__main__":
    asyncio.run(main())
