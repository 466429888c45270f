#!/usr/bin/python3
"""Allocation-failure sweep: drives tw_proxy (or tw_remote_mcp) through its main scenarios with
libtw_alloc_fail.so preloaded, making allocations fail while the scenario runs, and checks that each
failure cost one request at most.

usage: sweep.py --hook LIB --proxy BIN [--mcp BIN] --program proxy|mcp [--scenarios a,b] [--full]
                [--jobs N] [--cases N] [--seeds N] [--only SCENARIO=MODE] [--trace FILE] [--keep]

Each worker runs one program. For every case it arms the hook with a mode (nth:N: the Nth allocation
after arming fails; random:K:SEED: 1 in K fails), runs the scenario, disarms and checks:
  - the program is alive;
  - every request was answered (any status) or its connection closed, within a bound for a hang;
  - it still serves after disarming (/health 200, or an MCP call answered);
  - no child is left (every child reaped) and its descriptors come back to the count before the case,
    within a bound.
A short scenario is swept over every allocation it makes (counted first with the mode "count"), every
stride-th one when there are more than --cases of them (the stride is printed); the bursts with random
modes and a few seeds. --full sweeps every allocation (bench/alloc/sweep). A failing case prints the
scenario and mode; `--only SCENARIO=MODE` runs that case alone in a fresh program, `--trace FILE` collects
the call stack of each failed allocation (and of an abort or crash), `--keep` keeps a failed case's
standard error (TW_SWEEP_LOG=debug sets tw_proxy's log filter).

The bursts: waiting-100 (100 /health requests held on one version query, then let go) and burst
(bench/front/burst.py's round of 240 clients of every kind, all ended at once).
"""
import argparse
import concurrent.futures
import http.client
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
FIXTURES = os.path.join(REPO, "tests", "fixtures")
sys.path.insert(0, os.path.join(REPO, "bench", "front"))
sys.path.insert(0, os.path.join(REPO, "bench", "lease"))
from common import TOKEN, child_processes  # noqa: E402  (bench/lease: the token burst.py uses too)

# Bounds for a hang, never measures of speed.
HANG = 30.0
SETTLE = 15.0
POOL_BOUND = 8   # connections the MCP server may keep open to the proxy for reuse


