#!/usr/bin/env python3
"""Prints what the agent reported in a demo run: the telemetry points the aggregator sink received and
the requests the API sink recorded; with the Node.js client's record, also what the client itself saw.

    summary.py POINTS.jsonl REQUESTS.jsonl [RECORD.json]
"""
import base64
import collections
import json
import sys


def load(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def body_of(request):
    if "body" in request:
        try:
            return json.loads(request["body"])
        except (TypeError, ValueError):
            return request["body"]
    return None


def main():
    points, requests = load(sys.argv[1]), load(sys.argv[2])
    by_second = collections.defaultdict(dict)
    for p in points:
        by_second[p["ts"]][p["name"]] = p["value"]

    print("\n== Per second (from the aggregator sink)")
    print("%-10s %10s %14s %8s %12s %12s" % ("second", "exchanges", "p99 latency", "errors", "opened (all)",
                                             "closed (all)"))
    for ts in sorted(by_second):
        s = by_second[ts]
        # Connection events are running totals of the sniffer event task.
        opened = sum(v for k, v in s.items() if k.startswith("agents.") and ".open." in k and k.endswith(".tput"))
        closed = sum(v for k, v in s.items() if k.startswith("agents.") and ".close." in k and k.endswith(".tput"))
        count = s.get("host.totals.queries.tput")
        p99 = s.get("host.totals.queries.p99_latency_us")
        errors = s.get("host.totals.queries.errors.tput", 0)
        if count is None and not opened and not closed:
            continue
        print("%-10s %10s %14s %8d %12d %12d" % (ts, int(count or 0), "%.0f us" % p99 if p99 is not None else "-",
                                                  errors, opened, closed))

    # Digest texts come with the digests the agent queued for the service.
    digests = {}
    for r in requests:
        if r["method"] == "PUT" and r["path"].endswith("/queries"):
            for q in body_of(r) or []:
                digests["%016x" % int(q["id"])] = q.get("digest", "")
    families = collections.defaultdict(lambda: {"count": 0, "p99": 0, "errors": 0})
    for p in points:
        parts = p["name"].split(".")
        if len(parts) >= 5 and parts[0] == "host" and parts[1] == "queries" and len(parts[3]) == 16:
            f = families[parts[3]]
            rest = ".".join(parts[4:])
            if rest == "tput":
                f["count"] += p["value"]
            elif rest == "p99_latency_us":
                f["p99"] = max(f["p99"], p["value"])
            elif rest == "errors.tput":
                f["errors"] += p["value"]
    if families:
        for title, key in (("count", "count"), ("p99 latency", "p99")):
            print("\n== Top query shapes by %s" % title)
            print("%8s %12s %7s  %s" % ("count", "p99 (us)", "errors", "shape"))
            for qid, f in sorted(families.items(), key=lambda kv: -kv[1][key])[:8]:
                print("%8d %12.0f %7d  %s" % (f["count"], f["p99"], f["errors"], digests.get(qid, "(id %s)" % qid)[:110]))

    dbs = collections.Counter()
    for p in points:
        parts = p["name"].split(".")
        if len(parts) == 4 and parts[:2] == ["host", "dbs"] and parts[-1] == "tput":
            dbs[parts[2]] += p["value"]
    if dbs:
        print("\n== Indices: " + ", ".join("%s %d" % kv for kv in dbs.most_common(8)))

    capture = {k.split(".")[-2]: v for p in points for k, v in [(p["name"], p["value"])] if ".libpcap." in k}
    if capture:
        print("\n== Capture: " + ", ".join("%s %d" % kv for kv in sorted(capture.items())))

    print("\n== What went to the service API (from the API sink)")
    kinds = collections.Counter()
    for r in requests:
        path = r["path"]
        if path.endswith("/checkin"):
            kinds["check-ins"] += 1
        elif path.endswith("/features"):
            kinds["feature updates"] += 1
        elif path.endswith("/queries"):
            kinds["digest batches (%d digests)" % len(body_of(r) or [])] += 1
        elif path.endswith("/events"):
            kinds["event: %s" % (body_of(r) or {}).get("type", "?")] += 1
        elif "/config" in path:
            kinds["%s %s" % (r["method"], "configuration")] += 1
        else:
            kinds["%s %s" % (r["method"], path)] += 1
    for k, n in sorted(kinds.items()):
        print("  %-40s %d" % (k, n))
    print("\n%d telemetry points in %d seconds, %d API requests." % (len(points), len(by_second), len(requests)))
    if len(sys.argv) > 3:
        with open(sys.argv[3]) as f:
            record = json.load(f)["requests"]
        statuses = collections.Counter(r["status"] for r in record)
        print("The client's own record: %d requests, answered %s." % (
            len(record), ", ".join("%d x%d" % kv for kv in sorted(statuses.items()))))


if __name__ == "__main__":
    main()
