#!/usr/bin/python3
"""Concurrency, per-call overhead and large-answer benchmark of tw_remote_mcp.

Usage: /usr/bin/python3 bench/mcp/concurrency.py [path/to/tw_remote_mcp] [options]   (--help lists them)

A fake proxy (this script run with --fake-proxy: an asyncio HTTP/1.1 server in its own process, pinned to
its own core) answers POST /api/command after a delay chosen by the command word (`home` after 1 s, `back`
at once, `snapshot` at once with a ~4 MB reply nested 126 levels deep, `apps` at once with a flat reply of
--heavy-mb MB, `perf` after 4 s with a reply of --exit-mb MB) and GET /api/devices at once (a device list of
--mem-mb MB while figure 7 runs, --seq-kb KB while figure 8 runs, else a short one).
Eight figures, each from a fresh tw_remote_mcp process (TW_REMOTE_LEASE=L1, so device tools need no
allocation):

1. 1,000 `home` calls written to standard input at once: the wall time from the first request line to the
   last answer, the peak thread count of the process (/proc/PID/status `Threads:`, sampled every 2 ms),
   its peak RSS (VmHWM, read before it exits) and the latency of quick calls (`back`, `devices`) sent
   while the 1,000 are in flight. The peer: the same 1,000 requests started at once by a C program
   through one libcurl multi handle.
2. Sequential quick calls (`back`) through tw_remote_mcp (stdin line in to stdout line out) against the
   same POST sent by a C program straight through libcurl on a fresh connection each time (direct_curl.c,
   built here; it times each request itself, so its process start is not counted), in alternating rounds.
3. One `snapshot` call whose reply is ~4 MB of JSON nested 126 levels deep: the answer line's length
   (read in chunks, only its head and tail are kept), checked against the exact expected length, and the
   process's peak RSS against it.
4. Sequential quick calls (`back`, `devices` in turn, 10 ms apart) for --alone-seconds alone; then one
   (--heavy-calls) `apps` call whose reply is --heavy-mb MB of flat JSON (an array of small objects), and,
   from 20 ms after the fake proxy has written that reply out, the same quick calls until its answer is
   read: the latency of each while the reply is decoded and rendered. A quick answer written after a
   large answer line waits behind it on the one output pipe while this script reads that line: that wait
   is taken off its latency and shown apart.
5. End of input while a call's large reply is being decoded and rendered: a `perf` call (answered after
   4 s with --exit-mb MB) and end of input 0.3 s later; the time from end of input to the process's exit,
   and whether the call was answered. The peer: a C program (exit_peer.c, built here) holding the same
   resident memory in small blocks, timed from its _Exit to its reaping (what the kernel takes to free
   that memory, which no program can skip).
6. 200 `back` commands started at once over https, each on a connection of its own (as device calls go),
   to the fake proxy serving TLS with a certificate of a private authority made here (`openssl`). The
   program offers no way to trust such an authority, so this figure drives the client through its test
   seam: `tw_bench_tls_burst` (bench/mcp/tls_burst.cpp, built with `ninja tw_bench_tls_burst`) trusts the
   built-in roots plus that authority, the same set of roots a connection carries in production. Given
   one or more of them (`--tls-driver NAME=PATH`, e.g. one built from an earlier commit), each is run in
   turn: wall time from the start to the last answer and peak RSS (the child's ru_maxrss). The peers:
   `direct_curl burst` (one libcurl multi handle on one thread) with the same roots parsed once into one
   OpenSSL store that every connection shares (the ratios are against it), and with them as a CA file
   that curl reads for each connection.
7. Idle memory after bursts of large replies: --mem-bursts (3) bursts of --mem-calls (60) `devices` calls
   written at once, each answered with a device list of --mem-mb (5) MB. Before the bursts and after each
   (once every answer is read) VmRSS is sampled every 20 ms: its value --mem-look (3) s after the burst and
   how long it took to come at or under --mem-bound (96) MiB (given up after --mem-patience s); also each
   burst's wall time, the CPU time the process spent on it (utime + stime) and VmHWM. `--mem-binary
   NAME=PATH` (repeatable) compares builds in alternating rounds (--mem-rounds), `--mem-env NAME:VAR=VALUE`
   sets an environment variable for one of them (e.g. MALLOC_ARENA_MAX, or LD_PRELOAD of another
   allocator).
8. Sequential `devices` calls on one CPU: --seq-calls (40) calls, --seq-gap (0.2) s apart, each answered
   with a device list of --seq-kb (76) KB (decoded and rendered on the pool beside the loop, which has one
   thread on one CPU), tw_remote_mcp alone on --one-cpu: the time of each call, and how many took a second
   or more (a call held behind the wait for a quiet second before memory goes back). The builds of
   `--mem-binary` in alternating rounds (--seq-rounds).

Standard library only (and `openssl` for figure 6). Network traffic only to 127.0.0.1.
"""
import argparse
import asyncio
import http.client
import json
import os
import re
import resource
import select
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
TOKEN = "bench"
LEASE = "L1"

# ---------------------------------------------------------------------------------------------------
# The fake proxy (runs in its own process: --fake-proxy)
# ---------------------------------------------------------------------------------------------------

DELAYS = {"home": 1.0, "perf": 4.0}  # seconds before the answer, by command word; others answer at once
NEST = 125               # arrays inside the reply's top object: 126 levels in all


def flat_reply(megabytes):
    """{"data":{"apps":[{...},...]},"success":true} of about `megabytes` MB: small objects of texts, numbers
    and booleans, the shape of a long list a device tool returns."""
    items = []
    size = 0
    i = 0
    while size < megabytes * 1_000_000:
        item = (b'{"bundle_id":"com.example.app%06d","installed":true,"name":"Example App %d","size":%d,'
                b'"version":"1.%d.%d"}' % (i, i, 1000 + i * 7, i % 10, i % 100))
        items.append(item)
        size += len(item) + 1
        i += 1
    return b'{"data":{"apps":[' + b",".join(items) + b']},"success":true}'


def device_list(megabytes):
    """{"devices":[{...},...]} of about `megabytes` MB: a long device list."""
    items = []
    size = 0
    i = 0
    while size < megabytes * 1_000_000:
        item = (b'{"id":"sim-%06d","model":"Bench Phone %d","name":"Bench Phone %d","platform":"ios",'
                b'"runtime":"17.%d","state":"booted"}' % (i, i % 20, i, i % 10))
        items.append(item)
        size += len(item) + 1
        i += 1
    return b'{"devices":[' + b",".join(items) + b']}'


def big_reply(elements):
    """{"data":[[...[0,0,...,0]...]],"success":true}: an object, 125 arrays, `elements` zeros at the bottom."""
    return (b'{"data":' + b"[" * NEST + b",".join([b"0"] * elements) + b"]" * NEST + b',"success":true}')


def big_value(elements):
    value = [0] * elements
    for _ in range(NEST - 1):
        value = [value]
    return {"data": value, "success": True}


class ProxyStats:
    def __init__(self):
        self.reset()

    def reset(self):
        self.requests = {}
        self.first_arrival = None
        self.last_arrival = None
        self.last_answer = None
        self.max_late = 0.0   # how long after its due time a delayed answer was written
        self.max_lag = 0.0    # how late the event loop ran a 5 ms timer
        self.open_now = getattr(self, "open_now", 0)
        self.peak_open = self.open_now
        self.rejected = 0
        self.big_sent = None  # time.monotonic() when the last large reply was written out
        self.big_writes = 0   # large replies written out

    def snapshot(self):
        span = lambda a, b: None if a is None or b is None else round(b - a, 6)  # noqa: E731
        return {"requests": self.requests, "peak_open": self.peak_open, "rejected": self.rejected,
                "arrival_spread_s": span(self.first_arrival, self.last_arrival),
                "first_arrival_to_last_answer_s": span(self.first_arrival, self.last_answer),
                "max_late_ms": round(self.max_late * 1000, 3), "max_loop_lag_ms": round(self.max_lag * 1000, 3),
                "big_sent": self.big_sent, "big_writes": self.big_writes}