class Hooked:
    """A program started with the hook preloaded; arm() and disarm() toggle it by SIGUSR2."""

    def __init__(self, argv, env, work, stdin=None):
        self.work = work
        self.report = os.path.join(work, "alloc-report")
        self.control = os.path.join(work, "alloc-control")
        self.stderr_path = os.path.join(work, "stderr")
        env = dict(env, LD_PRELOAD=ARGS.hook, TW_ALLOC_FAIL="count", TW_ALLOC_FAIL_REPORT=self.report,
                   TW_ALLOC_FAIL_CONTROL=self.control)
        if ARGS.trace:
            env["TW_ALLOC_FAIL_TRACE"] = ARGS.trace
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE if stdin else
                                        subprocess.DEVNULL, stderr=self.stderr)
        self.armed_made = 0
        self.targets_at_rest = {}
        self.pooled_port = None
        self.pooled_at_rest = 0
        self.pool_bound = POOL_BOUND

    def toggle(self, state):
        try:
            os.unlink(self.report)
        except FileNotFoundError:
            pass
        self.process.send_signal(signal.SIGUSR2)
        give_up = time.monotonic() + HANG
        while time.monotonic() < give_up and self.alive():
            try:
                with open(self.report) as report:
                    line = report.read()
                if line.endswith("\n"):
                    words = line.split()
                    if words[0] != state:
                        raise RuntimeError(f"the hook says {line!r} after asking for {state}")
                    return int(words[1]), int(words[2])
            except FileNotFoundError:
                pass
            time.sleep(0.005)
        raise RuntimeError(f"the hook did not say {state}")

    def arm(self, mode):
        with open(self.control, "w") as control:
            control.write(mode)
        self.toggle("armed")

    def disarm(self):
        """(allocations made while armed, allocations failed)."""
        return self.toggle("disarmed")

    def alive(self):
        return self.process.poll() is None

    def end_text(self):
        code = self.process.poll()
        if code is None:
            return "alive"
        how = f"killed by signal {-code}" if code < 0 else f"exit {code}"
        self.stderr.flush()
        with open(self.stderr_path, errors="replace") as log:
            tail = [line.rstrip()[-300:] for line in log.readlines()[-3:]]
        return how + ("; stderr ends: " + " | ".join(tail) if tail else "")

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    TCP_STATES = {"01": "ESTABLISHED", "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "0A": "LISTEN",
                  "04": "FIN_WAIT1", "05": "FIN_WAIT2", "09": "LAST_ACK", "0B": "CLOSING"}

    def tcp_sockets(self):
        """The program's TCP sockets: "socket:[inode]" as /proc names it -> (state, local port, remote port)."""
        sockets = {}
        for table in ("tcp", "tcp6"):
            try:
                with open(f"/proc/{self.process.pid}/net/{table}") as rows:
                    for row in list(rows)[1:]:
                        fields = row.split()
                        local, remote = (int(address.split(":")[1], 16) for address in fields[1:3])
                        sockets[f"socket:[{fields[9]}]"] = (self.TCP_STATES.get(fields[3], fields[3]), local, remote)
            except OSError:
                pass
        return sockets

    def pooled(self):
        """How many connections are kept open to `pooled_port` for reuse (a client's connection pool)."""
        if self.pooled_port is None:
            return 0
        sockets = self.tcp_sockets()
        return sum(1 for target in self.fd_targets().values()
                   if sockets.get(target, ("", 0, 0))[0] == "ESTABLISHED" and sockets[target][2] == self.pooled_port)

    def fd_targets(self):
        """What each open descriptor is, by number."""
        folder = f"/proc/{self.process.pid}/fd"
        targets = {}
        for name in os.listdir(folder):
            try:
                targets[int(name)] = os.readlink(f"{folder}/{name}")
            except OSError:
                pass
        return targets

    def children(self):
        return [f"{pid}:{state}" for pid, state in child_processes(self.process.pid)]

    def settled(self, fds_before):
        """None when no child is left and the descriptors are back, else what is left."""
        give_up = time.monotonic() + SETTLE
        while True:
            if not self.alive():
                return "died while settling: " + self.end_text()
            fds, children, pooled = self.fd_count(), self.children(), self.pooled()
            # The pool may hold another connection or one fewer than at rest, as the calls of a case overlapped.
            if fds - pooled <= fds_before - self.pooled_at_rest and pooled <= self.pool_bound and not children:
                return None
            if time.monotonic() > give_up:
                sockets = self.tcp_sockets()
                more = sorted(f"{t} {' '.join(map(str, sockets[t]))}" if t in sockets else t
                              for t in set(self.fd_targets().values()) - set(self.targets_at_rest.values()))
                return (f"not settled: {fds} descriptors (before {fds_before}), children {children}"
                        + (f", new: {more}" if more else ""))
            time.sleep(0.05)

    def stop(self):
        if self.alive():
            self.process.kill()
        self.process.wait()
        self.stderr.close()


# ---------------------------------------------------------------------------------------------- tw_proxy

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=b"", headers=None, lease=None):
    """The status of one request on a connection of its own; "closed" when the proxy closed it
    unanswered; "hang" when nothing came within the bound."""
    all_headers = {"Authorization": "Bearer " + TOKEN}
    if lease:
        all_headers["X-Lease-Id"] = lease
    all_headers.update(headers or {})
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=HANG)
    try:
        connection.request(method, path, body=body, headers=all_headers)
        reply = connection.getresponse()
        data = reply.read()
        return reply.status, data
    except socket.timeout:
        return "hang", b""
    except (OSError, http.client.HTTPException):
        return "closed", b""
    finally:
        connection.close()


def json_request(port, method, path, value, lease=None):
    return request(port, method, path, json.dumps(value).encode(), {"Content-Type": "application/json"}, lease)


def app_archive(kind):
    """A small archive holding Demo.app with an Info.plist, as .tar.gz or .zip bytes."""
    plist = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
             b"<key>CFBundleIdentifier</key><string>com.example.demo</string></dict></plist>\n")
    out = io.BytesIO()
    if kind == "zip":
        with zipfile.ZipFile(out, "w") as archive:
            archive.writestr("Demo.app/Info.plist", plist)
    else:
        with tarfile.open(fileobj=out, mode="w:gz") as archive:
            entry = tarfile.TarInfo("Demo.app/Info.plist")
            entry.size = len(plist)
            archive.addfile(entry, io.BytesIO(plist))
    return out.getvalue()


ARCHIVES = {}


