#!/usr/bin/python3
"""An https server that serves a folder as any web server does, except for one file, which it misbehaves on.

Run by tests/harness/web_servers.cpp for what nginx cannot be made to do: fall silent in the middle of a
file with the connection still open, or send a file without announcing its length and never end it.
It speaks HTTP/1.1 over TLS with the given certificate, listens on 127.0.0.1 on a free port and prints
that port as the first line of its standard output. Every answer is recorded as a line of the log:
"<method> <path> <status> <bytes sent>", the misbehaving file's once its connection has ended.
"""

import argparse
import http.server
import os
import ssl
import threading


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True, help="the folder served")
    parser.add_argument("--certificate", required=True, help="PEM of the server's certificate")
    parser.add_argument("--key", required=True, help="PEM of its key")
    parser.add_argument("--log", required=True, help="file that receives a line per answer")
    parser.add_argument("--path", required=True, help="the file misbehaved on, as requested")
    parser.add_argument(
        "--behaviour",
        required=True,
        choices=["stall", "endless"],
        help="stall: announce the file's length, send --after bytes of it and then nothing, the connection "
        "held open; endless: announce no length and send bytes until the client goes",
    )
    parser.add_argument("--after", type=int, default=0, help="bytes sent before the stall")
    return parser.parse_args()


OPTIONS = parse_arguments()
LOG_LOCK = threading.Lock()


def log(line):
    with LOG_LOCK, open(OPTIONS.log, "a", encoding="utf-8") as out:
        out.write(line + "\n")


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=OPTIONS.root, **kwargs)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def misbehave(self):
        sent = 0
        try:
            if OPTIONS.behaviour == "stall":
                with open(os.path.join(OPTIONS.root, self.path.lstrip("/")), "rb") as source:
                    content = source.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                self.wfile.write(content[: OPTIONS.after])
                self.wfile.flush()
                sent = OPTIONS.after
                # Silent, the connection open, until the client gives up.
                self.connection.settimeout(None)
                while self.connection.recv(4096):
                    pass
            else:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                block = b"\x5a" * 65536
                while True:
                    self.wfile.write(block)
                    sent += len(block)
        except (OSError, ssl.SSLError):
            pass
        finally:
            log("%s %s 200 %d" % (self.command, self.path, sent))
            self.close_connection = True

    def do_GET(self):  # noqa: N802 - the base class's name
        if self.path == OPTIONS.path:
            self.misbehave()
            return
        super().do_GET()

    def send_head(self):
        result = super().send_head()
        if self.command == "HEAD" or result is None:
            log("%s %s %s -" % (self.command, self.path, "200" if result else "404"))
        return result

    def copyfile(self, source, outputfile):
        data = source.read()
        outputfile.write(data)
        log("%s %s 200 %d" % (self.command, self.path, len(data)))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(OPTIONS.certificate, OPTIONS.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
