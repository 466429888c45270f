#!/usr/bin/python3
"""Large request bodies: a 200 MB multipart upload to tw_proxy and to an nginx that stores the same body
to a file, and a 120 MB JSON body to /api/command, in the same run, alternating.

usage: bench/upload/upload.py path/to/tw_proxy [runs=3] [upload-MB=200] [json-MB=120]

For each run it prints the wall time of `curl` (whole request, reply included), the CPU time of the
server process (utime + stime from /proc/PID/stat; children such as the tool stand-in not counted) and
its peak resident memory during the request (VmHWM, reset before each request through clear_refs)
against its resident memory before, then the best and median of proxy / nginx.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lease"))
from common import TOKEN, Client, Nginx, Proxy, free_port, median, memory_kib  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")

# Stores the whole body in its file before the upstream is tried; the upstream port is closed, so
# nothing is forwarded and the request ends in a short 200.
NGINX_SERVER = """
        client_max_body_size 1g;
        client_body_in_file_only clean;
        client_body_buffer_size 64k;
        location / {{
            proxy_pass http://127.0.0.1:{closed};
            error_page 502 =200 /stored;
        }}
        location = /stored {{ return 200 "stored\\n"; }}"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def measure(pid, curl_args):
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")  # resets the peak resident size to the current one
    rss_before = memory_kib(pid, "VmRSS")
    cpu_before = cpu_seconds(pid)
    started = time.perf_counter()
    done = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", *curl_args],
                          capture_output=True, text=True)
    wall = time.perf_counter() - started
    cpu = cpu_seconds(pid) - cpu_before
    peak = memory_kib(pid, "VmHWM")
    return {"wall": wall, "cpu": cpu, "rss_before": rss_before, "rss_growth": peak - rss_before,
            "status": done.stdout.strip() or done.stderr.strip()}


def line(name, m):
    return (f"  {name:<26} wall {m['wall']:7.3f} s  cpu {m['cpu']:6.2f} s  rss {m['rss_before'] / 1024:6.1f} MiB"
            f" -> +{m['rss_growth'] / 1024:5.1f} MiB  (HTTP {m['status']})")


def make_file(path, megabytes, json_body=False):
    chunk = os.urandom(1 << 20) if not json_body else b"x" * (1 << 20)
    with open(path, "wb") as out:
        if json_body:
            out.write(b'{"command":"tap","positionals":["x"],"flags":{"count":2},"padding":"')
        for _ in range(megabytes):
            out.write(chunk)
        if json_body:
            out.write(b'"}')


def summary(label, pairs, key):
    ratios = [p[key] / n[key] for p, n in pairs if n[key] > 0]
    if ratios:
        print(f"{label}: best {min(ratios):.2f}, median {median(ratios):.2f}")


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    upload_mb = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    json_mb = int(sys.argv[4]) if len(sys.argv) > 4 else 120
    work = tempfile.mkdtemp(prefix="tw-bench-upload-")
    upload_file = os.path.join(work, "bench.ipa")
    json_file = os.path.join(work, "body.json")
    make_file(upload_file, upload_mb)
    make_file(json_file, json_mb, json_body=True)
    proxy = Proxy(binary)
    nginx = Nginx(NGINX_SERVER, {"closed": free_port()})
    try:
        status, body = Client(proxy.port).call("POST", "/api/lease", {"agent_id": "bench"})
        lease = json.loads(body)["lease_id"]
        auth = ["-H", "Authorization: Bearer " + TOKEN, "-H", "X-Lease-Id: " + lease]
        upload = ["-F", "file=@" + upload_file]
        # -T streams the file (--data-binary @file would load it into curl first).
        json_args = ["-H", "Content-Type: application/json", "-X", "POST", "-T", json_file]
        small_file = os.path.join(work, "small.json")
        with open(small_file, "w") as small:
            small.write('{"command":"tap","positionals":["x"],"flags":{"count":2}}')
        # The fixed cost of a command (the tool run, the reply), taken off the large body's time below.
        small_runs = [measure(proxy.process.pid, [*auth, "-H", "Content-Type: application/json", "--data-binary",
                                                  "@" + small_file, f"http://127.0.0.1:{proxy.port}/api/command"])
                      for _ in range(5)]
        fixed = median([m["wall"] for m in small_runs])
        pairs, json_runs = [], []
        for run in range(runs):
            print(f"run {run + 1}:")
            via_proxy = measure(proxy.process.pid, [*auth, *upload, f"http://127.0.0.1:{proxy.port}/api/upload"])
            print(line(f"proxy  upload {upload_mb} MB", via_proxy))
            peer = measure(nginx.process.pid, [*upload, f"http://127.0.0.1:{nginx.port}/upload"])
            print(line(f"nginx  upload {upload_mb} MB", peer))
            command = measure(proxy.process.pid, [*auth, *json_args, f"http://127.0.0.1:{proxy.port}/api/command"])
            print(line(f"proxy  JSON {json_mb} MB command", command))
            pairs.append((via_proxy, peer))
            json_runs.append(command)
        summary("upload wall proxy/nginx", pairs, "wall")
        summary("upload cpu  proxy/nginx", pairs, "cpu")
        print(f"upload proxy: median wall {median([p['wall'] for p, _ in pairs]):.3f} s, "
              f"median cpu {median([p['cpu'] for p, _ in pairs]):.2f} s, "
              f"max rss growth {max(p['rss_growth'] for p, _ in pairs) / 1024:.1f} MiB")
        json_wall = median([c["wall"] for c in json_runs])
        print(f"JSON proxy:   median wall {json_wall:.3f} s (a small command: {fixed:.3f} s), "
              f"median cpu {median([c['cpu'] for c in json_runs]):.2f} s; "
              f"read rate {json_mb / (json_wall - fixed):.0f} MB/s against upload "
              f"{upload_mb / median([p['wall'] for p, _ in pairs]):.0f} MB/s")
    finally:
        nginx.stop()
        proxy.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