def upload(port, lease, name):
    kind = "zip" if name.endswith(".zip") else "tar.gz"
    if kind not in ARCHIVES:
        ARCHIVES[kind] = app_archive(kind)
    body = (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name.encode() + b"\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n" + ARCHIVES[kind] + b"\r\n--b--\r\n")
    return request(port, "POST", "/api/upload", body, {"Content-Type": "multipart/form-data; boundary=b"}, lease)


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise ConnectionError("end of stream")
        data += piece
    return data


def live_viewer(port, lease):
    """A WebSocket viewer of the lease: waits for its first message, then closes. "101 closed" when the
    proxy took the viewer and then ended it, the status of a refusal, "closed" or "hang"."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=HANG)
    try:
        sock.sendall((f"GET /ws/live/{lease}?token={TOKEN} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += read_exactly(sock, 1)
        status = int(head.split(b" ", 2)[1])
        if status != 101:
            return status
        first, second = read_exactly(sock, 2)
        length = second & 0x7F
        if length == 126:
            length = int.from_bytes(read_exactly(sock, 2), "big")
        elif length == 127:
            length = int.from_bytes(read_exactly(sock, 8), "big")
        read_exactly(sock, length)
        sock.sendall(bytes([0x88, 0x82]) + b"\0\0\0\0" + b"\x03\xe8")   # Close 1000, mask of zeros
        while sock.recv(65536):
            pass
        return 200
    except socket.timeout:
        return "hang"
    except (OSError, ValueError, IndexError):
        return "closed"
    finally:
        sock.close()


class Proxy:
    """tw_proxy with the hook, the npx stand-in first on PATH and one lease."""

    def __init__(self, work):
        self.work = work
        self.port = free_port()
        self.mode_file = os.path.join(work, "tool-mode")
        self.fifo = os.path.join(work, "version-fifo")
        self.npx_log = os.path.join(work, "npx-log")
        os.mkfifo(self.fifo)
        self.set_tool_mode("ok")
        env = dict(os.environ, PATH=FIXTURES + ":" + os.environ["PATH"], TMPDIR=work, NO_COLOR="1",
                   TW_LOG=os.environ.get("TW_SWEEP_LOG", "warn"),
                   TW_FAKE_TAPWELL_MODE_FILE=self.mode_file, TW_FAKE_TAPWELL_VERSION_FIFO=self.fifo,
                   TW_FAKE_NPX_LOG=self.npx_log)
        self.hooked = Hooked([ARGS.proxy, "--no-tunnel", "--token", TOKEN, "--port", str(self.port),
                              "--max-leases", "4", "--max-leases-per-agent", "4"], env, work)
        give_up = time.monotonic() + HANG
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if not self.hooked.alive() or time.monotonic() > give_up:
                    raise RuntimeError("tw_proxy did not start: " + self.hooked.end_text())
                time.sleep(0.02)
        status, body = json_request(self.port, "POST", "/api/lease", {"agent_id": "sweep"})
        if status != 200:
            raise RuntimeError(f"no lease: {status} {body!r}")
        self.lease = json.loads(body)["lease_id"]

    def set_tool_mode(self, mode):
        with open(self.mode_file, "w") as out:
            out.write(mode)

    def let_version_go(self):
        try:
            os.close(os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass

    def version_queries(self):
        try:
            with open(self.npx_log) as log:
                return sum(1 for line in log if '"--version"' in line)
        except FileNotFoundError:
            return 0

    def still_serves(self):
        status, _ = request(self.port, "GET", "/health")
        return None if status == 200 else f"/health after disarming: {status}"

    def stop(self):
        self.let_version_go()
        self.hooked.stop()


def lease_cycle(proxy):
    status, body = json_request(proxy.port, "POST", "/api/lease", {"agent_id": "cycle"})
    statuses = [status]
    if status == 200:
        lease = json.loads(body)["lease_id"]
        agent = {"X-Agent-Id": "cycle"}
        statuses.append(request(proxy.port, "POST", f"/api/lease/{lease}/heartbeat", headers=agent)[0])
        statuses.append(request(proxy.port, "DELETE", f"/api/lease/{lease}", headers=agent)[0])
    if statuses != [200, 200, 200]:
        # A lease that was made but whose answer was lost: listed and released, so the next case has room.
        statuses += release_cycle_leases(proxy)
    return statuses


def release_cycle_leases(proxy):
    agent = {"X-Agent-Id": "cycle"}
    status, body = request(proxy.port, "GET", "/api/lease", headers=agent)
    if status != 200:
        return [status]
    return [request(proxy.port, "DELETE", f"/api/lease/{lease['lease_id']}", headers=agent)[0]
            for lease in json.loads(body)["leases"]]


def waiting_health(proxy, count):
    """`count` /health requests that wait on one hung version query, then let it go."""
    proxy.set_tool_mode("hang-version")
    queries_before = proxy.version_queries()
    results = [None] * count
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, request(proxy.port, "GET", "/health")[0]))
               for i in range(count)]
    for thread in threads:
        thread.start()
    give_up = time.monotonic() + HANG
    while proxy.version_queries() == queries_before and time.monotonic() < give_up and proxy.hooked.alive():
        time.sleep(0.01)
    proxy.set_tool_mode("ok")
    proxy.let_version_go()
    for thread in threads:
        thread.join()
    return results


def burst(proxy, clients):
    """bench/front/burst.py's round: clients of every kind, all ended at once."""
    import asyncio
    import burst as burst_round
    burst_round.PATIENCE = HANG
    proxy.set_tool_mode("hang-version")
    try:
        outcomes, _ = asyncio.run(burst_round.round_of(proxy.port, proxy.lease, clients))
        result = ["ok"]
    except asyncio.TimeoutError:
        result = ["hang"]
    proxy.set_tool_mode("ok")
    proxy.let_version_go()
    return result


