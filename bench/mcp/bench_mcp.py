#!/usr/bin/env python3
"""Benchmark of tw_remote_mcp: start-up to the initialize answer, the round trip of a tools/call against a
local stand-in proxy (and that proxy's own time), and the resident memory of an idle server.

Usage: bench/mcp/bench_mcp.py [path/to/tw_remote_mcp] [--starts N] [--calls N]
The stand-in proxy runs in this process (http.server) and answers /api/command with {"ok":true} at once,
so the difference between a tools/call and a direct HTTP request to it is the MCP server's own cost.
"""
import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    handler_ns = []

    def do_POST(self):  # noqa: N802
        start = time.perf_counter_ns()
        length = int(self.headers.get("content-length", "0"))
        self.rfile.read(length)
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        Proxy.handler_ns.append(time.perf_counter_ns() - start)

    def log_message(self, *args):
        pass


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def summary(name, values_ms):
    return (f"{name}: median {statistics.median(values_ms):.3f} ms, p95 {percentile(values_ms, 95):.3f} ms, "
            f"min {min(values_ms):.3f} ms (n={len(values_ms)})")


INIT = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}) + "\n"
INITIALIZED = json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n"


def start_server(binary, url):
    env = dict(os.environ, TW_REMOTE_URL=url, TW_REMOTE_TOKEN="bench", TW_REMOTE_LEASE="bench-lease",
               TW_LOG="error", NO_COLOR="1")
    return subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, bufsize=0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.environ.get("TW_MCP_BIN", "build/mcp_server/tw_remote_mcp"))
    parser.add_argument("--starts", type=int, default=30)
    parser.add_argument("--calls", type=int, default=500)
    args = parser.parse_args()

    proxy = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{proxy.server_address[1]}"

    # 1. Process start to the initialize answer.
    starts = []
    for _ in range(args.starts):
        begin = time.perf_counter()
        server = start_server(args.binary, url)
        server.stdin.write(INIT.encode())
        line = server.stdout.readline()
        starts.append((time.perf_counter() - begin) * 1000)
        assert b'"protocolVersion"' in line, line
        server.stdin.close()
        server.wait()

    # 2. tools/call round trip against the stand-in proxy, and the same request sent directly.
    server = start_server(args.binary, url)
    server.stdin.write(INIT.encode())
    server.stdout.readline()
    server.stdin.write(INITIALIZED.encode())
    for _ in range(20):  # warm-up
        server.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"home"}}\n')
        server.stdout.readline()
    Proxy.handler_ns.clear()
    calls = []
    for i in range(args.calls):
        request = json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call", "params": {"name": "home"}})
        begin = time.perf_counter()
        server.stdin.write(request.encode() + b"\n")
        line = server.stdout.readline()
        calls.append((time.perf_counter() - begin) * 1000)
        assert b'"isError":false' in line, line
    proxy_handler = [ns / 1e6 for ns in Proxy.handler_ns]

    direct = []
    body = json.dumps({"command": "home", "positionals": [], "flags": {}, "session": None})
    for _ in range(args.calls):
        begin = time.perf_counter()
        connection = http.client.HTTPConnection("127.0.0.1", proxy.server_address[1])  # fresh, as each device call is
        connection.request("POST", "/api/command", body=body, headers={
            "authorization": "Bearer bench", "x-lease-id": "bench-lease", "content-type": "application/json"})
        connection.getresponse().read()
        connection.close()
        direct.append((time.perf_counter() - begin) * 1000)

    # 3. Resident memory of the idle server (after the handshake and the calls above).
    time.sleep(0.2)
    rss_kib = None
    with open(f"/proc/{server.pid}/status") as status:
        for row in status:
            if row.startswith("VmRSS:"):
                rss_kib = int(row.split()[1])
    fresh = start_server(args.binary, url)
    fresh.stdin.write(INIT.encode())
    fresh.stdout.readline()
    fresh.stdin.write(INITIALIZED.encode())
    time.sleep(0.2)
    with open(f"/proc/{fresh.pid}/status") as status:
        fresh_rss = next(int(r.split()[1]) for r in status if r.startswith("VmRSS:"))
    for process in (server, fresh):
        process.stdin.close()
        process.wait()
    proxy.shutdown()

    print(summary("process start to initialize answer", starts))
    print(summary("tools/call home round trip (stdio + HTTP + stand-in proxy)", calls))
    print(summary("same request sent directly to the stand-in (fresh connection)", direct))
    print(summary("stand-in proxy's own handling time", proxy_handler))
    # Python's own HTTP client is slower than libcurl, so "call - direct" can come out negative. An upper
    # bound that does not depend on the client: everything in the call but the stand-in's handling (the
    # stdio hop, JSON-RPC, decoding, a new TCP connection, libcurl, rendering).
    bound = statistics.median(calls) - statistics.median(proxy_handler)
    print(f"tw_remote_mcp's own cost per call, upper bound (median call - median handling): {bound:.3f} ms; "
          f"median call - median direct: {statistics.median(calls) - statistics.median(direct):.3f} ms")
    print(f"resident memory, idle after handshake: {fresh_rss} KiB; after {args.calls + 20} calls: {rss_kib} KiB")


if __name__ == "__main__":
    sys.exit(main())
