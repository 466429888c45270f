#!/usr/bin/python3
"""The proxy's own overhead per device command: the time of POST /api/command minus the time of
the same `npx tapwell ...` run started directly, at 1 and 32 concurrent clients.

usage: bench/lease/overhead.py path/to/tw_proxy [runs-per-client=40]
"""
import json
import os
import subprocess
import sys
import threading
import time

from common import FIXTURES, Client, Proxy, median, percentile


def timed_direct(argv, env, count, out):
    for _ in range(count):
        started = time.perf_counter()
        subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       check=True)
        out.append(time.perf_counter() - started)


def timed_proxy(port, lease, count, out):
    client = Client(port)
    body = {"command": "tap", "positionals": ["x"], "flags": {"count": 2}}
    for _ in range(count):
        started = time.perf_counter()
        status, _ = client.call("POST", "/api/command", body, {"X-Lease-Id": lease})
        out.append(time.perf_counter() - started)
        assert status == 200


def run_clients(target, clients, *args):
    samples = []
    threads = [threading.Thread(target=target, args=(*args, samples)) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return samples


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    proxy = Proxy(binary)
    try:
        status, body = Client(proxy.port).call("POST", "/api/lease", {"agent_id": "bench"})
        lease = json.loads(body)["lease_id"]
        state_dir = os.path.join(proxy.tmp, "tw-lease-" + lease)
        argv = ["npx", "tapwell", "tap", "x", "--count", "2", "--json", "--state-dir", state_dir, "--session",
                "lease-" + lease]
        env = dict(os.environ, PATH=FIXTURES + ":" + os.environ["PATH"], npm_config_yes="false")
        for clients in (1, 32):
            run_clients(timed_direct, clients, argv, env, 3)  # warm-up
            direct = run_clients(timed_direct, clients, argv, env, runs)
            via_proxy = run_clients(timed_proxy, clients, proxy.port, lease, runs)
            added = (median(via_proxy) - median(direct)) * 1000
            print(f"{clients:2d} client(s), {len(direct)} runs each way: direct median {median(direct) * 1000:.2f} ms "
                  f"(p95 {percentile(direct, 0.95) * 1000:.2f}), via proxy median {median(via_proxy) * 1000:.2f} ms "
                  f"(p95 {percentile(via_proxy, 0.95) * 1000:.2f}); added by the proxy: {added:.2f} ms")
    finally:
        proxy.stop()


if __name__ == "__main__":
    main()
