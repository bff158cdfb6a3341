#!/usr/bin/env python3
"""A local stand-in for the parameter store's GetParametersByPath and the instance metadata service.

It checks each request the way the real service does: the Signature Version 4 signature is computed
again from the request and the secret of the access key, and a mismatch gets the service's
InvalidSignatureException answer. Parameters are served a page at a time with continuation tokens.

Usage: ssm_server.py CONFIG.json LOG.jsonl
A PUT of a JSON object to /__config merges it into CONFIG (tests switch behaviour without a restart).
Prints "PORT <n>" on standard output once it listens on 127.0.0.1 (port 0: the system picks one).
Each request is appended to LOG.jsonl as one JSON object. Stop it with SIGTERM.

CONFIG keys:
  region        the region the signature scope must name (default "us-east-1")
  keys          {"ACCESS_KEY_ID": {"secret": "...", "token": "session token or absent"}}
  parameters    [{"Name": ..., "Value": ...}]: served in pages of page_size for the direct children of Path
  page_size     default 10
  pages         {"/path/": [{"token": incoming NextToken or "", "Parameters": [...], "NextToken": "..."}]}
                explicit pages, used instead of `parameters` for the paths they name
  fail          {"status": 500, "type": "InternalServerError", "message": "...", "times": n}; n < 0: always
  empty_answer  true: answer 200 with an empty body
  imds          {"token": "...", "region": "...", "role": "...", "credentials": {...}}
"""

import datetime
import hashlib
import hmac
import json
import re
import signal
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONFIG = {}
LOG_PATH = None
LOG_LOCK = threading.Lock()
STATE = {"failures": 0}

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request,\s*"
    r"SignedHeaders=([a-z0-9;\-]+),\s*Signature=([0-9a-f]{64})$")

SIG_MISMATCH = ("The request signature we calculated does not match the signature you provided. "
                "Check your AWS Secret Access Key and signing method. "
                "Consult the service documentation for details.")


def log(entry):
    with LOG_LOCK, open(LOG_PATH, "a") as f:
        f.write(json.dumps(entry) + "\n")