def response_head(status, payload, close=False):
    reason = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found"}[status]
    head = (f"HTTP/1.1 {status} {reason}\r\ncontent-type: application/json\r\ncontent-length: {len(payload)}\r\n"
            + ("connection: close\r\n" if close else "") + "\r\n")
    return head.encode()


def send_blocking(fd, payload):
    """Writes all of payload to the socket behind fd through a duplicate with a time-out (Python then
    waits for room itself), releasing the interpreter lock while the kernel copies."""
    duplicate = socket.socket(fileno=os.dup(fd))
    try:
        duplicate.settimeout(120)
        duplicate.sendall(payload)
    except OSError:
        pass
    finally:
        duplicate.close()


async def fake_proxy(big_elements, heavy_mb, exit_mb, tls_cert=None, tls_key=None):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    loop = asyncio.get_running_loop()
    stats = ProxyStats()
    big = big_reply(big_elements)
    flat = {"apps": flat_reply(heavy_mb) if heavy_mb else b"{}", "perf": flat_reply(exit_mb) if exit_mb else b"{}"}
    small_devices = b'{"devices":[{"id":"sim-1","name":"Bench Phone","platform":"ios","state":"booted"}]}'
    devices = small_devices

    def route(method, target, headers, body):
        """(status, payload, delay, word)"""
        nonlocal devices
        if target.startswith("/_devices?mb=") and method == "POST":  # the device list's size from now on
            megabytes = float(target.partition("=")[2])
            devices = device_list(megabytes) if megabytes else small_devices
            return 200, b'{"ok":true}', 0.0, None
        if target == "/_stats" and method == "GET":
            return 200, json.dumps(stats.snapshot()).encode(), 0.0, None
        if target == "/_stats/reset" and method == "POST":
            stats.reset()
            return 200, b'{"ok":true}', 0.0, None
        if headers.get("authorization") != "Bearer " + TOKEN:
            return 401, b'{"ok":false,"error":{"code":"unauthorized","message":"bad token"}}', 0.0, "unauthorized"
        if target == "/api/devices" and method == "GET":
            return 200, devices, 0.0, "devices"
        if target == "/api/command" and method == "POST":
            if headers.get("x-lease-id") != LEASE:
                return 400, b'{"ok":false,"error":{"code":"bad_request","message":"lease"}}', 0.0, "no-lease"
            try:
                word = json.loads(body)["command"]
            except (ValueError, KeyError, TypeError):
                return 400, b'{"ok":false,"error":{"code":"bad_request","message":"body"}}', 0.0, "bad-body"
            if word == "snapshot":
                return 200, big, 0.0, word
            if word in flat:
                return 200, flat[word], DELAYS.get(word, 0.0), word
            payload = json.dumps({"success": True, "data": {"command": word}}).encode()
            return 200, payload, DELAYS.get(word, 0.0), word
        return 404, b'{"ok":false,"error":{"code":"not_found","message":"no route"}}', 0.0, "not-found"

    async def handle(reader, writer):
        stats.open_now += 1
        stats.peak_open = max(stats.peak_open, stats.open_now)
        try:
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
                    break
                arrival = loop.time()
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if line:
                        name, _, value = line.partition(":")
                        headers[name.strip().lower()] = value.strip()
                length = int(headers.get("content-length", "0"))
                body = await reader.readexactly(length) if length else b""
                status, payload, delay, word = route(method, target, headers, body)
                if word is not None:
                    stats.requests[word] = stats.requests.get(word, 0) + 1
                    if status != 200:
                        stats.rejected += 1
                    if stats.first_arrival is None:
                        stats.first_arrival = arrival
                    stats.last_arrival = arrival
                if delay:
                    await asyncio.sleep(delay)
                close = headers.get("connection", "").lower() == "close"
                head = response_head(status, payload, close)
                if len(payload) > 1_000_000:
                    # Sent by a thread, so this event loop keeps answering the other requests meanwhile.
                    writer.write(head)
                    await writer.drain()
                    await loop.run_in_executor(None, send_blocking, writer.get_extra_info("socket").fileno(), payload)
                else:
                    writer.write(head + payload)
                    await writer.drain()
                if len(payload) > 1_000_000:
                    stats.big_sent = time.monotonic()
                    stats.big_writes += 1
                if word is not None:
                    done = loop.time()
                    stats.last_answer = done
                    if delay:
                        stats.max_late = max(stats.max_late, done - arrival - delay)
                if close:
                    break
        except ConnectionError:
            pass
        finally:
            stats.open_now -= 1
            writer.close()

    async def lag_monitor():
        while True:
            before = loop.time()
            await asyncio.sleep(0.005)
            stats.max_lag = max(stats.max_lag, loop.time() - before - 0.005)

    tls = None
    if tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(tls_cert, tls_key)
    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096, limit=1 << 20, ssl=tls)
    print(server.sockets[0].getsockname()[1], flush=True)
    asyncio.create_task(lag_monitor())
    # Ends when the driver closes our standard input.
    await loop.run_in_executor(None, sys.stdin.read)


# ---------------------------------------------------------------------------------------------------
# The driver
# ---------------------------------------------------------------------------------------------------

INIT = (json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
    "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})
    + "\n").encode()
INITIALIZED = b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
ID_PATTERN = re.compile(rb'^\{"jsonrpc":"2\.0","id":(\d+),')
KEEP = 64 * 1024  # bytes kept of each end of a long answer line


def call_line(request_id, tool):
    return b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s"}}\n' % (request_id, tool.encode())


class Answer:
    """One answer line: its length, its first and last KEEP bytes (the whole line when it is short), the
    time its first chunk was read and the time its last chunk was read."""
    __slots__ = ("length", "head", "tail", "began", "time")

    def __init__(self, length, head, tail, began, when):
        self.length, self.head, self.tail, self.began, self.time = length, head, tail, began, when

    @property
    def id(self):
        found = ID_PATTERN.match(self.head)
        return int(found.group(1)) if found else None

    @property
    def ok(self):
        return self.tail.endswith(b'"isError":false}}')