PROXY_SCENARIOS = {
    # name: (what it does, its kind: "short" for a sweep over N, "burst" for random modes)
    "health": (lambda p: [request(p.port, "GET", "/health")[0]], "short"),
    "lease": (lease_cycle, "short"),
    "command": (lambda p: [json_request(p.port, "POST", "/api/command",
                                        {"command": "tap", "positionals": ["x"], "flags": {"count": 2}}, p.lease)[0]],
                "short"),
    "screenshot": (lambda p: [json_request(p.port, "POST", "/api/screenshot", {}, p.lease)[0]], "short"),
    "upload-tar": (lambda p: [upload(p.port, p.lease, "demo.tar.gz")[0]], "short"),
    "upload-zip": (lambda p: [upload(p.port, p.lease, "demo.zip")[0]], "short"),
    "live": (lambda p: [live_viewer(p.port, p.lease)], "short"),
    "waiting-100": (lambda p: waiting_health(p, 100), "burst"),
    "burst": (lambda p: burst(p, 240), "burst"),
}


# -------------------------------------------------------------------------------------------- tw_remote_mcp

class FakeProxy:
    """A tiny proxy for tw_remote_mcp: answers every request with a JSON body; /api/devices with a large one."""

    def __init__(self):
        import http.server

        large = json.dumps({"devices": [{"id": f"device-{i}", "name": "x" * 200} for i in range(5000)]}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(length)
                if self.path.startswith("/api/devices"):
                    body = large
                elif self.path.startswith("/api/lease") and self.command == "POST":
                    body = json.dumps({"lease_id": "lease-1", "expires_at": "2030-01-01T00:00:00Z"}).encode()
                elif self.path.startswith("/api/screenshot"):
                    self.send_response(200)
                    self.send_header("Content-Type", "image/png")
                    self.send_header("Content-Length", "8")
                    self.end_headers()
                    self.wfile.write(b"\x89PNG\r\n\x1a\n")
                    return
                else:
                    body = json.dumps({"success": True, "data": {"ok": True}}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_DELETE = answer

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 1024  # 200 calls connect at once; the default backlog of 5 drops them

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


FAKE_PROXY = None


class Mcp:
    """tw_remote_mcp with the hook, talking to the fake proxy; initialised."""

    def __init__(self, work):
        env = dict(os.environ, TW_REMOTE_URL=f"http://127.0.0.1:{FAKE_PROXY.port}", TW_REMOTE_TOKEN=TOKEN,
                   TW_REMOTE_LEASE="auto", TW_LOG="warn", NO_COLOR="1")
        self.hooked = Hooked([ARGS.mcp], env, work, stdin=subprocess.PIPE)
        self.hooked.pooled_port = FAKE_PROXY.port
        self.next_id = 0
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self.read_lines, daemon=True).start()
        reply = self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                         "clientInfo": {"name": "sweep", "version": "1"}})
        if reply == "hang" or "result" not in reply:
            raise RuntimeError(f"initialize: {reply}")
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def read_lines(self):
        for line in self.hooked.process.stdout:
            with self.cond:
                self.lines.append(json.loads(line))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def send(self, message):
        try:
            self.hooked.process.stdin.write((json.dumps(message) + "\n").encode())
            self.hooked.process.stdin.flush()
        except OSError:
            pass

    def start_call(self, method, params):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        return self.next_id

    def answer(self, ident):
        """The answer to `ident`; "closed" when the program's output ended first; "hang"."""
        give_up = time.monotonic() + HANG
        with self.cond:
            while True:
                for line in self.lines:
                    if line is None:
                        return "closed"
                    if line.get("id") == ident:
                        return line
                if not self.cond.wait(max(0.0, give_up - time.monotonic())):
                    return "hang"

    def call(self, method, params):
        return self.answer(self.start_call(method, params))

    def still_serves(self):
        reply = self.call("tools/call", {"name": "devices", "arguments": {}})
        return None if isinstance(reply, dict) and "result" in reply else f"a call after disarming: {str(reply)[:200]}"

    def stop(self):
        self.hooked.stop()