def hmac_sha256(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def expected_signature(secret, method, path, query, headers, signed, body, amz_date, scope):
    canon_headers = "".join(
        "%s:%s\n" % (h, " ".join(headers.get(h, "").strip().split())) for h in signed)
    canon = "\n".join([method, path, query, canon_headers, ";".join(signed),
                       hashlib.sha256(body).hexdigest()])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canon.encode()).hexdigest()])
    date, region, service, _ = scope.split("/")
    k = hmac_sha256(("AWS4" + secret).encode(), date)
    k = hmac_sha256(k, region)
    k = hmac_sha256(k, service)
    k = hmac_sha256(k, "aws4_request")
    return hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="application/x-amz-json-1.1", extra=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    @staticmethod
    def error(status, typ, message):
        return status, json.dumps({"__type": "com.amazonaws.ssm#" + typ, "message": message}), typ

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    # ---- instance metadata ----
    def imds(self, method):
        cfg = CONFIG.get("imds")
        entry = {"service": "imds", "method": method, "path": self.path,
                 "token": self.headers.get("X-aws-ec2-metadata-token")}
        if cfg is None:
            log(entry)
            return self.reply(404, "", "text/plain")
        if method == "PUT" and self.path == "/latest/api/token":
            if not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
                log(entry)
                return self.reply(400, "", "text/plain")
            log(entry)
            return self.reply(200, cfg["token"], "text/plain")
        if method != "GET":
            log(entry)
            return self.reply(405, "", "text/plain")
        if self.headers.get("X-aws-ec2-metadata-token") != cfg["token"]:
            log(entry)
            return self.reply(401, "", "text/plain")
        log(entry)
        base = "/latest/meta-data/"
        routes = {
            base + "placement/region": cfg.get("region", ""),
            base + "iam/security-credentials/": cfg.get("role", ""),
            base + "iam/security-credentials/" + cfg.get("role", ""): json.dumps(
                dict({"Code": "Success", "Type": "AWS-HMAC"}, **cfg.get("credentials", {}))),
        }
        if self.path in routes and routes[self.path]:
            return self.reply(200, routes[self.path], "text/plain")
        return self.reply(404, "", "text/plain")

    def do_PUT(self):
        body = self.read_body()
        if self.path == "/__config":
            # Test control: merge keys into the configuration and start counting failures anew.
            CONFIG.update(json.loads(body))
            STATE["failures"] = 0
            return self.reply(200, "{}")
        self.imds("PUT")

    def do_GET(self):
        self.imds("GET")

    # ---- GetParametersByPath ----
    def do_POST(self):
        body = self.read_body()
        entry = {"service": "ssm", "method": "POST", "path": self.path,
                 "target": self.headers.get("X-Amz-Target")}
        try:
            entry["body"] = json.loads(body or b"null")
        except ValueError:
            entry["body"] = None
        status, answer, entry["outcome"] = self.serve(body, entry)
        # Logged before answering, so that a client that has its answer finds its request in the log.
        log(entry)
        self.reply(status, answer)

    def check_signature(self, body, entry):
        auth = self.headers.get("Authorization")
        if not auth:
            return self.error(400, "MissingAuthenticationTokenException", "Missing Authentication Token")
        m = AUTH_RE.match(auth)
        if not m:
            return self.error(400, "IncompleteSignatureException", "Authorization header is malformed")
        key_id, date, region, service, signed_text, signature = m.groups()
        signed = signed_text.split(";")
        entry["signed_headers"] = signed
        key = CONFIG.get("keys", {}).get(key_id)
        if key is None:
            return self.error(400, "UnrecognizedClientException",
                              "The security token included in the request is invalid.")
        amz_date = self.headers.get("X-Amz-Date", "")
        if "host" not in signed or "x-amz-date" not in signed or not amz_date.startswith(date):
            return self.error(400, "IncompleteSignatureException",
                              "Signature must cover host and x-amz-date")
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        skew = abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds())
        if skew > 15 * 60:
            return self.error(400, "InvalidSignatureException", "Signature expired")
        if region != CONFIG.get("region", "us-east-1") or service != "ssm":
            return self.error(400, "InvalidSignatureException",
                              "Credential should be scoped to a valid region and service")
        if key.get("token") is not None and self.headers.get("X-Amz-Security-Token") != key["token"]:
            return self.error(400, "UnrecognizedClientException",
                              "The security token included in the request is invalid.")
        headers = {k.lower(): v for k, v in self.headers.items()}
        path, _, query = self.path.partition("?")
        want = expected_signature(key["secret"], self.command, path, query, headers, signed, body,
                                  amz_date, "/".join([date, region, service, "aws4_request"]))
        if not hmac.compare_digest(want, signature):
            return self.error(400, "InvalidSignatureException", SIG_MISMATCH)
        return None

    def serve(self, body, entry):
        bad = self.check_signature(body, entry)
        if bad:
            return bad
        if self.headers.get("X-Amz-Target") != "AmazonSSM.GetParametersByPath":
            return self.error(400, "UnknownOperationException", "unknown operation")
        fail = CONFIG.get("fail")
        if fail and (fail.get("times", -1) < 0 or STATE["failures"] < fail["times"]):
            STATE["failures"] += 1
            return self.error(fail.get("status", 500), fail.get("type", "InternalServerError"),
                              fail.get("message", "failure on request"))
        if CONFIG.get("empty_answer"):
            return 200, "", "empty"
        req = entry["body"] or {}
        path = req.get("Path", "")
        token = req.get("NextToken", "")
        pages = CONFIG.get("pages", {}).get(path)
        if pages is not None:
            for p in pages:
                if p.get("token", "") == token:
                    out = {"Parameters": p.get("Parameters", [])}
                    if p.get("NextToken"):
                        out["NextToken"] = p["NextToken"]
                    return 200, json.dumps(out), "ok"
            return self.error(400, "InvalidNextToken", "The specified token is not valid.")
        children = [p for p in CONFIG.get("parameters", [])
                    if p["Name"].startswith(path) and "/" not in p["Name"][len(path):]]
        size = CONFIG.get("page_size", 10)
        start = int(token) if token else 0
        out = {"Parameters": [dict({"Type": "String", "Version": 1}, **p) for p in children[start:start + size]]}
        if start + size < len(children):
            out["NextToken"] = str(start + size)
        return 200, json.dumps(out), "ok"


def main():
    global CONFIG, LOG_PATH
    with open(sys.argv[1]) as f:
        CONFIG = json.load(f)
    LOG_PATH = sys.argv[2]
    open(LOG_PATH, "w").close()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
