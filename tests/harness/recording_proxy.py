#!/usr/bin/python3
"""A TCP relay that records every byte a client sends to a server, as the server's side of the wire sees it.

Run by tests/harness/tls_ftp_servers.cpp in front of an FTP server's control port: the test then checks
that what crossed the wire was encrypted. It listens on 127.0.0.1 on a free port and prints that port as
the first line of its standard output.
"""

import argparse
import socket
import threading


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--target-port", type=int, required=True, help="the server's port on 127.0.0.1")
    parser.add_argument("--record", required=True, help="file that receives the bytes the clients send")
    return parser.parse_args()


OPTIONS = parse_arguments()
RECORD_LOCK = threading.Lock()


def pump(source, sink, record):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            if record:
                with RECORD_LOCK, open(OPTIONS.record, "ab") as out:
                    out.write(data)
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client):
    try:
        server = socket.create_connection(("127.0.0.1", OPTIONS.target_port))
    except OSError:
        client.close()
        return
    threading.Thread(target=pump, args=(client, server, True), daemon=True).start()
    threading.Thread(target=pump, args=(server, client, False), daemon=True).start()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        serve(client)


if __name__ == "__main__":
    main()