def calls(mcp, batch):
    idents = [mcp.start_call(method, params) for method, params in batch]
    return [status_of(mcp.answer(ident)) for ident in idents]


def status_of(answer):
    if isinstance(answer, str):
        return answer
    if "error" in answer:
        return "error" if answer["error"].get("message") else "error without a message"
    return 200


def cancelled_call(mcp):
    ident = mcp.start_call("tools/call", {"name": "devices", "arguments": {}})
    mcp.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": ident}})
    # A cancelled call may go unanswered; the next one must be answered.
    return [status_of(mcp.call("tools/list", {}))]


TOOL_CALLS = [("tools/call", {"name": "devices", "arguments": {}}),
              ("tools/call", {"name": "home", "arguments": {}}),
              ("tools/call", {"name": "screenshot", "arguments": {}})]

MCP_SCENARIOS = {
    "tools-list": (lambda m: calls(m, [("tools/list", {})]), "short"),
    "initialize": (lambda m: calls(m, [("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                                       "clientInfo": {"name": "again", "version": "1"}})]), "short"),
    "tool-calls": (lambda m: calls(m, TOOL_CALLS), "short"),
    "large-answer": (lambda m: calls(m, [TOOL_CALLS[0]]), "short"),
    "cancel": (cancelled_call, "short"),
    "calls-200": (lambda m: calls(m, TOOL_CALLS * 67), "burst"),
}


# ------------------------------------------------------------------------------------------------ the sweep

def start_program(work):
    return Proxy(work) if ARGS.program == "proxy" else Mcp(work)


def scenarios():
    table = PROXY_SCENARIOS if ARGS.program == "proxy" else MCP_SCENARIOS
    names = ARGS.scenarios.split(",") if ARGS.scenarios else list(table)
    return [(name, *table[name]) for name in names]


class Worker:
    """One program that runs cases one after another; a fresh one after a case that ended it."""

    def __init__(self, index):
        self.index = index
        self.program = None
        self.fds_before = 0

    def ensure_started(self, act):
        if self.program and self.program.hooked.alive():
            return
        self.stop()
        work = tempfile.mkdtemp(prefix=f"tw-alloc-{self.index}-")
        self.program = start_program(work)
        # One run unarmed first, so what the scenario starts once and keeps (a capturer, a pool) is in place.
        try:
            outcomes = act(self.program)
        except Exception as error:
            raise RuntimeError(f"the unarmed run: {type(error).__name__}: {error}; " + self.program.hooked.end_text())
        if any(outcome not in (200, "ok") for outcome in outcomes):
            raise RuntimeError(f"the unarmed run: {outcomes}")
        left = self.program.still_serves()   # what the check after each case starts once is in place too
        if left:
            raise RuntimeError("the unarmed run: " + left)
        self.program.hooked.pool_bound = 10 ** 6
        left = self.program.hooked.settled(10 ** 6)   # no child left
        if left:
            raise RuntimeError("the unarmed run left: " + left)
        self.fds_before = self.program.hooked.fd_count()
        self.program.hooked.targets_at_rest = self.program.hooked.fd_targets()
        self.program.hooked.pooled_at_rest = self.program.hooked.pooled()
        self.program.hooked.pool_bound = max(POOL_BOUND, self.program.hooked.pooled_at_rest)

    def run_case(self, name, act, mode):
        """(allocations made while armed, allocations failed, problems)."""
        self.ensure_started(act)
        hooked = self.program.hooked
        problems = []
        made = failed = 0
        try:
            hooked.arm(mode)
            outcomes = act(self.program)
            made, failed = hooked.disarm()
        except Exception as error:   # the scenario could not go on: say why, check the program
            outcomes = []
            problems.append(f"{type(error).__name__}: {error}")
        if any(outcome == "hang" for outcome in outcomes):
            problems.append(f"a request hung: {outcomes}")
        if any(outcome == "error without a message" for outcome in outcomes):
            problems.append("an error answer without a message")
        if not hooked.alive():
            problems.append("the program ended: " + hooked.end_text())
        else:
            for check in (self.program.still_serves, lambda: hooked.settled(self.fds_before)):
                left = check()
                if left:
                    problems.append(left)
                    break
        if problems and ARGS.keep:
            print(f"standard error of the failed case kept: {hooked.stderr_path}")
        if problems:
            self.stop(keep=ARGS.keep)   # a fresh program for the next case
        return made, failed, problems

    def stop(self, keep=False):
        if self.program:
            work = self.program.hooked.work
            self.program.stop()
            if not keep:
                shutil.rmtree(work, ignore_errors=True)
            self.program = None


def count_allocations(name, act):
    worker = Worker(0)
    try:
        made, _, problems = worker.run_case(name, act, "count")
        if problems:
            raise RuntimeError(f"{name}: the counting run failed: {problems}")
        return made
    finally:
        worker.stop()


def modes_of(name, act, kind):
    if kind == "burst":
        one_in = [200, 1000] if ARGS.full else [300]
        return [f"random:{k}:{seed}" for k in one_in for seed in range(1, ARGS.seeds + 1)], "random"
    total = count_allocations(name, act)
    stride = 1 if ARGS.full else max(1, -(-total // ARGS.cases))
    return [f"nth:{n}" for n in range(1, total + 1, stride)], f"{total} allocations, stride {stride}"


def print_failure(name, mode, made, failed, problems):
    print(f"FAILED: --program {ARGS.program} --only {name}={mode} ({made} allocations, {failed} failed): "
          + "; ".join(problems), flush=True)


def run_share(index, cases):
    worker = Worker(index)
    results = []
    try:
        for name, act, mode in cases:
            try:
                results.append((name, mode) + worker.run_case(name, act, mode))
            except RuntimeError as error:
                results.append((name, mode, 0, 0, [f"start: {error}"]))
                worker.stop()
            if results[-1][4]:
                print_failure(*results[-1])
    finally:
        worker.stop()
    return results


def main():
    global ARGS, FAKE_PROXY
    parser = argparse.ArgumentParser()
    parser.add_argument("--hook", required=True)
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--mcp")
    parser.add_argument("--program", choices=["proxy", "mcp"], required=True)
    parser.add_argument("--scenarios")
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    parser.add_argument("--cases", type=int, default=20, help="most cases of a short scenario (without --full)")
    parser.add_argument("--seeds", type=int, default=2)
    parser.add_argument("--only", help="SCENARIO=MODE: one case in a fresh program")
    parser.add_argument("--keep", action="store_true", help="keep the folder (standard error) of a failed case")
    parser.add_argument("--trace", help="a file for the call stack of each failed allocation (with --only)")
    ARGS = parser.parse_args()
    if ARGS.program == "mcp":
        FAKE_PROXY = FakeProxy()
    table = {name: (act, kind) for name, act, kind in scenarios()}
    started = time.monotonic()

    cases = []
    if ARGS.only:
        name, mode = ARGS.only.split("=", 1)
        cases.append((name, table[name][0], mode))
    else:
        for name, (act, kind) in table.items():
            modes, how = modes_of(name, act, kind)
            print(f"{ARGS.program} {name}: {len(modes)} cases ({how})", flush=True)
            cases += [(name, act, mode) for mode in modes]
    shares = [cases[i::ARGS.jobs] for i in range(ARGS.jobs)]
    with concurrent.futures.ThreadPoolExecutor(ARGS.jobs) as pool:
        results = [result for share in pool.map(run_share, range(ARGS.jobs), shares) for result in share]

    bad = [result for result in results if result[4]]
    by_scenario = {}
    for name, mode, made, failed, problems in results:
        entry = by_scenario.setdefault(name, [0, 0, 0])
        entry[0] += 1
        entry[1] += failed
        entry[2] += bool(problems)
    for name, (count, failed, broken) in by_scenario.items():
        print(f"{ARGS.program} {name}: {count} cases, {failed} allocations failed, {broken} cases FAILED")
    print(f"{len(results)} cases in {time.monotonic() - started:.0f} s: "
          + ("all passed" if not bad else f"{len(bad)} FAILED"))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