class LineReader:
    """Reads answer lines from a pipe in chunks into one reused buffer, never holding more than 2 * KEEP
    bytes of a line."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = bytearray(1 << 20)
        self.view = memoryview(self.buffer)
        self.pending = []  # complete answers not yet taken
        self.length, self.head, self.tail = 0, b"", b""
        self.began = None
        self.eof = False

    def _add(self, start, end, now):
        size = end - start
        if not size:
            return
        if not self.length:
            self.began = now
        self.length += size
        if len(self.head) < KEEP:
            self.head += self.view[start:min(end, start + KEEP - len(self.head))]
        if size >= KEEP:
            self.tail = bytes(self.view[end - KEEP:end])
        else:
            self.tail = (self.tail + self.view[start:end])[-KEEP:]

    def read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.pending:
            if self.eof:
                return None
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.fd], [], [], remaining)[0]:
                raise TimeoutError("no answer line in time")
            count = os.readv(self.fd, [self.buffer])
            now = time.perf_counter()
            if not count:
                self.eof = True
                continue
            start = 0
            while True:
                newline = self.buffer.find(b"\n", start, count)
                if newline < 0:
                    self._add(start, count, now)
                    break
                self._add(start, newline, now)
                self.pending.append(Answer(self.length, bytes(self.head), bytes(self.tail), self.began or now, now))
                self.length, self.head, self.tail, self.began = 0, b"", b"", None
                start = newline + 1
        return self.pending.pop(0)


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for row in status:
            name, _, value = row.partition(":")
            fields[name] = value.strip()
    return fields


def kib(fields, name):
    return int(fields[name].split()[0])


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for row in limits:
            if row.startswith("Max open files"):
                return row.split()[3]
    return "?"


class Mcp:
    def __init__(self, binary, url, cpus, log_dir, name, extra_env=None):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(TW_REMOTE_URL=url, TW_REMOTE_TOKEN=TOKEN, TW_REMOTE_LEASE=LEASE, TW_LOG="error", NO_COLOR="1")
        env.update(extra_env or {})
        self.stderr_path = os.path.join(log_dir, name + ".stderr")
        self.stderr = open(self.stderr_path, "wb")
        command = (["taskset", "-c", cpus] if cpus else []) + [binary]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                        env=env, bufsize=0)
        self.pid = self.process.pid  # taskset execs the binary: same process
        self.lines = LineReader(self.process.stdout.fileno())

    def send(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.process.stdin.fileno(), view):]

    def handshake(self):
        self.send(INIT)
        answer = self.lines.read_line(30)
        if answer is None or b'"protocolVersion"' not in answer.head:
            raise RuntimeError(f"no initialize answer; standard error: {self.stderr_tail() or '(empty)'}")
        self.send(INITIALIZED)

    def call(self, request_id, tool, timeout=120):
        self.send(call_line(request_id, tool))
        return self.lines.read_line(timeout)

    def status(self):
        return proc_status(self.pid)

    def stderr_tail(self):
        with open(self.stderr_path, "rb") as log:
            return log.read()[-2000:].decode(errors="replace").strip()

    def close(self, drain=True):
        """Ends standard input; with drain, reads and drops what is still written (a call answered late must
        not block the process on a full pipe) until the process closes its standard output."""
        self.process.stdin.close()
        deadline = time.monotonic() + 30
        while drain and not self.lines.eof and time.monotonic() < deadline:
            try:
                self.lines.read_line(deadline - time.monotonic())
            except TimeoutError:
                break
        try:
            self.process.wait(max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.stderr.close()


class ThreadSampler(threading.Thread):
    def __init__(self, pid, period=0.002):
        super().__init__(daemon=True)
        self.pid, self.period = pid, period
        self.peak = 0
        self.samples = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                threads = int(proc_status(self.pid)["Threads"])
            except (FileNotFoundError, ProcessLookupError, KeyError):
                return
            self.peak = max(self.peak, threads)
            self.samples += 1
            time.sleep(self.period)

    def stop(self):
        self.halt.set()
        self.join()


def proxy_request(port, method, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request(method, path)
    body = connection.getresponse().read()
    connection.close()
    return json.loads(body)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def verdict(met):
    return "met" if met else "NOT met"


def cpu_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def command_body(word):
    return json.dumps({"command": word, "positionals": [], "flags": {}, "session": None}, separators=(",", ":"))


# ---- 1. a thousand concurrent calls ----------------------------------------------------------------

def burst(args, url, port, pins, log_dir, direct):
    count = args.calls
    mcp = Mcp(args.binary, url, pins["server"], log_dir, "burst")
    mcp.handshake()
    for i in range(3):  # warm-up
        mcp.call(10 + i, "back")
    affinity = len(os.sched_getaffinity(mcp.pid))
    idle = mcp.status()
    proxy_request(port, "POST", "/_stats/reset")

    answers = {}
    done = threading.Condition()
    reader_error = []

    def read_all():
        try:
            while True:
                answer = mcp.lines.read_line(args.timeout + 30)
                if answer is None:
                    return
                with done:
                    answers[answer.id] = answer
                    done.notify_all()
        except Exception as error:  # noqa: BLE001
            reader_error.append(error)
            with done:
                done.notify_all()

    reader = threading.Thread(target=read_all, daemon=True)
    reader.start()
    sampler = ThreadSampler(mcp.pid)
    sampler.start()

    first_id = 1000
    lines = b"".join(call_line(first_id + i, "home") for i in range(count))
    quick = []  # (id, tool, sent, home answers received by then)
    start = time.perf_counter()
    mcp.send(lines)
    for k in range(args.quick_samples):
        due = start + 0.1 + k * 0.08
        time.sleep(max(0.0, due - time.perf_counter()))
        request_id = 100000 + k
        tool = "back" if k % 2 == 0 else "devices"
        with done:
            received = sum(1 for i in answers if first_id <= i < first_id + count)
        sent = time.perf_counter()
        mcp.send(call_line(request_id, tool))
        quick.append((request_id, tool, sent, received))

    wanted = set(range(first_id, first_id + count)) | {q[0] for q in quick}
    deadline = time.monotonic() + args.timeout
    with done:
        while not wanted <= answers.keys() and not reader_error and time.monotonic() < deadline:
            done.wait(min(1.0, max(0.0, deadline - time.monotonic())))
    final = mcp.status()
    sampler.stop()
    proxy = proxy_request(port, "GET", "/_stats")
    nofile = open_files_limit(mcp.pid)
    mcp.close(drain=False)  # the reader thread drains
    reader.join(5)

    with done:
        homes = [answers[i] for i in range(first_id, first_id + count) if i in answers]
        quick_answers = [(q, answers.get(q[0])) for q in quick]
    wall = (max(a.time for a in homes) - start) if homes else float("nan")
    complete = len(homes) == count
    failed = sum(1 for a in homes if not a.ok)
    latencies = [(a.time - q[2]) * 1000 for q, a in quick_answers if a is not None]
    unanswered_at_send = [count - q[3] for q in quick]

    print(f"  tw_remote_mcp: {len(homes)}/{count} home answers, {failed} of them errors; first request line to last "
          f"answer {wall:.3f} s" + ("" if complete else f" (INCOMPLETE after {args.timeout} s)"))
    seen = ", ".join(f"{word} {n}" for word, n in sorted(proxy["requests"].items()))
    print(f"  fake proxy saw: {seen}; at most {proxy['peak_open']} connections open at once, home "
          f"arrivals spread over {proxy['arrival_spread_s']} s, delayed answers at most {proxy['max_late_ms']} ms "
          f"late, its event loop at most {proxy['max_loop_lag_ms']} ms late")
    print(f"  threads: {int(idle['Threads'])} after the handshake and 3 warm-up calls, peak {sampler.peak} "
          f"({sampler.samples} samples); affinity {affinity} CPUs; open-file limit {nofile}")
    print(f"  memory: VmHWM {kib(idle, 'VmHWM')} KiB before the burst, {kib(final, 'VmHWM')} KiB at the end "
          f"(VmRSS {kib(final, 'VmRSS')} KiB)")
    if latencies:
        print(f"  quick calls during the burst ({', '.join(sorted({q[1] for q in quick}))}, sent "
              f"{0.1 * 1000:.0f}-{(0.1 + (len(quick) - 1) * 0.08) * 1000:.0f} ms after the burst, with "
              f"{min(unanswered_at_send)}-{max(unanswered_at_send)} home calls unanswered): "
              + " ".join(f"{v:.1f}" for v in latencies) + " ms")

    proxy_request(port, "POST", "/_stats/reset")
    peer = direct("burst", command_body("home"), count)
    peer_wall = peer["wall_ns"] / 1e9
    proxy = proxy_request(port, "GET", "/_stats")
    print(f"  peer (libcurl multi, {count} requests at once, same cores): {peer['ok']}/{count} ok, wall "
          f"{peer_wall:.3f} s; fake proxy: at most {proxy['peak_open']} connections open at once, arrivals spread "
          f"over {proxy['arrival_spread_s']} s, answers at most {proxy['max_late_ms']} ms late, event loop at most "
          f"{proxy['max_loop_lag_ms']} ms late")
    return {"count": count, "wall": wall, "complete": complete, "failed": failed, "peer_wall": peer_wall,
            "threads": sampler.peak, "affinity": affinity, "hwm": kib(final, "VmHWM"), "latencies": latencies,
            "quick_total": len(quick)}


# ---- 2. per-call overhead -------------------------------------------------------------------------------

def overhead(args, url, pins, log_dir, direct):
    mcp = Mcp(args.binary, url, pins["server"], log_dir, "overhead")
    mcp.handshake()
    for i in range(args.warmup):
        mcp.call(i + 1, "back", timeout=30)
    via, straight, errors = [], [], 0
    per_round = max(1, args.sequential // args.rounds)
    next_id = 10000
    for round_index in range(args.rounds):
        def through_mcp():
            nonlocal next_id, errors
            for _ in range(per_round):
                next_id += 1
                line = call_line(next_id, "back")
                begin = time.perf_counter()
                mcp.send(line)
                answer = mcp.lines.read_line(30)
                via.append((time.perf_counter() - begin) * 1000)
                if answer is None or not answer.ok or answer.id != next_id:
                    errors += 1

        def through_curl():
            straight.extend(direct("seq", command_body("back"), per_round, 20))

        for step in ((through_mcp, through_curl) if round_index % 2 == 0 else (through_curl, through_mcp)):
            step()
    mcp.close()
    p = {name: (statistics.median(v), percentile(v, 95)) for name, v in (("via", via), ("direct", straight))}
    print(f"  via tw_remote_mcp (stdin line to stdout line): p50 {p['via'][0]:.3f} ms, p95 {p['via'][1]:.3f} ms, "
          f"min {min(via):.3f} ms (n={len(via)}, {errors} errors)")
    print(f"  direct libcurl (fresh handle and connection each): p50 {p['direct'][0]:.3f} ms, "
          f"p95 {p['direct'][1]:.3f} ms, min {min(straight):.3f} ms (n={len(straight)})")
    return {"via": p["via"], "direct": p["direct"], "errors": errors}


# ---- 3. one large answer --------------------------------------------------------------------------------

def expected_line(request_id, elements):
    pretty = json.dumps(big_value(elements), indent=2)
    result = {"content": [{"type": "text", "text": pretty}], "isError": False}
    return (b'{"jsonrpc":"2.0","id":%d,"result":' % request_id
            + json.dumps(result, separators=(",", ":")).encode() + b"}")


def large(args, url, pins, log_dir):
    request_id = 7
    # The exact line for a few elements; each further element adds the same number of bytes.
    small = expected_line(request_id, 1000)
    step = len(expected_line(request_id, 1001)) - len(small)
    expected_length = len(small) + (args.big_elements - 1000) * step
    reply_bytes = len(big_reply(args.big_elements))

    mcp = Mcp(args.binary, url, pins["server"], log_dir, "large")
    mcp.handshake()
    before = mcp.status()
    begin = time.perf_counter()
    try:
        answer = mcp.call(request_id, "snapshot", timeout=args.timeout)
    except TimeoutError:
        answer = None
    elapsed = time.perf_counter() - begin
    after = mcp.status() if mcp.process.poll() is None else None
    mcp.close()
    if answer is None or after is None:
        print(f"  no answer line within {args.timeout} s, or the process ended (exit status "
              f"{mcp.process.returncode}); its standard error: {mcp.stderr_tail() or '(empty)'}")
        return {"length": answer.length if answer else 0, "hwm": 0, "matches": False}

    matches = (answer is not None and answer.length == expected_length and small.startswith(answer.head)
               and small.endswith(answer.tail))
    hwm = kib(after, "VmHWM") * 1024
    print(f"  reply {reply_bytes} bytes, {NEST + 1} levels deep; answer line {answer.length} bytes "
          f"({answer.length / 1e6:.1f} MB; expected {expected_length}: "
          f"{'same length, head and tail' if matches else 'DIFFERENT'}), "
          f"{step} bytes per bottom element; call {elapsed:.2f} s")
    print(f"  VmHWM {kib(before, 'VmHWM')} KiB after the handshake, {kib(after, 'VmHWM')} KiB after the answer "
          f"({kib(after, 'VmHWM') / 1024:.1f} MiB)")
    return {"length": answer.length, "hwm": hwm, "matches": matches}


# ---- 4. quick calls while a large reply is decoded and rendered ---------------------------------------------

class AnswerCollector(threading.Thread):
    """Reads every answer line into a dict by id."""

    def __init__(self, mcp, timeout):
        super().__init__(daemon=True)
        self.mcp, self.timeout = mcp, timeout
        self.answers = {}
        self.error = None
        self.changed = threading.Condition()

    def run(self):
        try:
            while True:
                answer = self.mcp.lines.read_line(self.timeout)
                if answer is None:
                    break
                with self.changed:
                    self.answers[answer.id] = answer
                    self.changed.notify_all()
        except Exception as error:  # noqa: BLE001
            self.error = error
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, request_id, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while request_id not in self.answers and self.error is None and time.monotonic() < deadline:
                self.changed.wait(deadline - time.monotonic())
            return self.answers.get(request_id)


def heavy(args, url, port, pins, log_dir):
    mcp = Mcp(args.binary, url, pins["server"], log_dir, "heavy")
    mcp.handshake()
    for i in range(30):  # warm-up: every lane has carried a call
        mcp.call(10 + i, "back")
    collector = AnswerCollector(mcp, args.timeout + 30)
    collector.start()
    proxy_request(port, "POST", "/_stats/reset")

    next_id = 100000

    def quick_calls(until):
        """Sequential quick calls, args.quick_gap apart, until until() holds: (latency ms, sent, tool)."""
        nonlocal next_id
        done = []
        deadline = time.monotonic() + args.timeout
        while time.monotonic() < deadline and not until():
            next_id += 1
            tool = "back" if next_id % 2 == 0 else "devices"
            sent = time.perf_counter()
            mcp.send(call_line(next_id, tool))
            answer = collector.wait_for(next_id, 30)
            if answer is None:
                break
            done.append(((answer.time - sent) * 1000, sent, tool, answer.time))
            time.sleep(args.quick_gap)
        return done

    # The same quick calls alone first: what the machine gives them without a large reply.
    alone_for = args.alone_seconds
    alone_start = time.monotonic()
    alone = [q[0] for q in quick_calls(lambda: time.monotonic() - alone_start >= alone_for)]

    big_ids = list(range(500, 500 + args.heavy_calls))
    start = time.perf_counter()
    mcp.send(b"".join(call_line(big_id, "apps") for big_id in big_ids))

    def big_answered():
        with collector.changed:
            return all(big_id in collector.answers for big_id in big_ids)

    # The quick calls start once the fake proxy has written the large replies out (and 20 ms more for
    # the last of them to be read): they meet the decoding and rendering, not the transfer.
    written_by = time.monotonic() + args.timeout
    while time.monotonic() < written_by and not big_answered():
        stats = proxy_request(port, "GET", "/_stats")
        if stats["big_sent"] and stats["requests"].get("apps", 0) == len(big_ids) and \
                stats["big_writes"] == len(big_ids):
            break
        time.sleep(0.005)
    time.sleep(0.02)
    quick = quick_calls(big_answered)
    bigs = [collector.wait_for(big_id, args.timeout) for big_id in big_ids]
    big = None if None in bigs else max(bigs, key=lambda a: a.time)
    proxy = proxy_request(port, "GET", "/_stats")
    mcp.close(drain=False)
    collector.join(5)
    if big is None:
        print(f"  no answer to a large call within {args.timeout} s; standard error: {mcp.stderr_tail() or '(empty)'}")
        return {"done": False}
    first_began = min(a.began for a in bigs)
    sent_out = proxy["big_sent"] or start
    # An answer written after a large answer line waits behind it on the one output pipe for as long
    # as this script takes to read that line: that wait is the pipe's, not the server's, and is taken
    # off (and shown apart).
    def behind_lines(q):
        return sum(a.time - max(a.began, q[1]) for a in bigs if a.began < q[3] and a.time <= q[3] and a.time > q[1])

    during = [q for q in quick if q[1] < big.time]
    held = [behind_lines(q) * 1000 for q in during]
    output = [h for h in held if h > 0]
    rendering = [q[0] - h for q, h in zip(during, held)]
    latencies = rendering
    reply_mb = len(flat_reply(args.heavy_mb)) / 1e6
    ok = all(a.ok for a in bigs)
    print(f"  {len(bigs)} large call(s): reply {reply_mb:.1f} MB each, answer line {big.length / 1e6:.1f} MB "
          f"({'ok' if ok else 'NOT ok'}); from the request line: last reply written out by the fake proxy after "
          f"{sent_out - start:.3f} s, first answer line begun after {first_began - start:.3f} s, last read whole "
          f"after {big.time - start:.3f} s; the fake proxy's event loop at most {proxy['max_loop_lag_ms']} ms late")
    for name, values in (("alone, before the large call", alone), ("while it was decoded and rendered", rendering),
                         ("waiting behind a large answer line as it was read (taken off the above)", output)):
        if values:
            print(f"  {len(values)} quick calls {name}: median {statistics.median(values):.1f} ms, "
                  f"p95 {percentile(values, 95):.1f} ms, max {max(values):.1f} ms")
    return {"done": True, "ok": ok, "latencies": latencies, "heavy_calls": len(bigs), "rendering": rendering,
            "output": output, "alone": alone,
            "big_seconds": big.time - start, "reply_mb": reply_mb}


# ---- 5. end of input while a large reply is decoded and rendered -----------------------------------------

def exit_bound(args, url, port, pins, log_dir, peer_binary):
    mcp = Mcp(args.binary, url, pins["server"], log_dir, "exit")
    mcp.handshake()
    mcp.call(10, "back")
    proxy_request(port, "POST", "/_stats/reset")
    mcp.send(call_line(600, "perf"))
    time.sleep(0.3)
    ended = time.perf_counter()
    mcp.process.stdin.close()
    held = {"kib": 0}

    def sample_rss():  # the memory the process holds as its drain time runs out
        while time.perf_counter() - ended < 9.95 and mcp.process.poll() is None:
            time.sleep(0.01)
        try:
            held["kib"] = kib(mcp.status(), "VmRSS")
        except (FileNotFoundError, ProcessLookupError, KeyError):
            pass

    sampler = threading.Thread(target=sample_rss, daemon=True)
    sampler.start()
    answered = False
    try:
        while True:
            answer = mcp.lines.read_line(60)
            if answer is None:
                break
            answered = answered or answer.id == 600
    except TimeoutError:
        pass
    try:
        mcp.process.wait(60)
    except subprocess.TimeoutExpired:
        mcp.process.kill()
        mcp.process.wait()
    exited = time.perf_counter() - ended
    sampler.join()
    proxy = proxy_request(port, "GET", "/_stats")
    sent_out = proxy["big_sent"]
    mcp.process.stdout.close()
    mcp.stderr.close()
    rendering_from = (sent_out - ended) if sent_out else float("nan")
    print(f"  reply {len(flat_reply(args.exit_mb)) / 1e6:.1f} MB written by the fake proxy {rendering_from:.3f} s "
          f"after end of input; the process held {held['kib'] / 1024:.0f} MiB at 9.95 s and exited "
          f"{exited:.3f} s after end of input with status {mcp.process.returncode}; the call was "
          f"{'answered' if answered else 'not answered'}")
    # The peer: what the kernel alone takes to end a process holding that much in small blocks.
    peer_ms = []
    for _ in range(3):
        peer = subprocess.Popen((["taskset", "-c", pins["server"]] if pins["server"] else []) +
                                [peer_binary, str(max(1, held["kib"] // 1024))],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        peer.stdout.readline()
        begin = time.perf_counter()
        peer.stdin.write(b"x")
        peer.stdin.flush()
        peer.wait()
        peer_ms.append((time.perf_counter() - begin) * 1000)
        peer.stdin.close()
        peer.stdout.close()
    print(f"  peer: a C program holding {held['kib'] // 1024} MiB in small blocks, from _Exit to being reaped: "
          + " ".join(f"{v:.1f}" for v in peer_ms) + " ms")
    return {"exit_s": exited, "status": mcp.process.returncode, "answered": answered,
            "peer_ms": statistics.median(peer_ms), "held_mib": held["kib"] // 1024}


# ---------------------------------------------------------------------------------------------------

# ---- 6. https through the test seam ---------------------------------------------------------------------------

def make_authority(tmp):
    """A private authority (EC P-256) and a server certificate for 127.0.0.1 that it signed: paths of the
    authority's PEM, the server's certificate and key."""
    def run(*command):
        subprocess.run(command, check=True, capture_output=True, cwd=tmp)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=tw bench authority")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(tmp, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return [os.path.join(tmp, name) for name in ("ca.pem", "server.pem", "server.key")]


def builtin_roots_bundle(tmp, authority):
    """The Mozilla roots the client builds in (in file name order) and the authority, as one CA file."""
    folder = "/usr/share/ca-certificates/mozilla"
    path = os.path.join(tmp, "roots-and-authority.pem")
    with open(path, "w") as bundle:
        for name in sorted(os.listdir(folder)):
            if name.endswith(".crt"):
                with open(os.path.join(folder, name)) as root:
                    bundle.write(root.read().strip() + "\n")
        with open(authority) as pem:
            bundle.write(pem.read())
    return path


def timed_child(command, timeout):
    """Runs a command; its standard output, wall seconds and peak RSS (KiB, the child's ru_maxrss)."""
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={k: v for k, v in os.environ.items() if "proxy" not in k.lower()})
    timer = threading.Timer(timeout, child.kill)
    timer.start()
    out = child.stdout.read()
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    timer.cancel()
    words = out.split()
    result = {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}
    result.update(seconds=time.monotonic() - start, rss=usage.ru_maxrss, status=child.returncode, stderr=err[-500:])
    return result


