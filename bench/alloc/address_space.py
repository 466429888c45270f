#!/usr/bin/python3
"""Address space: threads and VmSize of tw_proxy and tw_remote_mcp at rest, and the lowest address-space
limit (`ulimit -v`, set with prlimit) under which tw_proxy survives a command burst and a /health burst.

usage: bench/alloc/address_space.py [--cpus LIST] NAME=PROXY[,MCP] ...

At rest: each program started (tw_remote_mcp initialised against a tw_proxy), 2 s later its Threads and
VmSize from /proc/PID/status. Limits, per binary, for each burst (a bisection in steps of 8 MiB between
64 MiB and 1,024 MiB; each step a fresh tw_proxy under the limit, the burst run twice):
  command  200 POST /api/command, 32 at a time (the tool ends at once)
  health   2,000 connections each waiting on GET /health (the version query held at a gate), then let go
A run survives when tw_proxy is alive afterwards and /health answers 200 (every request answered or its
connection closed). A limit under which tw_proxy cannot even start counts as not surviving.
With --cpus every program runs under `taskset -c LIST`.
"""
import argparse
import concurrent.futures
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lease"))
from common import Client, Proxy, memory_kib  # noqa: E402

MIB = 1024


def status_figures(pid):
    return memory_kib(pid, "VmSize") // MIB, int(open(f"/proc/{pid}/status").read().split("Threads:")[1].split()[0])


def at_rest(proxy_bin, mcp_bin, prefix):
    os.environ.pop("TW_FAKE_TAPWELL_GATE", None)
    proxy = Proxy(proxy_bin, prefix=prefix)
    try:
        time.sleep(2.0)
        proxy_figures = status_figures(proxy.process.pid)
        mcp_figures = None
        if mcp_bin:
            env = dict(os.environ, TW_REMOTE_URL=f"http://127.0.0.1:{proxy.port}", TW_REMOTE_TOKEN="bench-token-0123456789",
                       TW_LOG="warn")
            mcp = subprocess.Popen([*prefix, mcp_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=env)
            mcp.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
                "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}}).encode() + b"\n")
            mcp.stdin.flush()
            mcp.stdout.readline()
            time.sleep(2.0)
            mcp_figures = status_figures(mcp.pid)
            mcp.kill()
            mcp.wait()
        return proxy_figures, mcp_figures
    finally:
        proxy.stop()


def command_burst(proxy):
    status, body = Client(proxy.port).call("POST", "/api/lease", {"agent_id": "bench"})
    if status != 200:
        return False
    lease = json.loads(body)["lease_id"]

    def one(_):
        try:
            Client(proxy.port).call("POST", "/api/command", {"command": "tap", "positionals": ["x"], "flags": {}},
                                    {"X-Lease-Id": lease})
        except OSError:
            pass
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        list(pool.map(one, range(200)))
    return True


def health_burst(proxy, gate):
    open(gate, "w").close()
    os.remove(gate)   # every tool run from now on waits
    clients = []
    for _ in range(2000):
        try:
            client = socket.create_connection(("127.0.0.1", proxy.port), timeout=60)
            client.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            clients.append(client)
        except OSError:
            break
    open(gate, "w").close()
    for client in clients:
        try:
            client.recv(1)
        except OSError:
            pass
        client.close()
    return True


def survives(proxy_bin, limit_mib, burst, prefix):
    gate = tempfile.mktemp(prefix="tw-bench-gate-")
    open(gate, "w").close()
    os.environ["TW_FAKE_TAPWELL_GATE"] = gate
    try:
        proxy = Proxy(proxy_bin, prefix=("prlimit", f"--as={limit_mib * MIB * 1024}", *prefix))
    except RuntimeError:
        return False
    try:
        for _ in range(2):
            if not proxy.running():
                return False
            burst(proxy) if burst is command_burst else burst(proxy, gate)
        if not proxy.running():
            return False
        try:
            status, _ = Client(proxy.port).call("GET", "/health")
        except OSError:
            return False
        return status == 200 and proxy.running()
    finally:
        proxy.stop()
        try:
            os.remove(gate)
        except OSError:
            pass


def lowest_limit(proxy_bin, burst, prefix):
    low, high = 64, 1024   # low fails (assumed), high survives (checked)
    if not survives(proxy_bin, high, burst, prefix):
        return None
    while high - low > 8:
        middle = (low + high) // 2
        if survives(proxy_bin, middle, burst, prefix):
            high = middle
        else:
            low = middle
    return high


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpus")
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    prefix = ("taskset", "-c", args.cpus) if args.cpus else ()
    for build in args.builds:
        name, paths = build.split("=", 1)
        proxy_bin, _, mcp_bin = paths.partition(",")
        (proxy_size, proxy_threads), mcp = at_rest(proxy_bin, mcp_bin or None, prefix)
        print(f"{name}: tw_proxy at rest {proxy_threads} threads, VmSize {proxy_size} MiB"
              + (f"; tw_remote_mcp {mcp[1]} threads, VmSize {mcp[0]} MiB" if mcp else ""), flush=True)
        for burst_name, burst in (("command", command_burst), ("health", health_burst)):
            lowest = lowest_limit(proxy_bin, burst, prefix)
            print(f"{name}: lowest limit tw_proxy survives the {burst_name} burst at: "
                  + (f"{lowest} MiB" if lowest else "above 1,024 MiB"), flush=True)


if __name__ == "__main__":
    main()
