#!/usr/bin/python3
"""The FTP server of the test harness: pyftpdlib over one folder, with the faults the client tests need.

Run by tests/harness/ftp_server.cpp with Debian's /usr/bin/python3 (python3-pyftpdlib). It listens on
127.0.0.1 (or the --listen address) on a free port and prints that port as the first line of its
standard output.
"""

import argparse
import logging
import os
import socket
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import (ActiveDTP, DTPHandler, FTPHandler, ThrottledDTPHandler, TLS_DTPHandler,
                                TLS_FTPHandler)
from pyftpdlib.servers import FTPServer


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True, help="folder served as /")
    parser.add_argument("--listen", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--user", help="account name (with --password)")
    parser.add_argument("--password", default="")
    parser.add_argument("--anonymous", action="store_true", help="also accept anonymous logins")
    parser.add_argument("--writable", action="store_true", help="the account may upload, rename, delete, make folders")
    parser.add_argument("--transcript", help="file that receives every command line, the password masked")
    parser.add_argument("--transfer-log", help="file that receives a line per file transfer: the command, the "
                                               "path, completed=0 or 1 and the bytes sent")
    parser.add_argument("--listing", choices=["unix", "msdos"], default="unix", help="format of LIST lines")
    parser.add_argument("--break-after", type=int, metavar="N",
                        help="a RETR sends N bytes and then breaks off as --break-mode says")
    parser.add_argument("--break-mode", choices=["data", "control", "stall"], default="data",
                        help="data: close the data connection and answer 426; control: close the control "
                             "connection too; stall: stop sending and keep both connections open")
    parser.add_argument("--break-once", action="store_true",
                        help="only the first RETR that reaches --break-after bytes breaks off")
    parser.add_argument("--max-cons-per-ip", type=int, default=0, metavar="N",
                        help="more control connections from one address are answered 421 and closed")
    parser.add_argument("--mute-from", metavar="COMMAND",
                        help="from this command on, read commands but answer none")
    parser.add_argument("--refuse", action="append", default=[], metavar="COMMAND",
                        help="answer this command with 502 (repeatable)")
    parser.add_argument("--pasv-address", help="address that PASV replies name instead of the real one")
    parser.add_argument("--intruder-from", metavar="ADDRESS",
                        help="before each active-mode data connection, connect to the client's data port "
                             "from this address and send bytes that do not belong to the file")
    parser.add_argument("--throttle", type=int, metavar="BYTES",
                        help="send at most about BYTES bytes per second on each data connection, like a slow link")
    parser.add_argument("--flood-after-transfer", action="store_true",
                        help="after the final reply of a transfer, keep sending complete 226 replies")
    parser.add_argument("--endless-line-to", metavar="COMMAND",
                        help="answer this command with a reply line that never ends")
    parser.add_argument("--trickle-reply-to", metavar="COMMAND",
                        help="answer this command with a multi-line reply that comes one byte at a time "
                             "and never ends")
    parser.add_argument("--tls-cert", metavar="PEM",
                        help="offer explicit TLS (AUTH TLS) with this certificate and key")
    parser.add_argument("--tls-data-clear", action="store_true",
                        help="with --tls-cert: accept PROT P but keep the data connections in clear")
    parser.add_argument("--echo-password", action="store_true",
                        help="repeat the account's password in the reply to a successful login")
    parser.add_argument("--greeting", choices=["normal", "silent", "drip"], default="normal",
                        help="silent: accept connections and never greet; drip: send the greeting one byte "
                             "every --drip-seconds, for ever")
    parser.add_argument("--drip-seconds", type=float, default=2.0, metavar="SECONDS")
    parser.add_argument("--silent-login-after", type=int, default=0, metavar="N",
                        help="from the Nth control connection on, answer no USER (the first N-1 are served)")
    parser.add_argument("--active-refused", action="store_true",
                        help="answer every PORT and EPRT with 425, as a server whose active-mode connections "
                             "cannot get through a firewall")
    parser.add_argument("--stock", action="store_true",
                        help="pyftpdlib as Debian ships it, none of the harness's faults or mending: its "
                             "active-mode connector closes a descriptor number that another connection may "
                             "own by then (no transcript is written)")
    return parser.parse_args()


OPTIONS = parse_arguments()
INTRUDER_BYTES = b"INTRUDER DATA THAT MUST NOT REACH THE FILE\r\n"


class MsDosFS(AbstractedFS):
    """LIST lines as IIS prints them: "01-16-02  11:14AM       <DIR>          name"."""

    def format_list(self, basedir, listing, ignore_err=True):
        for basename in listing:
            try:
                st = self.lstat(os.path.join(basedir, basename))
            except OSError:
                if ignore_err:
                    continue
                raise
            when = time.strftime("%m-%d-%y  %I:%M%p", time.gmtime(st.st_mtime))
            if os.path.isdir(os.path.join(basedir, basename)):
                column = "       <DIR>         "
            else:
                column = str(st.st_size).rjust(21)
            line = "%s%s %s\r\n" % (when, column, basename)
            yield line.encode("utf8", self.cmd_channel.unicode_errors)


class FaultyDTPHandler(DTPHandler):
    """A data connection that sends only --break-after bytes of a file, then breaks off."""

    _stalled = False
    broke_once = False  # with --break-once: a transfer of this server has broken off

    def send(self, data):
        # file_obj is set only for RETR; listings pass through untouched.
        if OPTIONS.break_after is None or self.file_obj is None:
            return super().send(data)
        if OPTIONS.break_once and FaultyDTPHandler.broke_once and not self._stalled:
            return super().send(data)
        if self._stalled:
            return 0
        room = OPTIONS.break_after - self.tot_bytes_sent
        if room > 0:
            return super().send(data[:room])
        self._stalled = True
        FaultyDTPHandler.broke_once = True
        if OPTIONS.break_mode != "stall":
            # Leave the send loop first; the bytes already sent still reach the client before the FIN.
            self.ioloop.call_later(0, self._break_off)
        return 0

    def writable(self):
        return not self._stalled and super().writable()

    def _break_off(self):
        if OPTIONS.break_mode == "control":
            self._resp = ()
            cmd_channel = self.cmd_channel
            self.close()
            cmd_channel.close()
        else:
            self._resp = ("426 Connection closed; transfer aborted.", logging.info)
            self.close()


class HandingOverActiveDTP(ActiveDTP):
    """pyftpdlib's connector of an active-mode data connection, forgetting the socket it hands over.

    pyftpdlib keeps the connector once the data connection is made and closes it at the session's next
    PORT or at its end. That close takes the connector's old descriptor number out of the poller, and by
    then the number may belong to another session's connection, which is then never served again: with
    several clients in active mode at once, sessions stall until they time out.
    """

    def handle_connect(self):
        super().handle_connect()
        channel = self.cmd_channel.data_channel
        if channel is not None and channel._fileno == self._fileno:
            self._fileno = None
            self.socket = None


class HarnessFaults:
    # Names are bytes on the product's servers (GBK); they go through unchanged both ways.
    unicode_errors = "surrogateescape"
    active_dtp = HandingOverActiveDTP
    auth_failed_timeout = 0
    permit_foreign_addresses = False
    banner = "harness FTP server ready."

    _muted = False

    def push(self, s):
        # Past FTPHandler.push, which would encode the text as strict UTF-8.
        super(FTPHandler, self).push(s.encode("utf8", self.unicode_errors))

    def respond(self, resp, logfun=logging.debug):
        super().respond(resp, logfun)
        if OPTIONS.flood_after_transfer and resp.startswith("226"):
            self.ioloop.call_later(0, self._flood)

    def _flood(self):
        if not self.connected:
            return
        # Only when the previous lines have left, so that the server's own memory stays bounded.
        if not self.producer_fifo:
            self.push("226 Transfer complete.\r\n" * 1000)
        self.ioloop.call_later(0.001, self._flood)

    def _trickle(self, text, at, every=0.02):
        if not self.connected:
            return
        self.push(text[at % len(text)])
        self.ioloop.call_later(every, self._trickle, text, at + 1, every)

    connections = 0  # control connections this server has taken
    _number = 0  # which of them this one is

    def handle(self):
        HarnessFaults.connections += 1
        self._number = HarnessFaults.connections
        if OPTIONS.greeting == "silent":
            self.on_connect()
        elif OPTIONS.greeting == "drip":
            self.on_connect()
            self._trickle("220 harness FTP server, one byte at a time.\r\n", 0, OPTIONS.drip_seconds)
        else:
            super().handle()

    def pre_process_command(self, line, cmd, arg):
        if OPTIONS.transcript:
            shown = "PASS ****" if cmd == "PASS" else line
            with open(OPTIONS.transcript, "ab") as transcript:
                transcript.write(shown.encode("utf8", self.unicode_errors) + b"\n")
        if OPTIONS.mute_from and cmd == OPTIONS.mute_from.upper():
            self._muted = True
        if cmd == "USER" and 0 < OPTIONS.silent_login_after <= self._number:
            self._muted = True
        if self._muted:
            return
        if OPTIONS.active_refused and cmd in ("PORT", "EPRT"):
            self.respond("425 Can't open data connection.")
            return
        if cmd in (name.upper() for name in OPTIONS.refuse):
            self.respond("502 Command not implemented.")
            return
        if OPTIONS.endless_line_to and cmd == OPTIONS.endless_line_to.upper():
            self.push("213 " + "9" * 100000)
            return
        if OPTIONS.trickle_reply_to and cmd == OPTIONS.trickle_reply_to.upper():
            self.push("213-")
            self._trickle("still coming\r\n", 0)
            return
        super().pre_process_command(line, cmd, arg)

    def log_transfer(self, cmd, filename, receive, completed, elapsed, bytes):
        if OPTIONS.transfer_log:
            line = "%s %s completed=%d bytes=%d\n" % (cmd, self.fs.fs2ftp(filename), 1 if completed else 0, bytes)
            with open(OPTIONS.transfer_log, "ab") as log:
                log.write(line.encode("utf8", self.unicode_errors))
        super().log_transfer(cmd, filename, receive, completed, elapsed, bytes)

    def _make_eport(self, ip, port):
        if OPTIONS.intruder_from:
            # No error is caught here: an intruder that cannot get through would make the test vacuous,
            # so its failure closes the session and fails the test instead.
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as intruder:
                intruder.bind((OPTIONS.intruder_from, 0))
                intruder.connect((ip, port))
                intruder.sendall(INTRUDER_BYTES)
        super()._make_eport(ip, port)


class HarnessHandler(HarnessFaults, FTPHandler):
    dtp_handler = FaultyDTPHandler


class ThrottledFaultyDTPHandler(FaultyDTPHandler, ThrottledDTPHandler):
    pass


class TlsFaultyDTPHandler(FaultyDTPHandler, TLS_DTPHandler):
    pass


class TlsHarnessHandler(HarnessFaults, TLS_FTPHandler):
    dtp_handler = TlsFaultyDTPHandler
    tls_control_required = True
    tls_data_required = True

    def ftp_PROT(self, line):
        super().ftp_PROT(line)
        if OPTIONS.tls_data_clear:
            self._prot = False


def stock_main():
    """What `python3 -m pyftpdlib` runs, with the harness's account: nothing of ours in the handler."""
    authorizer = DummyAuthorizer()
    if OPTIONS.user:
        authorizer.add_user(OPTIONS.user, OPTIONS.password, OPTIONS.root, perm="elradfmw" if OPTIONS.writable else "elr")
    if OPTIONS.anonymous:
        authorizer.add_anonymous(OPTIONS.root)
    handler = FTPHandler
    handler.authorizer = authorizer
    server = FTPServer((OPTIONS.listen, 0), handler)
    print(server.address[1], flush=True)
    server.serve_forever(handle_exit=True)


def main():
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    if OPTIONS.stock:
        return stock_main()
    authorizer = DummyAuthorizer()
    if OPTIONS.user:
        welcome = "Login successful."
        if OPTIONS.echo_password:
            welcome = "Login successful with password " + OPTIONS.password + "."
        authorizer.add_user(OPTIONS.user, OPTIONS.password, OPTIONS.root,
                            perm="elradfmw" if OPTIONS.writable else "elr", msg_login=welcome)
    if OPTIONS.anonymous:
        authorizer.add_anonymous(OPTIONS.root)
    handler = HarnessHandler
    if OPTIONS.tls_cert:
        handler = TlsHarnessHandler
        handler.certfile = OPTIONS.tls_cert
        # The fault keeps the data in clear after PROT P; the server must not then refuse the data commands.
        handler.tls_data_required = not OPTIONS.tls_data_clear
    handler.authorizer = authorizer
    if OPTIONS.listing == "msdos":
        handler.abstracted_fs = MsDosFS
    if OPTIONS.pasv_address:
        handler.masquerade_address = OPTIONS.pasv_address
    if OPTIONS.break_after is not None:
        # sendfile() bypasses send(), where the break is made.
        handler.use_sendfile = False
    if OPTIONS.throttle:
        ThrottledFaultyDTPHandler.write_limit = OPTIONS.throttle
        handler.dtp_handler = ThrottledFaultyDTPHandler
        handler.use_sendfile = False

    server = FTPServer((OPTIONS.listen, 0), handler)
    server.max_cons_per_ip = OPTIONS.max_cons_per_ip
    print(server.address[1], flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