def stop_fake_proxy(proxy):
    """Ends the fake proxy's standard input, which ends it; killed if it is still there after 10 s."""
    proxy.stdin.close()
    try:
        proxy.wait(10)
    except subprocess.TimeoutExpired:
        proxy.kill()
        proxy.wait()


PEERS = ("peer, one shared store", "peer, CA file")


def tls_burst(args, pins, tmp, direct_binary):
    authority, cert, key = make_authority(tmp)
    bundle = builtin_roots_bundle(tmp, authority)
    command = [sys.executable, os.path.abspath(__file__), "--fake-proxy", "--heavy-mb", "0", "--exit-mb", "0",
               "--tls-cert", cert, "--tls-key", key]
    if pins["proxy"]:
        command = ["taskset", "-c", pins["proxy"]] + command
    proxy = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    pin = ["taskset", "-c", pins["server"]] if pins["server"] else []
    try:
        url = f"https://127.0.0.1:{int(proxy.stdout.readline())}"
        runs = {}
        for round_index in range(args.tls_rounds):
            order = list(args.tls_driver.items())
            if round_index % 2:
                order.reverse()
            for name, path in order + [(peer, None) for peer in PEERS]:
                if path is None:
                    os.environ["DIRECT_CURL_CAINFO"] = bundle
                    if name == PEERS[0]:
                        os.environ["DIRECT_CURL_SHARED_STORE"] = "1"
                    try:
                        run = timed_child(pin + [direct_binary, "burst", url + "/api/command", LEASE,
                                                 command_body("back"), str(args.tls_calls)], args.timeout)
                    finally:
                        os.environ.pop("DIRECT_CURL_CAINFO", None)
                        os.environ.pop("DIRECT_CURL_SHARED_STORE", None)
                else:
                    run = timed_child(pin + [path, url, authority, str(args.tls_calls)], args.timeout)
                runs.setdefault(name, []).append(run)
                print(f"  round {round_index + 1}, {name}: {run.get('ok', 0)}/{args.tls_calls} ok, wall "
                      f"{run.get('wall_ns', 0) / 1e6:.1f} ms, peak RSS {run['rss'] / 1024:.1f} MiB"
                      + ("" if run["status"] == 0 else f" (status {run['status']}: {run['stderr'].strip()})"))
        return runs
    finally:
        stop_fake_proxy(proxy)


