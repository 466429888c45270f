"""Shared helpers of the lease benchmarks: start tw_proxy against the npx stand-in, talk HTTP."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(REPO, "tests", "fixtures")
TOKEN = "bench-token-0123456789"


def child_processes(parent):
    """(pid, state) of every process whose parent is `parent`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            found.append((int(entry), fields[0]))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proxy:
    def __init__(self, binary, args=(), tool_dir=FIXTURES, prefix=()):
        self.tmp = tempfile.mkdtemp(prefix="tw-bench-")
        self.port = free_port()
        env = dict(os.environ, PATH=tool_dir + ":" + os.environ["PATH"], TMPDIR=self.tmp, NO_COLOR="1",
                   TW_LOG="warn")
        self.log_path = os.path.join(os.path.dirname(self.tmp), os.path.basename(self.tmp) + ".log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([*prefix, binary, "--no-tunnel", "--token", TOKEN, "--port", str(self.port), *args],
                                        stdout=subprocess.DEVNULL, stderr=self.log, env=env)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("tw_proxy did not start")

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def running(self):
        return self.process.poll() is None

    def sanitizer_reports(self):
        """Lines of standard error that belong to an AddressSanitizer, UndefinedBehaviorSanitizer,
        LeakSanitizer or ThreadSanitizer report (a sanitizer build writes them there)."""
        self.log.flush()
        with open(self.log_path, errors="replace") as log:
            return [line.rstrip() for line in log if "Sanitizer" in line or "runtime error:" in line]

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def children(self):
        """(pid, state) of every process whose parent is the proxy."""
        return child_processes(self.process.pid)

    def temp_entries(self):
        return sorted(os.listdir(self.tmp))


class Client:
    """One keep-alive connection to the proxy."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def call(self, method, path, body=None, headers=None):
        all_headers = {"Authorization": "Bearer " + TOKEN}
        all_headers.update(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            all_headers["Content-Type"] = "application/json"
        self.connection.request(method, path, body=data, headers=all_headers)
        reply = self.connection.getresponse()
        return reply.status, reply.read()


def memory_kib(pid, key):
    """A memory figure of /proc/PID/status in KiB (VmRSS, VmHWM), 0 when absent."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


# Each runs `count` commands, one after another, and appends each one's time in seconds to `out`.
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
        assert status == 200, status


# Runs `target` in `clients` threads at once; gives every sample and the samples per second.
def run_clients(target, clients, *args):
    samples = []
    threads = [threading.Thread(target=target, args=(*args, samples)) for _ in range(clients)]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return samples, len(samples) / (time.perf_counter() - started)


# nginx as the peer of a benchmark: a private configuration, prefix and pid file in a temporary folder.
# `server` is the body of the http block's server (with {port} and doubled braces, as str.format reads
# them); `prefix` runs nginx under another command (taskset).
NGINX_CONF = """
daemon off;
{master}worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
events {{{{ worker_connections {connections}; }}}}
http {{{{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{{{
        listen 127.0.0.1:{{port}};
{server}
    }}}}
}}}}
"""


class Nginx:
    def __init__(self, server, values=None, workers=1, connections=64, prefix=()):
        self.dir = tempfile.mkdtemp(prefix="tw-bench-nginx-")
        self.port = free_port()
        skeleton = NGINX_CONF.format(master="master_process off;\n" if workers == 1 else "", workers=workers,
                                     connections=connections, dir=self.dir, server=server)
        with open(os.path.join(self.dir, "nginx.conf"), "w") as conf:
            conf.write(skeleton.format(port=self.port, **(values or {})))
        self.process = subprocess.Popen([*prefix, "nginx", "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf"),
                                         "-e", os.path.join(self.dir, "error.log")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)

    def stop(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_for_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")
