#!/usr/bin/python3
"""The proxy's own overhead per device command: the time of POST /api/command minus the time of
the same `npx tapwell ...` run started directly, at 1 and 32 concurrent clients.

usage: bench/lease/overhead.py path/to/tw_proxy [runs-per-client=40]
"""
import json
import os
import sys

from common import FIXTURES, Client, Proxy, median, percentile, run_clients, timed_direct, timed_proxy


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
            direct, _ = run_clients(timed_direct, clients, argv, env, runs)
            via_proxy, _ = run_clients(timed_proxy, clients, proxy.port, lease, runs)
            added = (median(via_proxy) - median(direct)) * 1000
            print(f"{clients:2d} client(s), {len(direct)} runs each way: direct median {median(direct) * 1000:.2f} ms "
                  f"(p95 {percentile(direct, 0.95) * 1000:.2f}), via proxy median {median(via_proxy) * 1000:.2f} ms "
                  f"(p95 {percentile(via_proxy, 0.95) * 1000:.2f}); added by the proxy: {added:.2f} ms")
    finally:
        proxy.stop()


if __name__ == "__main__":
    main()
