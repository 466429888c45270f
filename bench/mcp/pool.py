#!/usr/bin/python3
"""The shared client's connection pool in tw_remote_mcp: device lists in a row, and many at once.

Usage: /usr/bin/python3 bench/mcp/pool.py BINARY [OTHER_BINARY] [--calls N] [--rounds N]

A stand-in proxy in this script (asyncio, HTTP/1.1 keep-alive, 127.0.0.1) answers every request at once
with {"devices":[]} and counts the connections it accepts. For each binary, in rounds that alternate the
binaries (a fresh tw_remote_mcp per round, TW_REMOTE_LEASE unset):
  - 10 `devices` calls one after the other: the connections opened and the median call time;
  - N `devices` calls (default 1,000) written at once: the time to the last answer.
With a second binary (another build, for example the one before a change) it prints the ratio of the
medians. tw_remote_mcp runs on all CPUs but the last two, this script and the stand-in on those (taskset).
Standard library only. Network traffic only to 127.0.0.1.
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import threading
import time


class StandIn:
    """Keep-alive HTTP/1.1 server on its own thread; counts accepted connections."""

    def __init__(self):
        self.connections = 0
        self.port = None
        ready = threading.Event()
        threading.Thread(target=lambda: asyncio.run(self._serve(ready)), daemon=True).start()
        ready.wait()

    async def _serve(self, ready):
        server = await asyncio.start_server(self._connection, "127.0.0.1", 0, backlog=4096)
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        await server.serve_forever()

    async def _connection(self, reader, writer):
        self.connections += 1
        body = b'{"devices":[]}'
        reply = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
        try:
            while True:
                await reader.readuntil(b"\r\n\r\n")
                writer.write(reply)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        writer.close()


class Mcp:
    def __init__(self, binary, port, cpus):
        env = dict(os.environ, TW_REMOTE_URL=f"http://127.0.0.1:{port}", TW_REMOTE_TOKEN="bench", NO_COLOR="1")
        env.pop("TW_REMOTE_LEASE", None)
        command = ["taskset", "-c", cpus, binary] if cpus else [binary]
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.send({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "0"}}})
        self.process.stdin.flush()
        self.process.stdout.readline()
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode())

    def devices(self, first_id, count):
        for i in range(count):
            self.send({"jsonrpc": "2.0", "id": first_id + i, "method": "tools/call", "params": {"name": "devices"}})
        self.process.stdin.flush()
        for _ in range(count):
            if "result" not in json.loads(self.process.stdout.readline()):
                raise SystemExit("a device list failed")

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def one_round(binary, stand_in, calls, cpus):
    mcp = Mcp(binary, stand_in.port, cpus)
    before = stand_in.connections
    times = []
    for i in range(10):
        start = time.monotonic()
        mcp.devices(1 + i, 1)
        times.append(time.monotonic() - start)
    in_a_row = stand_in.connections - before
    start = time.monotonic()
    mcp.devices(100, calls)
    burst = time.monotonic() - start
    mcp.close()
    return in_a_row, statistics.median(times), burst


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    cpus = os.sched_getaffinity(0)
    server_cpus = None
    if len(cpus) >= 4:
        ordered = sorted(cpus)
        os.sched_setaffinity(0, ordered[-2:])
        server_cpus = ",".join(str(c) for c in ordered[:-2])
    print(f"load average at the start: {os.getloadavg()[0]:.2f}")
    stand_in = StandIn()
    results = {binary: [] for binary in args.binaries}
    for _ in range(args.rounds):
        for binary in args.binaries:
            results[binary].append(one_round(binary, stand_in, args.calls, server_cpus))
    medians = []
    for binary, rounds in results.items():
        connections = sorted({r[0] for r in rounds})
        call = statistics.median(r[1] for r in rounds) * 1000
        burst = statistics.median(r[2] for r in rounds)
        medians.append(burst)
        print(f"{binary}: 10 device lists in a row opened {connections} connections (median call {call:.3f} ms); "
              f"{args.calls} at once: median {burst:.3f} s (min {min(r[2] for r in rounds):.3f}, "
              f"max {max(r[2] for r in rounds):.3f})")
    if len(medians) == 2:
        print(f"ratio of the {args.calls}-call medians, first / second: {medians[0] / medians[1]:.2f}")


if __name__ == "__main__":
    main()
