#!/usr/bin/python3
"""GET /api/lease (valid token) on builds of tw_proxy against nginx returning the same bytes, in one run:
keep-alive and new connections (`Connection: close`), servers pinned to the same cores, wrk on the others,
the servers taken in turn (the first of each round rotates). With --futex, the futex system calls per
request of each build instead, counted by `strace -f -c -e trace=futex` on one client's requests.

usage: bench/front/loops.py [--rounds N] [--seconds S] [--server-cores 0-3] [--wrk-cores 4-7] [--futex]
                            NAME=PATH ...
"""
import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lease"))
from common import TOKEN, Client, Nginx, Proxy, median  # noqa: E402
from lease_vs_nginx import NGINX_SERVER, count_cores  # noqa: E402

AUTH = ["Authorization: Bearer " + TOKEN, "X-Agent-Id: bench"]


def wrk(cores, seconds, port, close, threads=4, connections=64):
    headers = AUTH + (["Connection: close"] if close else [])
    args = ["taskset", "-c", cores, "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    for header in headers:
        args += ["-H", header]
    out = subprocess.run([*args, f"http://127.0.0.1:{port}/api/lease"], capture_output=True, text=True,
                         check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"port {port}: {errors.group(1)} replies not 2xx")
    p50 = re.search(r"\n\s+50%\s+(\S+)", out).group(1)
    return rate, p50, total


def lease_body(proxy):
    client = Client(proxy.port)
    client.call("POST", "/api/lease", {"agent_id": "bench", "duration_secs": 3600})
    client.connection.request("GET", "/api/lease", headers={"Authorization": "Bearer " + TOKEN,
                                                            "X-Agent-Id": "bench"})
    reply = client.connection.getresponse()
    return reply.read().decode(), reply.getheader("content-type")


def futex_per_request(pid, port, close, seconds, cores):
    """Futex calls of the whole process per request of one client (wrk -t1 -c1)."""
    trace = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=futex", "-p", str(pid)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)  # attached to every thread
    _, _, total = wrk(cores, seconds, port, close, threads=1, connections=1)
    time.sleep(0.2)
    trace.send_signal(2)
    _, err = trace.communicate()
    match = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?futex\s*$", err, re.M)
    calls = int(match.group(1)) if match else 0
    return calls / total, calls, total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--server-cores", default="0-3")
    parser.add_argument("--wrk-cores", default="4-7")
    parser.add_argument("--futex", action="store_true")
    parser.add_argument("builds", nargs="+")
    options = parser.parse_args()
    os.environ["TW_LOG"] = "error"
    builds = [build.split("=", 1) for build in options.builds]
    pinned = ("taskset", "-c", options.server_cores)
    proxies = {}
    nginx = None
    try:
        for name, path in builds:
            proxies[name] = Proxy(path, prefix=pinned)
        bodies = {lease_body(proxy) for proxy in proxies.values()}
        if options.futex:
            for name, proxy in proxies.items():
                for close in (False, True):
                    per, calls, total = futex_per_request(proxy.process.pid, proxy.port, close, options.seconds,
                                                          options.wrk_cores)
                    kind = "new connection" if close else "keep-alive"
                    print(f"{name:10} {kind:15} futex per request {per:7.2f} ({calls} calls, {total} requests)")
            return
        body, content_type = sorted(bodies)[0]
        assert "'" not in body and "\\" not in body
        nginx = Nginx(NGINX_SERVER, {"body": body, "content_type": content_type},
                      workers=count_cores(options.server_cores), connections=1024, prefix=pinned)
        servers = [(name, proxy.port) for name, proxy in proxies.items()] + [("nginx", nginx.port)]
        with open("/proc/loadavg") as load:
            print("load average at the start:", load.read().split()[:3])
        for close in (False, True):
            kind = "new connections (Connection: close)" if close else "keep-alive"
            for _, port in servers:
                wrk(options.wrk_cores, 1, port, close)  # warm-up
            rates = {name: [] for name, _ in servers}
            for index in range(options.rounds):
                order = servers[index % len(servers):] + servers[:index % len(servers)]
                line = []
                for name, port in order:
                    rate, p50, _ = wrk(options.wrk_cores, options.seconds, port, close)
                    rates[name].append(rate)
                    line.append(f"{name} {rate:9,.0f} (p50 {p50})")
                print(f"{kind}, round {index + 1}: " + ", ".join(line))
            nginx_median = median(rates["nginx"])
            for name, _ in servers:
                ratios = [ours / theirs for ours, theirs in zip(rates[name], rates["nginx"])]
                print(f"{kind}: {name:10} median {median(rates[name]):9,.0f} req/s, "
                      f"{min(rates[name]):,.0f}-{max(rates[name]):,.0f}; "
                      f"over nginx per round {min(ratios):.2f}-{max(ratios):.2f}, medians {median(rates[name]) / nginx_median:.2f}")
        with open("/proc/loadavg") as load:
            print("load average at the end:", load.read().split()[:3])
        print(f"(servers on cores {options.server_cores}, wrk -t4 -c64 on cores {options.wrk_cores})")
    finally:
        for proxy in proxies.values():
            proxy.stop()
        if nginx:
            nginx.stop()


if __name__ == "__main__":
    main()
