#!/usr/bin/python3
"""Something that answers as a MySQL server, to see what a client hands over when asked for its password.

It greets as MariaDB does, offering mysql_native_password, and then asks the client to switch to the
authentication plug-in given (mysql_clear_password, or dialog as the PAM plug-in uses it), so that a
client that follows sends its password as it is. Every byte the client sent after the greeting is
written to the record file (after TLS, when --cert is given, the bytes inside it). The server accepts
the login whatever arrives, then closes.

Usage: mysql_impostor.py <record file> <plug-in> [--cert cert.pem --key key.pem]
Prints the port it listens on, one line, then serves one client.
"""

import socket
import ssl
import struct
import sys

CLIENT_LONG_PASSWORD = 0x1
CLIENT_CONNECT_WITH_DB = 0x8
CLIENT_PROTOCOL_41 = 0x200
CLIENT_SSL = 0x800
CLIENT_SECURE_CONNECTION = 0x8000
CLIENT_MULTI_STATEMENTS = 0x10000
CLIENT_MULTI_RESULTS = 0x20000
CLIENT_PLUGIN_AUTH = 0x80000


def packet(sequence, payload):
    return struct.pack("<I", len(payload))[:3] + bytes([sequence]) + payload


def read_packet(connection):
    header = b""
    while len(header) < 4:
        chunk = connection.recv(4 - len(header))
        if not chunk:
            return None, b""
        header += chunk
    length = header[0] | header[1] << 8 | header[2] << 16
    payload = b""
    while len(payload) < length:
        chunk = connection.recv(length - len(payload))
        if not chunk:
            break
        payload += chunk
    return header[3], payload


def greeting(tls):
    capabilities = (CLIENT_LONG_PASSWORD | CLIENT_CONNECT_WITH_DB | CLIENT_PROTOCOL_41 | CLIENT_SECURE_CONNECTION
                    | CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS | CLIENT_PLUGIN_AUTH)
    if tls:
        capabilities |= CLIENT_SSL
    scramble = b"abcdefghijklmnopqrst"
    return (b"\x0a" + b"5.5.5-10.11.0-MariaDB-impostor\x00" + struct.pack("<I", 7) + scramble[:8] + b"\x00"
            + struct.pack("<H", capabilities & 0xFFFF) + b"\x08" + struct.pack("<H", 2)
            + struct.pack("<H", capabilities >> 16) + bytes([21]) + b"\x00" * 10 + scramble[8:] + b"\x00"
            + b"mysql_native_password\x00")


def switch_request(plugin):
    if plugin == "dialog":
        # The PAM plug-in's question: the last one, a password ("\x05"), then its prompt.
        return b"\xfe" + b"dialog\x00" + b"\x05Password: "
    return b"\xfe" + plugin.encode() + b"\x00"


def serve(connection, record, plugin, context):
    received = []
    connection.sendall(packet(0, greeting(context is not None)))
    sequence, payload = read_packet(connection)
    if sequence is None:
        return received
    if context is not None and len(payload) == 32:
        # The client's short answer asks for TLS; its real answer follows inside it.
        connection = context.wrap_socket(connection, server_side=True)
        sequence, payload = read_packet(connection)
        if sequence is None:
            return received
    received.append(payload)
    connection.sendall(packet(sequence + 1, switch_request(plugin)))
    sequence, payload = read_packet(connection)
    if sequence is not None:
        received.append(payload)
        ok = b"\x00\x00\x00\x02\x00\x00\x00"
        connection.sendall(packet(sequence + 1, ok))
        # Whatever the client sends next (a query) is recorded too, until it closes.
        connection.settimeout(5)
        try:
            while True:
                sequence, payload = read_packet(connection)
                if sequence is None:
                    break
                received.append(payload)
                if payload[:1] == b"\x01":  # COM_QUIT
                    break
                connection.sendall(packet(sequence + 1, ok))
        except (OSError, ssl.SSLError):
            pass
    return received


def main():
    record = sys.argv[1]
    plugin = sys.argv[2]
    context = None
    if "--cert" in sys.argv:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[sys.argv.index("--cert") + 1], sys.argv[sys.argv.index("--key") + 1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    received = []
    try:
        received = serve(connection, record, plugin, context)
    except (OSError, ssl.SSLError):
        pass
    finally:
        with open(record, "wb") as out:
            out.write(b"".join(received))
        connection.close()


if __name__ == "__main__":
    main()
