#!/usr/bin/python3
"""GET /api/lease with a valid token on tw_proxy against nginx returning the same bytes from a static
location. Both servers are pinned to the same cores with taskset, wrk to the others; runs alternate
between the two and the ratio proxy / nginx of requests per second is given per pair, best and median.

usage: bench/front/lease_vs_nginx.py path/to/tw_proxy [pairs=5] [seconds=5] [server-cores=0-3] [wrk-cores=4-7]
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lease"))
from common import TOKEN, Client, Nginx, Proxy, median  # noqa: E402

NGINX_SERVER = """
        location = /api/lease {{
            default_type {content_type};
            return 200 '{body}';
        }}"""


def count_cores(cores):
    total = 0
    for part in cores.split(","):
        low, _, high = part.partition("-")
        total += int(high or low) - int(low) + 1
    return total


def wrk(cores, seconds, url, headers):
    args = ["taskset", "-c", cores, "wrk", "-t4", "-c64", f"-d{seconds}s", "--latency"]
    for header in headers:
        args += ["-H", header]
    out = subprocess.run([*args, url], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"\n\s+50%\s+(\S+)", out).group(1)
    return rate, p50


def main():
    binary = sys.argv[1]
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    server_cores = sys.argv[4] if len(sys.argv) > 4 else "0-3"
    wrk_cores = sys.argv[5] if len(sys.argv) > 5 else "4-7"
    os.environ["TW_LOG"] = "error"
    proxy = Proxy(binary, prefix=("taskset", "-c", server_cores))
    nginx = None
    try:
        client = Client(proxy.port)
        client.call("POST", "/api/lease", {"agent_id": "bench", "duration_secs": 3600})
        client.connection.request("GET", "/api/lease", headers={"Authorization": "Bearer " + TOKEN,
                                                                "X-Agent-Id": "bench"})
        reply = client.connection.getresponse()
        body = reply.read().decode()
        content_type = reply.getheader("content-type")
        assert "'" not in body and "\\" not in body
        nginx = Nginx(NGINX_SERVER, {"body": body, "content_type": content_type}, workers=count_cores(server_cores),
                      connections=1024, prefix=("taskset", "-c", server_cores))
        print(f"body ({len(body)} bytes): {body}")
        auth = ["Authorization: Bearer " + TOKEN, "X-Agent-Id: bench"]
        proxy_url = f"http://127.0.0.1:{proxy.port}/api/lease"
        nginx_url = f"http://127.0.0.1:{nginx.port}/api/lease"
        wrk(wrk_cores, 1, proxy_url, auth)  # warm-up
        wrk(wrk_cores, 1, nginx_url, auth)
        ratios = []
        for index in range(pairs):
            if index % 2 == 0:
                ours = wrk(wrk_cores, seconds, proxy_url, auth)
                theirs = wrk(wrk_cores, seconds, nginx_url, auth)
            else:
                theirs = wrk(wrk_cores, seconds, nginx_url, auth)
                ours = wrk(wrk_cores, seconds, proxy_url, auth)
            ratios.append(ours[0] / theirs[0])
            print(f"pair {index + 1}: proxy {ours[0]:10,.0f} req/s (p50 {ours[1]}), nginx {theirs[0]:10,.0f} req/s "
                  f"(p50 {theirs[1]}); ratio {ratios[-1]:.3f}")
        print(f"proxy / nginx: best {max(ratios):.3f}, median {median(ratios):.3f} "
              f"(servers on cores {server_cores}, wrk -t4 -c64 on cores {wrk_cores})")
    finally:
        if nginx:
            nginx.stop()
        proxy.stop()


if __name__ == "__main__":
    main()
