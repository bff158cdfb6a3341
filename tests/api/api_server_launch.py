#!/usr/bin/env python3
"""Starts the shared test API server (peers/api_server.py) on a port the system picks.

Usage: api_server_launch.py PEERS_DIR [api_server.py options without --port]
Prints "PORT <n>" on standard output once the server listens, then serves until killed.
"""
import importlib.util
import os
import sys

peers = sys.argv[1]
found = importlib.util.spec_from_file_location("api_server", os.path.join(peers, "api_server.py"))
server = importlib.util.module_from_spec(found)
found.loader.exec_module(server)

serve = server.Server.serve_forever


def announce_then_serve(self, *args, **kwargs):
    print("PORT", self.server_address[1], flush=True)
    serve(self, *args, **kwargs)


server.Server.serve_forever = announce_then_serve
sys.argv = [sys.argv[0], "--port", "0"] + sys.argv[2:]
server.main()
