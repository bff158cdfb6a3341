#!/usr/bin/env python3
"""Writes the mkcap description of es_exchanges.pcap: Elasticsearch-like HTTP exchanges between
clients on several ports and a server at 127.0.0.1:9200, each connection opened by a handshake and
closed by FIN. Deterministic: the same description every run."""
import sys

SERVER = "127.0.0.1:9200"
CONNECTIONS = 10
EXCHANGES = 30  # per connection
T0 = 1700000000.0

REQUESTS = [
    ("GET", "/_cluster/health", ""),
    ("POST", "/logs-2024/_search", '{"query":{"match":{"message":"error"}},"size":10}'),
    ("GET", "/products/_doc/%d", ""),
    ("PUT", "/products/_doc/%d", '{"name":"item %d","price":%d}'),
    ("POST", "/_bulk", '{"index":{"_index":"metrics"}}\n{"cpu":%d}\n'),
]


def esc(text):
    out = []
    for ch in text:
        if ch == "\r":
            out.append("\\r")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def fill(template, n):
    count = template.count("%d")
    return template % tuple([n] * count) if count else template


def main():
    lines = ["# " + l for l in __doc__.splitlines()]
    events = []  # (time, line)
    for c in range(CONNECTIONS):
        client = "127.0.0.1:%d" % (40000 + 17 * c)
        t = T0 + c * 0.003
        cseq, sseq = 1000 + c * 100000, 5000000 + c * 100000
        step = 0.0001

        def add(src, dst, flags, seq, ack, payload=None):
            nonlocal t
            t += step
            text = "%.6f eth %s %s %s %d %d" % (t, src, dst, flags, seq, ack)
            if payload is not None:
                text += " " + esc(payload)
            events.append((t, text))

        add(client, SERVER, "S", cseq, 0)
        add(SERVER, client, "SA", sseq, cseq + 1)
        cseq += 1
        sseq += 1
        add(client, SERVER, "A", cseq, sseq)
        for i in range(EXCHANGES):
            n = c * EXCHANGES + i
            method, path, body = REQUESTS[n % len(REQUESTS)]
            path, body = fill(path, n), fill(body, n)
            req = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:9200\r\nContent-Type: application/json\r\n" % (method, path)
            req += "Content-Length: %d\r\n\r\n%s" % (len(body), body)
            rbody = '{"took":%d,"timed_out":false,"result":"ok","n":%d}' % (n % 7 + 1, n)
            rsp = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (
                len(rbody), rbody)
            add(client, SERVER, "PA", cseq, sseq, req)
            cseq += len(req)
            add(SERVER, client, "PA", sseq, cseq, rsp)
            sseq += len(rsp)
            add(client, SERVER, "A", cseq, sseq)
            t += 0.002
        add(client, SERVER, "FA", cseq, sseq)
        add(SERVER, client, "FA", sseq, cseq + 1)
        add(client, SERVER, "A", cseq + 1, sseq + 1)
    events.sort(key=lambda e: e[0])
    lines += [e[1] for e in events]
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
