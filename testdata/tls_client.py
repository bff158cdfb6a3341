#!/usr/bin/env python3
"""A small HTTPS client over Python's ssl for the TLS captures: sends a fixed set of requests on one
connection, then opens a second connection that resumes the first one's session, and sends them again.

Usage: tls_client.py PORT CA_FILE KEYLOG_FILE VERSION   (VERSION: 1.2 or 1.3)
Prints "resumed True" when the second connection resumed the session (a ticket in TLS 1.2, a
pre-shared key in TLS 1.3).
"""
import socket
import ssl
import sys

REQUESTS = [
    ("GET", "/", b""),
    ("POST", "/books/_search", b'{"query":{"match":{"title":"tls"}},"size":2}'),
    ("GET", "/missing/_search", b""),
]


def read_answer(f):
    status = f.readline()
    length = 0
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode().partition(":")
        if name.lower() == "content-length":
            length = int(value)
    f.read(length)
    return status.split()[1].decode()


def run(ctx, port, session=None):
    raw = socket.create_connection(("127.0.0.1", port))
    s = ctx.wrap_socket(raw, server_hostname="localhost", session=session)
    f = s.makefile("rb")
    for method, path, body in REQUESTS:
        head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        head += f"Content-Length: {len(body)}\r\n\r\n"
        s.sendall(head.encode() + body)
        read_answer(f)
    reused = s.session_reused
    sess = s.session
    f.close()
    s.close()
    return sess, reused


def main():
    port, ca, keylog, version = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    ctx = ssl.create_default_context(cafile=ca)
    ctx.keylog_filename = keylog
    v = ssl.TLSVersion.TLSv1_3 if version == "1.3" else ssl.TLSVersion.TLSv1_2
    ctx.minimum_version = ctx.maximum_version = v
    sess, _ = run(ctx, port)
    _, reused = run(ctx, port, sess)
    print("resumed", reused)


if __name__ == "__main__":
    main()
