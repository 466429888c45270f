#!/usr/bin/python3
"""Peak memory of tw_remote_mcp while it uploads a large file, beside the file's size and two curl peers.

usage: bench/upload/mcp_upload.py [path/to/tw_remote_mcp ...] [--mib 200] [--runs 3]

A stand-in proxy in this process (http.server) reads every upload body to its end, discarding it, and
answers {"ok":true}. Each binary given (default build/mcp_server/tw_remote_mcp) is started with
TW_REMOTE_LEASE=L1, so no lease is allocated; after the MCP handshake its peak resident size (VmHWM) is
reset through /proc/PID/clear_refs, one upload_and_install of a random file of the given size is made,
and VmHWM is read before the process exits. The peers, in the same run: curl --data-binary @FILE (reads
the whole file into memory, then sends it: the floor for a client that holds the file once) and
curl -F file=@FILE (streams the file from disk), both measured by their own peak (ru_maxrss). With several
binaries (for example the build before and after a change) the runs alternate between them.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lease"))
from common import memory_kib  # noqa: E402

MIB = 1024 * 1024


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    received = []

    def do_POST(self):  # noqa: N802
        left = int(self.headers.get("content-length", "0"))
        total = 0
        while left > 0:
            chunk = self.rfile.read(min(left, MIB))
            if not chunk:
                break
            left -= len(chunk)
            total += len(chunk)
        Proxy.received.append(total)
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def line(request):
    return (json.dumps(request) + "\n").encode()


def measure_server(binary, url, path):
    env = dict(os.environ, TW_REMOTE_URL=url, TW_REMOTE_TOKEN="bench", TW_REMOTE_LEASE="L1", TW_LOG="error",
               NO_COLOR="1")
    server = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              env=env, bufsize=0)
    server.stdin.write(line({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}))
    server.stdout.readline()
    server.stdin.write(line({"jsonrpc": "2.0", "method": "notifications/initialized"}))
    time.sleep(0.1)
    with open(f"/proc/{server.pid}/clear_refs", "w") as refs:
        refs.write("5")  # resets the peak resident size to the current one
    before = memory_kib(server.pid, "VmRSS")
    started = time.perf_counter()
    server.stdin.write(line({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                             "params": {"name": "upload_and_install", "arguments": {"path": path}}}))
    answer = server.stdout.readline()
    wall = time.perf_counter() - started
    peak = memory_kib(server.pid, "VmHWM")
    server.stdin.close()
    server.wait()
    if b'"isError":false' not in answer or b'\\"ok\\": true' not in answer:
        sys.exit(f"upload through {binary} failed: {answer[:300]!r}")
    return before, peak, wall


def measure_curl(args):
    started = time.perf_counter()
    child = subprocess.Popen(["curl", "-sS", "-o", "/dev/null", *args])
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    if status != 0:
        sys.exit(f"curl {args} failed")
    return usage.ru_maxrss, wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="*", default=["build/mcp_server/tw_remote_mcp"])
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    proxy = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{proxy.server_address[1]}"

    with tempfile.TemporaryDirectory(prefix="tw-bench-upload-") as folder:
        path = os.path.join(folder, "bench.ipa")
        with open(path, "wb") as file:
            for _ in range(args.mib):
                file.write(os.urandom(MIB))
        size_kib = os.path.getsize(path) // 1024
        print(f"file: {args.mib} MiB ({os.path.getsize(path)} bytes); goal: peak RSS <= file + 32 MiB "
              f"= {size_kib // 1024 + 32} MiB")
        results = {binary: [] for binary in args.binaries}
        peers = {"curl --data-binary @FILE": [], "curl -F file=@FILE": []}
        for run in range(args.runs):
            order = args.binaries if run % 2 == 0 else list(reversed(args.binaries))
            for binary in order:
                results[binary].append(measure_server(binary, url, path))
            peers["curl --data-binary @FILE"].append(
                measure_curl(["--data-binary", f"@{path}", "-H", "content-type: application/octet-stream",
                              f"{url}/api/upload"]))
            peers["curl -F file=@FILE"].append(measure_curl(["-F", f"file=@{path}", f"{url}/api/upload"]))
        expected = os.path.getsize(path)
        if any(total != expected and total < expected for total in Proxy.received):
            sys.exit(f"the stand-in received short bodies: {Proxy.received}")

    for binary, rows in results.items():
        peaks = [peak for _, peak, _ in rows]
        print(f"{binary}:")
        for before, peak, wall in rows:
            print(f"    RSS before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB "
                  f"(file + {(peak - size_kib) / 1024:.1f} MiB, {peak / size_kib:.2f} x the file), call {wall:.2f} s")
        worst = max(peaks)
        verdict = "met" if worst <= size_kib + 32 * 1024 else "NOT met"
        print(f"    worst peak {worst / 1024:.1f} MiB = file + {(worst - size_kib) / 1024:.1f} MiB (goal: {verdict})")
    for name, rows in peers.items():
        print(f"{name}: peak " + ", ".join(f"{peak / 1024:.1f} MiB ({wall:.2f} s)" for peak, wall in rows))


if __name__ == "__main__":
    main()