# ---- 7. idle memory after bursts of large replies ----------------------------------------------------------

def rss_kib(pid):
    return kib(proc_status(pid), "VmRSS")


def cpu_seconds(pid):
    """User and system CPU time of the process so far (all its threads)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle(pid, bound_kib, look_at, patience):
    """Samples VmRSS every 20 ms from now: (VmRSS `look_at` seconds from now, seconds until it was at or under
    `bound_kib` first, or None if not within `patience`). Samples at least until `look_at`."""
    start = time.monotonic()
    at_look, reached = None, None
    while True:
        now = time.monotonic() - start
        rss = rss_kib(pid)
        if reached is None and rss <= bound_kib:
            reached = now
        if at_look is None and now >= look_at:
            at_look = rss
        if at_look is not None and (reached is not None or now >= patience):
            return at_look, reached
        time.sleep(0.02)


def memory_run(args, url, port, pins, log_dir, name, binary, env):
    mcp = Mcp(binary, url, pins["server"], log_dir, "memory-" + name, env)
    mcp.handshake()
    for i in range(3):  # warm-up
        mcp.call(10 + i, "back")
    time.sleep(0.5)
    run = {"idle": rss_kib(mcp.pid), "bursts": []}
    proxy_request(port, "POST", f"/_devices?mb={args.mem_mb:g}")
    next_id = 1000
    try:
        for _ in range(args.mem_bursts):
            ids = range(next_id, next_id + args.mem_calls)
            next_id += args.mem_calls
            begin, cpu_before = time.monotonic(), cpu_seconds(mcp.pid)
            mcp.send(b"".join(call_line(i, "devices") for i in ids))
            ok = 0
            for _ in ids:
                answer = mcp.lines.read_line(args.timeout)
                ok += answer is not None and answer.ok and answer.length > args.mem_mb * 1e6
            took, cpu = time.monotonic() - begin, cpu_seconds(mcp.pid) - cpu_before
            hwm = kib(mcp.status(), "VmHWM")
            at_look, reached = settle(mcp.pid, args.mem_bound * 1024, args.mem_look, args.mem_patience)
            run["bursts"].append({"ok": ok, "seconds": took, "cpu": cpu, "hwm": hwm, "rss": at_look, "reached": reached})
    finally:
        proxy_request(port, "POST", "/_devices?mb=0")
        mcp.close()
    return run


def memory(args, url, port, pins, log_dir):
    runs = {}
    variants = list(args.mem_binary.items())
    for round_index in range(args.mem_rounds):
        for name, binary in (variants if round_index % 2 == 0 else variants[::-1]):
            run = memory_run(args, url, port, pins, log_dir, name, binary, args.mem_env.get(name, {}))
            runs.setdefault(name, []).append(run)
            print(f"  round {round_index + 1}, {name}: idle {run['idle'] / 1024:.1f} MiB; after each burst "
                  + "; ".join(f"{b['ok']}/{args.mem_calls} ok in {b['seconds']:.2f} s ({b['cpu']:.1f} CPU-s), peak {b['hwm'] / 1024:.0f} MiB, "
                              f"{b['rss'] / 1024:.1f} MiB at {args.mem_look:g} s, <= {args.mem_bound:g} MiB "
                              + (f"after {b['reached']:.2f} s" if b["reached"] is not None else
                                 f"not within {args.mem_patience:g} s")
                              for b in run["bursts"]), flush=True)
    return runs



def one_cpu_run(args, url, log_dir, name, binary):
    """Sequential device lists of --seq-kb, --seq-gap apart, through one tw_remote_mcp on one CPU; the time of
    each call from its request line to its answer read, in ms."""
    mcp = Mcp(binary, url, args.one_cpu, log_dir, "one-cpu-" + name)
    mcp.handshake()
    latencies, ok = [], 0
    try:
        for i in range(args.seq_calls):
            begin = time.perf_counter()
            answer = mcp.call(2000 + i, "devices", args.timeout)
            latencies.append((time.perf_counter() - begin) * 1000)
            ok += answer is not None and answer.ok
            time.sleep(args.seq_gap)
    finally:
        mcp.close()
    return {"latencies": latencies, "ok": ok}


def one_cpu(args, url, port, log_dir):
    runs = {}
    variants = list(args.mem_binary.items())
    proxy_request(port, "POST", f"/_devices?mb={args.seq_kb / 1000:g}")
    try:
        for round_index in range(args.seq_rounds):
            for name, binary in (variants if round_index % 2 == 0 else variants[::-1]):
                run = one_cpu_run(args, url, log_dir, name, binary)
                runs.setdefault(name, []).append(run)
                lat = run["latencies"]
                print(f"  round {round_index + 1}, {name}: {run['ok']}/{args.seq_calls} ok; median "
                      f"{statistics.median(lat):.1f} ms, max {max(lat):.1f} ms, {sum(v >= 1000 for v in lat)} of 1 s "
                      f"or more", flush=True)
    finally:
        proxy_request(port, "POST", "/_devices?mb=0")
    return runs


def plan_cpus(args):
    available = sorted(os.sched_getaffinity(0))
    if args.no_pin or len(available) < 4:
        return {"proxy": None, "driver": None, "server": None}
    return {"proxy": args.proxy_cpus or str(available[-1]),
            "driver": args.driver_cpus or str(available[-2]),
            "server": args.server_cpus or cpu_list(available[:-2])}


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def build_direct(tmp):
    binary = os.path.join(tmp, "direct_curl")
    subprocess.run(["cc", "-O2", "-Wall", "-o", binary, os.path.join(HERE, "direct_curl.c"), "-lcurl", "-lssl", "-lcrypto"],
                   check=True)
    return binary


def build_exit_peer(tmp):
    binary = os.path.join(tmp, "exit_peer")
    subprocess.run(["cc", "-O2", "-Wall", "-pthread", "-o", binary, os.path.join(HERE, "exit_peer.c")], check=True)
    return binary


def named_paths(texts):
    """{name: absolute path} from NAME=PATH texts (a bare PATH is named by its file name)."""
    paths = {}
    for text in texts:
        name, _, path = text.rpartition("=")
        paths[name or os.path.basename(path)] = os.path.abspath(path)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", nargs="?", default=os.environ.get(
        "TW_MCP_BIN", os.path.join(REPO, "build", "mcp_server", "tw_remote_mcp")))
    parser.add_argument("--calls", type=int, default=1000, help="concurrent 1 s calls (1,000)")
    parser.add_argument("--quick-samples", type=int, default=10, help="quick calls sent during the burst (10)")
    parser.add_argument("--sequential", type=int, default=1000, help="sequential quick calls each way (1,000)")
    parser.add_argument("--rounds", type=int, default=10, help="alternating rounds for the sequential calls (10)")
    parser.add_argument("--warmup", type=int, default=50)
    parser.add_argument("--big-elements", type=int, default=1 << 21, help="zeros at the bottom of the large reply")
    parser.add_argument("--heavy-mb", type=float, default=40, help="size of the large flat reply of figure 4 (40)")
    parser.add_argument("--heavy-calls", type=int, default=1, help="large calls sent at once in figure 4 (1)")
    parser.add_argument("--quick-gap", type=float, default=0.01, help="seconds between quick calls in figure 4")
    parser.add_argument("--alone-seconds", type=float, default=3.0,
                        help="seconds of quick calls alone before the large call of figure 4 (3)")
    parser.add_argument("--exit-mb", type=float, default=150, help="size of the reply rendered at the exit, figure 5")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds to wait for a figure's answers")
    parser.add_argument("--proxy-cpus", help="taskset list of the fake proxy (default: the last CPU)")
    parser.add_argument("--driver-cpus", help="taskset list of this script (default: the second to last CPU)")
    parser.add_argument("--server-cpus", help="taskset list of tw_remote_mcp and the libcurl peer (default: the rest)")
    parser.add_argument("--no-pin", action="store_true")
    parser.add_argument("--tls-calls", type=int, default=200, help="https calls started at once in figure 6 (200)")
    parser.add_argument("--tls-rounds", type=int, default=3, help="alternating rounds of figure 6 (3)")
    parser.add_argument("--tls-driver", action="append", metavar="NAME=PATH",
                        help="tw_bench_tls_burst builds compared in figure 6 (default: this build's)")
    parser.add_argument("--mem-calls", type=int, default=60, help="calls of each burst of figure 7 (60)")
    parser.add_argument("--mem-bursts", type=int, default=3, help="bursts of figure 7 (3)")
    parser.add_argument("--mem-mb", type=float, default=5, help="size of the device list in figure 7 (5)")
    parser.add_argument("--mem-bound", type=float, default=96, help="idle RSS bound of figure 7 in MiB (96)")
    parser.add_argument("--mem-look", type=float, default=3, help="seconds after a burst at which figure 7 reads RSS (3)")
    parser.add_argument("--mem-patience", type=float, default=30,
                        help="seconds figure 7 waits for RSS to come within its bound (30)")
    parser.add_argument("--mem-rounds", type=int, default=3, help="alternating rounds of figure 7 (3)")
    parser.add_argument("--mem-binary", action="append", metavar="NAME=PATH",
                        help="tw_remote_mcp builds compared in figure 7 (default: the binary)")
    parser.add_argument("--mem-env", action="append", metavar="NAME:VAR=VALUE",
                        help="an environment variable for figure 7's run NAME (e.g. NAME:MALLOC_ARENA_MAX=2)")
    parser.add_argument("--seq-calls", type=int, default=40, help="sequential device lists of figure 8 (40)")
    parser.add_argument("--seq-kb", type=float, default=76, help="size of figure 8's device list in KB (76)")
    parser.add_argument("--seq-gap", type=float, default=0.2, help="seconds between figure 8's calls (0.2)")
    parser.add_argument("--seq-rounds", type=int, default=2, help="alternating rounds of figure 8 (2)")
    parser.add_argument("--one-cpu", help="the CPU of tw_remote_mcp in figure 8 (default: the first of the server's)")
    parser.add_argument("--only", choices=("1", "2", "3", "4", "5", "6", "7", "8"), action="append",
                        help="run only these figures")
    parser.add_argument("--fake-proxy", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--tls-cert", help=argparse.SUPPRESS)
    parser.add_argument("--tls-key", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.fake_proxy:
        asyncio.run(fake_proxy(args.big_elements, args.heavy_mb, args.exit_mb, args.tls_cert, args.tls_key))
        return 0

    figures = set(args.only or ("1", "2", "3", "4", "5", "6", "7", "8"))
    drivers = args.tls_driver or ["this build=" + os.path.join(REPO, "build", "client", "tw_bench_tls_burst")]
    args.tls_driver = named_paths(drivers)
    if "6" in figures:
        for path in args.tls_driver.values():
            if not os.access(path, os.X_OK):
                sys.exit(f"no executable at {path} (figure 6: ninja -C build tw_bench_tls_burst)")
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no executable at {binary}")
    args.binary = binary
    args.mem_binary = named_paths(args.mem_binary or ["this build=" + binary])
    settings = args.mem_env or []
    args.mem_env = {}
    for text in settings:
        name, _, setting = text.partition(":")
        variable, _, value = setting.partition("=")
        args.mem_env.setdefault(name, {})[variable] = value
    pins = plan_cpus(args)
    args.one_cpu = args.one_cpu or str(min(parse_cpus(pins["server"]) if pins["server"] else os.sched_getaffinity(0)))
    load = os.getloadavg()
    model = "?"
    with open("/proc/cpuinfo") as info:
        for row in info:
            if row.startswith("model name"):
                model = row.split(":", 1)[1].strip()
                break
    print(f"machine: {os.cpu_count()} CPUs ({model}), load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"binary: {binary}")
    print(f"pinning: fake proxy {pins['proxy'] or '-'}, this driver {pins['driver'] or '-'}, "
          f"tw_remote_mcp and the libcurl peer {pins['server'] or '-'}")

    tmp = tempfile.mkdtemp(prefix="tw-mcp-bench-")
    proxy_command = [sys.executable, os.path.abspath(__file__), "--fake-proxy",
                     "--big-elements", str(args.big_elements), "--heavy-mb", str(args.heavy_mb if "4" in figures else 0),
                     "--exit-mb", str(args.exit_mb if "5" in figures else 0)]
    if pins["proxy"]:
        proxy_command = ["taskset", "-c", pins["proxy"]] + proxy_command
    proxy = subprocess.Popen(proxy_command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(proxy.stdout.readline())
        url = f"http://127.0.0.1:{port}"
        if pins["driver"]:
            os.sched_setaffinity(0, parse_cpus(pins["driver"]))
        direct_binary = build_direct(tmp)

        def direct(mode, body, count, warmup=0):
            command = (["taskset", "-c", pins["server"]] if pins["server"] else []) + [
                direct_binary, mode, url + "/api/command", LEASE, body, str(count)] + (
                [str(warmup)] if mode == "seq" else [])
            env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
            out = subprocess.run(command, check=True, capture_output=True, text=True, env=env,
                                 timeout=args.timeout).stdout
            if mode == "seq":
                return [int(v) / 1e6 for v in out.split()]
            words = out.split()
            return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}

        results = {}
        if "1" in figures:
            print(f"[1] {args.calls} concurrent calls of 1 s (home):")
            results["1"] = burst(args, url, port, pins, tmp, direct)
        if "2" in figures:
            print(f"[2] sequential quick calls (back), {args.rounds} alternating rounds:")
            results["2"] = overhead(args, url, pins, tmp, direct)
        if "3" in figures:
            print("[3] one large answer (snapshot):")
            results["3"] = large(args, url, pins, tmp)
        if "4" in figures:
            print(f"[4] quick calls while {args.heavy_calls} reply(ies) of {args.heavy_mb:g} MB are decoded and rendered (apps):")
            results["4"] = heavy(args, url, port, pins, tmp)
        if "5" in figures:
            print(f"[5] end of input while a {args.exit_mb:g} MB reply is decoded and rendered (perf):")
            results["5"] = exit_bound(args, url, port, pins, tmp, build_exit_peer(tmp))
        if "6" in figures:
            print(f"[6] {args.tls_calls} https calls at once, each on a TLS connection of its own (back), through "
                  f"the test seam, {args.tls_rounds} alternating rounds:")
            results["6"] = tls_burst(args, pins, tmp, direct_binary)
        if "7" in figures:
            print(f"[7] idle memory after {args.mem_bursts} bursts of {args.mem_calls} device lists of "
                  f"{args.mem_mb:g} MB at once, {args.mem_rounds} alternating rounds:")
            results["7"] = memory(args, url, port, pins, tmp)
        if "8" in figures:
            print(f"[8] {args.seq_calls} sequential device lists of {args.seq_kb:g} KB, {args.seq_gap:g} s apart, "
                  f"tw_remote_mcp on CPU {args.one_cpu} alone, {args.seq_rounds} alternating rounds:")
            results["8"] = one_cpu(args, url, port, tmp)
    finally:
        stop_fake_proxy(proxy)
        shutil.rmtree(tmp, ignore_errors=True)

    print("summary:")
    if "1" in results:
        r = results["1"]
        print(f"  {r['count']} concurrent 1 s calls, wall: {r['wall']:.3f} s"
              f"{'' if r['complete'] else ' (incomplete)'}, "
              f"{r['failed']} errors; libcurl multi peer {r['peer_wall']:.3f} s, ratio {r['wall'] / r['peer_wall']:.2f}"
              f" (goal <= 1.5 s: {verdict(r['complete'] and not r['failed'] and r['wall'] <= 1.5)})")
        print(f"  peak threads: {r['threads']} with {r['affinity']} CPUs of affinity "
              f"(goal <= {r['affinity'] + 4}: {verdict(r['threads'] <= r['affinity'] + 4)})")
        print(f"  peak RSS during the burst: {r['hwm'] / 1024:.1f} MiB "
              f"(goal <= 64 MiB: {verdict(r['hwm'] <= 64 * 1024)})")
        lat = r["latencies"]
        if lat:
            print(f"  quick call while the {r['count']} are in flight: median {statistics.median(lat):.1f} ms, max "
                  f"{max(lat):.1f} ms, {len(lat)}/{r['quick_total']} answered "
                  f"(goal max <= 50 ms: {verdict(max(lat) <= 50 and len(lat) == r['quick_total'])})")
        else:
            print(f"  quick call while the {r['count']} are in flight: no answer (goal <= 50 ms: NOT met)")
    if "2" in results:
        r = results["2"]
        difference = r["via"][0] - r["direct"][0]
        print(f"  per call: via tw_remote_mcp p50 {r['via'][0]:.3f} / p95 {r['via'][1]:.3f} ms, direct libcurl "
              f"p50 {r['direct'][0]:.3f} / p95 {r['direct'][1]:.3f} ms; p50 difference {difference:.3f} ms, ratio "
              f"{r['via'][0] / r['direct'][0]:.2f} (goal < 1 ms: {verdict(difference < 1 and not r['errors'])})")
    if "3" in results:
        r = results["3"]
        ratio = r["hwm"] / r["length"] if r["length"] else float("nan")
        print(f"  large answer: line {r['length'] / 1e6:.1f} MB, peak RSS (VmHWM) {r['hwm'] / 1e6:.1f} MB, ratio "
              f"{ratio:.2f} (goal <= 2: {verdict(ratio <= 2 and r['matches'])})")
    if "4" in results:
        r = results["4"]
        if r["done"] and r["latencies"]:
            lat = r["latencies"]
            others = "; ".join(f"{name} max {max(r[key]):.1f} ms" for name, key in (
                ("alone", "alone"), ("pipe wait behind the answer line, taken off", "output")) if r[key])
            what = f"a {r['reply_mb']:.0f} MB reply is" if r["heavy_calls"] == 1 else \
                f"{r['heavy_calls']} replies of {r['reply_mb']:.0f} MB are"
            print(f"  quick calls while {what} decoded and rendered: {len(lat)} calls, median "
                  f"{statistics.median(lat):.1f} ms, max {max(lat):.1f} ms ({others}); the large call "
                  f"{r['big_seconds']:.2f} s (goal max <= 50 ms: {verdict(max(lat) <= 50 and r['ok'])})")
        else:
            print("  quick calls while a large reply is rendered: no figure (goal max <= 50 ms: NOT met)")
    if "5" in results:
        r = results["5"]
        own = r["exit_s"] - r["peer_ms"] / 1000
        print(f"  exit after end of input with a large reply being rendered: {r['exit_s']:.3f} s, status {r['status']}"
              f"; less the {r['peer_ms']:.0f} ms the kernel takes to free its {r['held_mib']} MiB (peer): {own:.3f} s"
              f" (goal <= 10.1 s: {verdict(r['exit_s'] <= 10.1 and r['status'] == 0)}; without the freeing: "
              f"{verdict(own <= 10.1 and r['status'] == 0)})")
    if "6" in results:
        runs = results["6"]
        for peer in reversed(PEERS):  # the ratios are against the first
            peer_wall = statistics.median(r.get("wall_ns", 0) / 1e6 for r in runs[peer])
            peer_rss = statistics.median(r["rss"] / 1024 for r in runs[peer])
            print(f"  {args.tls_calls} https calls at once, libcurl multi {peer}: median wall {peer_wall:.1f} ms, "
                  f"peak RSS {peer_rss:.1f} MiB")
        for name in args.tls_driver:
            wall = statistics.median(r.get("wall_ns", 0) / 1e6 for r in runs[name])
            rss = statistics.median(r["rss"] / 1024 for r in runs[name])
            ok = all(r.get("ok") == args.tls_calls and r["status"] == 0 for r in runs[name])
            print(f"  {name}: median wall {wall:.1f} ms (ratio {wall / peer_wall:.2f}), peak RSS {rss:.1f} MiB (ratio "
                  f"{rss / peer_rss:.2f}){'' if ok else ', NOT all answered'}")
    if "7" in results:
        for name, runs in results["7"].items():
            bursts = [b for run in runs for b in run["bursts"]]
            worst = max(b["rss"] for b in bursts) / 1024
            reached = [b["reached"] for b in bursts]
            met = all(b["ok"] == args.mem_calls for b in bursts) and worst <= args.mem_bound
            slowest = "never" if None in reached else f"{max(reached):.2f} s"
            print(f"  {name}: idle RSS {min(r['idle'] for r in runs) / 1024:.1f}-{max(r['idle'] for r in runs) / 1024:.1f}"
                  f" MiB before the bursts, {min(b['rss'] for b in bursts) / 1024:.1f}-{worst:.1f} MiB {args.mem_look:g} s"
                  f" after each (at or under {args.mem_bound:g} MiB after at most {slowest}); peak "
                  f"{max(b['hwm'] for b in bursts) / 1024:.0f} MiB; a burst {min(b['seconds'] for b in bursts):.2f}-"
                  f"{max(b['seconds'] for b in bursts):.2f} s, median {statistics.median(b['seconds'] for b in bursts):.2f} s"
                  f" and {statistics.median(b['cpu'] for b in bursts):.1f} CPU-s (goal <= {args.mem_bound:g} MiB: {verdict(met)})")
    if "8" in results:
        for name, runs in results["8"].items():
            lat = [v for run in runs for v in run["latencies"]]
            slow = sum(v >= 1000 for v in lat)
            print(f"  {name}: {len(lat)} device lists on one CPU, median {statistics.median(lat):.1f} ms, max "
                  f"{max(lat):.1f} ms, {slow} of 1 s or more (none held behind the trim's wait: {verdict(slow == 0)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
