#!/usr/bin/python3
"""Memory after a burst: tw_proxy's resident size before, during and after a burst of /health requests that
wait on a hung version run.

usage: bench/front/burst_memory.py [--requests N] [--rounds N] [--after S] [--cpus LIST] NAME=PATH ...

Per round and binary (rounds alternate between the binaries): a fresh tw_proxy with the npx stand-in of
tests/fixtures whose runs wait on a gate (TW_FAKE_TAPWELL_GATE), VmRSS when it idles after start-up; then
N connections each send GET /health (all waiting on the hung run: /proc/PID/fd shows N more sockets);
then every client closes its connection and the gate opens (the run ends). From then VmRSS is sampled
every 50 ms for --after seconds: its value 1, 3 and 5 s after the burst has gone, the last, the peak
(VmHWM) and how long it took to come within 32 MiB of the idle figure. With --cpus the proxy runs under
`taskset -c LIST`.
"""
import argparse
import os
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lease"))
from common import Proxy, memory_kib  # noqa: E402

MIB = 1024


def sockets_of(pid):
    count = 0
    for entry in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{entry}").startswith("socket:")
        except OSError:
            pass
    return count


def one_round(binary, requests, after, cpus):
    gate = tempfile.mktemp(prefix="tw-bench-gate-")
    open(gate, "w").close()  # open while the proxy starts: its start-up check runs the tool
    os.environ["TW_FAKE_TAPWELL_GATE"] = gate
    prefix = ("taskset", "-c", cpus) if cpus else ()
    proxy = Proxy(binary, prefix=prefix)
    pid = proxy.process.pid
    try:
        time.sleep(1.0)
        idle = memory_kib(pid, "VmRSS")
        os.remove(gate)
        before = sockets_of(pid)
        clients = []
        request = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
        for _ in range(requests):
            client = socket.create_connection(("127.0.0.1", proxy.port))
            client.sendall(request)
            clients.append(client)
        deadline = time.monotonic() + 60
        while sockets_of(pid) < before + requests and time.monotonic() < deadline:
            time.sleep(0.05)
        held = memory_kib(pid, "VmRSS")
        for client in clients:
            client.close()
        open(gate, "w").close()
        gone = time.monotonic()
        samples = []
        while time.monotonic() - gone < after:
            samples.append((time.monotonic() - gone, memory_kib(pid, "VmRSS")))
            time.sleep(0.05)
        peak = memory_kib(pid, "VmHWM")
        assert proxy.running(), "tw_proxy ended"
    finally:
        proxy.stop()
        os.environ.pop("TW_FAKE_TAPWELL_GATE", None)
        if os.path.exists(gate):
            os.remove(gate)

    def at(seconds):
        return next((rss for t, rss in samples if t >= seconds), samples[-1][1])

    back = next((t for t, rss in samples if rss <= idle + 32 * MIB), None)
    return {"idle": idle, "held": held, "peak": peak, "1s": at(1), "3s": at(3), "5s": at(5),
            "last": samples[-1][1], "back": back}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+", help="NAME=PATH of a tw_proxy")
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--after", type=float, default=8.0)
    parser.add_argument("--cpus", default="")
    options = parser.parse_args()
    print(f"load average at the start: {os.getloadavg()[0]:.1f}; {options.requests} requests; "
          f"cpus {options.cpus or 'all'}")
    for round_number in range(options.rounds):
        for named in options.binaries:
            name, binary = named.split("=", 1)
            r = one_round(binary, options.requests, options.after, options.cpus)
            back = f"{r['back']:.2f} s" if r["back"] is not None else "never"
            print(f"{name:>8} round {round_number + 1}: idle {r['idle'] / MIB:.1f} MiB, held {r['held'] / MIB:.1f}, "
                  f"peak {r['peak'] / MIB:.1f}; after the burst 1 s {r['1s'] / MIB:.1f}, 3 s {r['3s'] / MIB:.1f}, "
                  f"5 s {r['5s'] / MIB:.1f}, {options.after:.0f} s {r['last'] / MIB:.1f} MiB; "
                  f"within 32 MiB of idle after {back}", flush=True)


if __name__ == "__main__":
    main()
