#!/usr/bin/python3
"""The proxy's own cost per device command with a trivial compiled tool: POST /api/command against
starting the same compiled `npx` stand-in (bench/lease/npx_stub.c) directly, in the same run, at 1 and
32 concurrent clients. Both sides are driven from Python: the HTTP client's cost is counted against
the proxy, the spawn's (subprocess) against the direct run.

usage: bench/lease/command_overhead.py path/to/tw_proxy [runs-per-client=300] [rounds=3] [proxy-cores]

With proxy-cores (a taskset list) only the proxy, and so the tool it starts, is pinned there.

At 32 clients the machine's process start rate is printed too: when both sides reach the same rate
(about 300 starts per second on the 8-core VM these figures come from), that rate, not the proxy,
is the limit.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from common import Client, Proxy, median, percentile, run_clients, timed_direct, timed_proxy

HERE = os.path.dirname(os.path.abspath(__file__))


def build_stub(into):
    os.makedirs(into, exist_ok=True)
    subprocess.run(["cc", "-O2", "-o", os.path.join(into, "npx"), os.path.join(HERE, "npx_stub.c")], check=True)


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    tool_dir = tempfile.mkdtemp(prefix="tw-bench-stub-")
    build_stub(tool_dir)
    pin = ("taskset", "-c", sys.argv[4]) if len(sys.argv) > 4 else ()
    proxy = Proxy(binary, tool_dir=tool_dir, prefix=pin)
    try:
        status, body = Client(proxy.port).call("POST", "/api/lease", {"agent_id": "bench"})
        lease = json.loads(body)["lease_id"]
        state_dir = os.path.join(proxy.tmp, "tw-lease-" + lease)
        argv = ["npx", "tapwell", "tap", "x", "--count", "2", "--json", "--state-dir", state_dir, "--session",
                "lease-" + lease]
        env = dict(os.environ, PATH=tool_dir + ":" + os.environ["PATH"], npm_config_yes="false")
        for clients in (1, 32):
            per_client = max(10, runs // clients) if clients > 1 else runs
            run_clients(timed_direct, clients, argv, env, 5)  # warm-up
            run_clients(timed_proxy, clients, proxy.port, lease, 5)
            added = []
            for round_ in range(rounds):
                # Alternate which side goes first, so neither always gets the warmer machine.
                if round_ % 2 == 0:
                    direct, direct_rate = run_clients(timed_direct, clients, argv, env, per_client)
                    via, via_rate = run_clients(timed_proxy, clients, proxy.port, lease, per_client)
                else:
                    via, via_rate = run_clients(timed_proxy, clients, proxy.port, lease, per_client)
                    direct, direct_rate = run_clients(timed_direct, clients, argv, env, per_client)
                added.append((median(via) - median(direct)) * 1000)
                print(f"{clients:2d} client(s), {len(direct)} runs each way: direct p50 {median(direct) * 1000:.2f} ms "
                      f"(p95 {percentile(direct, 0.95) * 1000:.2f}, {direct_rate:.0f} starts/s), via proxy p50 "
                      f"{median(via) * 1000:.2f} ms (p95 {percentile(via, 0.95) * 1000:.2f}, {via_rate:.0f} "
                      f"commands/s); added p50 {added[-1]:.2f} ms")
            print(f"{clients:2d} client(s): added p50 over {rounds} rounds: median {median(added):.2f} ms, "
                  f"best {min(added):.2f} ms")
    finally:
        proxy.stop()
        shutil.rmtree(tool_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
