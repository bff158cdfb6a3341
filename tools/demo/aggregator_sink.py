#!/usr/bin/env python3
"""A local stand-in for the aggregator agent: receives the agent's telemetry on UDP in the binary
packet format and writes each point as one JSON line {"host", "ts", "name", "type", "value"}.

    aggregator_sink.py --out points.jsonl      (prints "PORT <n>" once it listens on 127.0.0.1)
"""
import argparse
import json
import socket
import struct
import sys


def decode(packet):
    """The points of one binary packet; raises ValueError on a malformed one."""
    if len(packet) < 16:
        raise ValueError("short packet")
    total, count, host, ts = struct.unpack(">HHQI", packet[:16])
    if total != len(packet):
        raise ValueError("length field %d for %d bytes" % (total, len(packet)))
    points, at = [], 16
    for _ in range(count):
        value, kind, n = struct.unpack(">dcB", packet[at:at + 10])
        name = packet[at + 10:at + 10 + n].decode()
        points.append({"host": host, "ts": ts, "name": name, "type": kind.decode(), "value": value})
        at += 10 + n
    if at != len(packet):
        raise ValueError("trailing bytes")
    return points


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    with open(args.out, "a", buffering=1) as out:
        while True:
            packet = sock.recv(65536)
            if not packet:
                continue  # the agent's start-up probe
            try:
                for p in decode(packet):
                    out.write(json.dumps(p) + "\n")
            except ValueError as e:
                print("aggregator_sink: bad packet: %s" % e, file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
