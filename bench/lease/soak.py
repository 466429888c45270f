#!/usr/bin/python3
"""Soak: many agents run allocate -> command -> screenshot -> release cycles against tw_proxy and
the npx stand-in, then the script checks that nothing leaked: no temporary entry, no child process,
no file descriptor. With a sanitizer build of tw_proxy, any sanitizer report on its standard error
fails the soak too.

usage: bench/lease/soak.py path/to/tw_proxy [agents=16] [cycles-per-agent=25]
"""
import http.client
import sys
import threading
import time

from common import Client, Proxy, median, percentile


def agent(port, name, cycles, timings, failures):
    try:
        run_cycles(port, name, cycles, timings, failures)
    except (OSError, http.client.HTTPException) as error:  # the proxy died or dropped the connection
        failures.append(("connection", name, repr(error)))


def run_cycles(port, name, cycles, timings, failures):
    client = Client(port)
    for _ in range(cycles):
        started = time.perf_counter()
        status, body = client.call("POST", "/api/lease", {"agent_id": name})
        if status != 200:
            failures.append(("allocate", status, body))
            continue
        lease = __import__("json").loads(body)["lease_id"]
        lease_header = {"X-Lease-Id": lease}
        status, body = client.call("POST", "/api/command",
                                   {"command": "tap", "positionals": ["x"], "flags": {"count": 2}}, lease_header)
        if status != 200:
            failures.append(("command", status, body))
        status, body = client.call("POST", "/api/screenshot", None, lease_header)
        if status != 200 or not body.startswith(b"\x89PNG"):
            failures.append(("screenshot", status, body[:80]))
        status, body = client.call("DELETE", "/api/lease/" + lease, None, {"X-Agent-Id": name})
        if status != 200:
            failures.append(("release", status, body))
        timings.append(time.perf_counter() - started)


def settled(proxy, fds_before, patience=30.0):
    """The temporary entries and children the proxy still has once its background deletions, reaping
    and closing have had the time they need: looked at until none are left and its descriptors are back
    to `fds_before`, for at most `patience` seconds (a bound for a leak that never goes, not a measure
    of speed)."""
    give_up = time.monotonic() + patience
    while True:
        leftovers = [e for e in proxy.temp_entries() if e.startswith(("tw-lease-", "screenshot-", "tw-upload-"))]
        children = proxy.children()
        clean = not leftovers and not children and proxy.running() and proxy.fd_count() <= fds_before
        if clean or not proxy.running() or time.monotonic() > give_up:
            return leftovers, children
        time.sleep(0.05)


def main():
    binary = sys.argv[1]
    agents = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    cycles = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    proxy = Proxy(binary, ["--max-leases", str(agents), "--max-leases-per-agent", "1"])
    try:
        Client(proxy.port).call("GET", "/api/lease", None, {"X-Agent-Id": "warm-up"})
        fds_before = proxy.fd_count()
        timings, failures = [], []
        started = time.perf_counter()
        threads = [threading.Thread(target=agent, args=(proxy.port, f"agent-{i}", cycles, timings, failures))
                   for i in range(agents)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.perf_counter() - started
        leftovers, children = settled(proxy, fds_before)
        alive = proxy.running()
        fds_after = proxy.fd_count() if alive else None
        reports = proxy.sanitizer_reports()
        total = agents * cycles
        print(f"agents {agents}, cycles {total} ({4 * total} requests, {2 * total} tool runs) in {elapsed:.2f} s")
        if timings:
            print(f"cycle time: median {median(timings) * 1000:.1f} ms, p95 {percentile(timings, 0.95) * 1000:.1f} ms")
        print(f"failures: {len(failures)} {failures[:3]}")
        print(f"temporary entries left: {len(leftovers)} {leftovers[:5]}")
        print(f"child processes left: {len(children)} {children[:5]}")
        print(f"file descriptors: before {fds_before}, after {fds_after}")
        print(f"proxy still running: {'yes' if alive else 'no'}")
        print(f"sanitizer report lines: {len(reports)}")
        for line in reports[:20]:
            print("  " + line)
        ok = not failures and not leftovers and not children and alive and fds_after <= fds_before and not reports
        print("soak: OK" if ok else "soak: LEAK OR FAILURE")
        sys.exit(0 if ok else 1)
    finally:
        proxy.stop()


if __name__ == "__main__":
    main()
