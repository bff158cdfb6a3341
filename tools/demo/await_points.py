#!/usr/bin/env python3
"""Waits until the aggregator sink's points count every request of the Node.js client's record, and
then two more seconds of samples, so that the rest of that second's points are in as well. Bounded:
gives up after TIMEOUT seconds with a line on standard error (and status 1).

    await_points.py POINTS.jsonl RECORD.json [TIMEOUT]
"""
import json
import sys
import time


def main():
    points_path, record_path = sys.argv[1], sys.argv[2]
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 15
    with open(record_path) as f:
        wanted = len(json.load(f)["requests"])
    deadline = time.monotonic() + timeout
    counted, counted_at, latest, offset = 0, None, 0, 0
    with open(points_path, "rb") as f:
        while time.monotonic() < deadline:
            f.seek(offset)
            chunk = f.read()
            # Only whole lines: the sink may be half way through writing the last one.
            chunk = chunk[:chunk.rfind(b"\n") + 1]
            offset += len(chunk)
            for line in chunk.decode().splitlines():
                p = json.loads(line)
                latest = max(latest, p["ts"])
                if p["name"] == "host.totals.queries.tput":
                    counted += p["value"]
                    if counted_at is None and counted >= wanted:
                        counted_at = p["ts"]
            if counted_at is not None and latest >= counted_at + 2:
                return 0
            time.sleep(0.1)
    print("await_points: after %gs the aggregator sink counted %d of the client's %d requests"
          % (timeout, counted, wanted), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
