#!/usr/bin/python3
"""Burst: thousands of WebSocket and HTTP clients of tw_proxy that all end at the same moment, for a
sanitizer build (ASan/UBSan or TSan) to watch. Each round opens the clients (a mix of the kinds below),
waits until every one is in place, then ends them all at once, each in one of three ways (close, reset,
half-close: shutdown of its sending side). Then it lets the version query that the health requests wait
on go, and checks that the proxy still answers, holds no more descriptors than before the round and has
no child left, and that its standard error holds no sanitizer report.

usage: bench/front/burst.py path/to/tw_proxy [clients=4000] [rounds=3]

The `npx` stand-in (tests/fixtures/npx) runs in mode hang-version: every /health request waits on one
version query that hangs until the script lets it go; device commands and screenshots answer at once.

Client kinds (by index, in turn):
  ws-ping      /ws/live/all, a ping in the same write as the handshake: expects its pong
  ws-viewer    /ws/live/{lease}, reads frames until the end
  ws-stalled   /ws/live/{lease}, never reads after the handshake
  ws-close     /ws/live/all, a Close frame in the same write as the handshake: expects a Close back
  ws-garbage   /ws/live/all, an unmasked frame in the same write as the handshake (a protocol error):
               expects the proxy to end the connection
  ws-unknown   /ws/live/<unknown lease>: expects the error message, then the end
  ws-body      /ws/live/all with a body (a ping behind Content-Length): expects 400, then the end
  health       GET /health, waits on the hung version query until the end
  command      POST /api/command on the lease: expects 200, then waits on its kept-alive connection
  pipelined    three requests in one write (dashboard page, lease list, a chunked POST with a trailer)
  refused      a request with 150 header fields (431), or a broken request line (400)
  upload       POST /api/upload declaring 8 MiB and sending 64 KiB of it, then nothing until the end
  half-request the first half of a WebSocket handshake, then nothing until the end
"""
import asyncio
import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lease"))
from common import Client, Proxy, TOKEN  # noqa: E402

KINDS = ["ws-ping", "ws-viewer", "ws-stalled", "ws-close", "ws-garbage", "ws-unknown", "ws-body", "health",
         "command", "pipelined", "refused", "upload", "half-request"]
ENDINGS = ["close", "reset", "half-close"]
# What each kind should see; any other outcome fails the round.
EXPECTED = {"pong", "viewer ended", "close answered", "garbage: ended by the proxy", "not found", "ws-body 400",
            "health left waiting", "command 200", "pipelined 200/200", "refused 400", "refused 431",
            "upload left midway", "half a request"}
CONNECTS_AT_ONCE = 256
# How long a round waits for every client to be in place (answered where it expects an answer before the
# end), and then for every client to end: a bound for a hang, not a measure of speed (a sanitizer build
# under load takes tens of seconds for the device commands of a round).
PATIENCE = 300.0


def upgrade(target, fields=""):
    return (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n{fields}\r\n").encode()


def client_frame(opcode, payload):
    mask = b"\x12\x34\x56\x78"
    head = bytes([0x80 | opcode, 0x80 | len(payload)])   # payloads here are under 126 bytes
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


async def read_head(reader):
    """The status of the next answer, whose body (by its Content-Length) is read and dropped."""
    head = await reader.readuntil(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            await reader.readexactly(int(value))
    return head.split(b" ", 2)[1].decode()


async def read_heads(reader, count):
    return [await read_head(reader) for _ in range(count)]


async def read_frame(reader):
    first, second = await reader.readexactly(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", await reader.readexactly(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", await reader.readexactly(8))[0]
    return first & 0x0F, await reader.readexactly(length)


async def answer_frame(reader):
    """The next frame that is not a frame message of the live stream."""
    while True:
        opcode, payload = await read_frame(reader)
        if opcode != 0x1 or b'"type":"frame"' not in payload:
            return opcode, payload


async def before_end(answer, end):
    """What the awaitable `answer` gives, or None when the round ends first."""
    answering = asyncio.ensure_future(answer)
    ending = asyncio.ensure_future(end.wait())
    await asyncio.wait([answering, ending], return_when=asyncio.FIRST_COMPLETED)
    ending.cancel()
    if not answering.done():
        answering.cancel()
        return None
    return answering.result()


async def until_end(reader, end, keep_reading, in_place):
    """Says the client is in place, then waits for the end of the round, reading (and dropping) what comes
    meanwhile when asked to."""
    in_place()
    if not keep_reading:
        await end.wait()
        return
    reading = asyncio.ensure_future(drain(reader))
    await end.wait()
    reading.cancel()


async def drain(reader):
    """Reads until the end of the stream; True then."""
    while await reader.read(65536):
        pass
    return True


async def run_kind(kind, index, reader, writer, lease, end, in_place):
    """The client's work; returns its outcome (a word counted in the round's summary)."""
    if kind == "ws-ping":
        writer.write(upgrade(f"/ws/live/all?token={TOKEN}") + client_frame(0x9, b"early"))
        if await before_end(read_head(reader), end) != "101":
            return "ws-ping: no 101"
        answer = await before_end(answer_frame(reader), end)
        outcome = "pong" if answer == (0xA, b"early") else f"ws-ping: got {answer}"
        await until_end(reader, end, True, in_place)
        return outcome
    if kind in ("ws-viewer", "ws-stalled"):
        writer.write(upgrade(f"/ws/live/{lease}?token={TOKEN}"))
        if await before_end(read_head(reader), end) != "101":
            return f"{kind}: no 101"
        await until_end(reader, end, kind == "ws-viewer", in_place)
        return "viewer ended"
    if kind == "ws-close":
        writer.write(upgrade(f"/ws/live/all?token={TOKEN}") + client_frame(0x8, b"\x03\xe8bye"))
        if await before_end(read_head(reader), end) != "101":
            return "ws-close: no 101"
        answer = await before_end(answer_frame(reader), end)
        await until_end(reader, end, False, in_place)
        return "close answered" if answer and answer[0] == 0x8 and answer[1][:2] == b"\x03\xe8" else f"ws-close: got {answer}"
    if kind == "ws-garbage":
        writer.write(upgrade(f"/ws/live/all?token={TOKEN}") + b"\x81\x05hello")
        if await before_end(read_head(reader), end) != "101":
            return "ws-garbage: no 101"
        ended_by_proxy = await before_end(drain(reader), end) is not None
        await until_end(reader, end, False, in_place)
        return "garbage: ended by the proxy" if ended_by_proxy else "garbage: still open at the end"
    if kind == "ws-unknown":
        writer.write(upgrade(f"/ws/live/no-such-lease?token={TOKEN}"))
        if await before_end(read_head(reader), end) != "101":
            return "ws-unknown: no 101"
        answer = await before_end(read_frame(reader), end)
        await until_end(reader, end, False, in_place)
        return "not found" if answer and b"lease not found" in answer[1] else f"ws-unknown: got {answer}"
    if kind == "ws-body":
        early = client_frame(0x9, b"early")
        writer.write(upgrade(f"/ws/live/all?token={TOKEN}", f"Content-Length: {len(early)}\r\n") + early)
        status = await before_end(read_head(reader), end)
        await until_end(reader, end, True, in_place)
        return f"ws-body {status}"
    if kind == "health":
        writer.write(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        await until_end(reader, end, True, in_place)
        return "health left waiting"
    if kind == "command":
        body = b'{"command":"tap","positionals":["x"],"flags":{}}'
        writer.write(b"POST /api/command HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN.encode() +
                     b"\r\nX-Lease-Id: " + lease.encode() + b"\r\nContent-Type: application/json\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        status = await before_end(read_head(reader), end)
        await until_end(reader, end, True, in_place)
        return f"command {status}"
    if kind == "pipelined":
        auth = b"Authorization: Bearer " + TOKEN.encode() + b"\r\n"
        writer.write(b"GET /dashboard HTTP/1.1\r\nHost: x\r\n\r\n"
                     b"GET /api/dashboard/leases HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n"
                     b"POST /api/lease HTTP/1.1\r\nHost: x\r\n" + auth + b"Content-Type: application/json\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n")
        statuses = await before_end(read_heads(reader, 2), end)
        await until_end(reader, end, True, in_place)
        return "pipelined " + "/".join(statuses or ["none"])
    if kind == "refused":
        many = "".join(f"X-Field-{i}: {i}\r\n" for i in range(150))
        request = f"GET /health HTTP/1.1\r\nHost: x\r\n{many}\r\n" if (index // len(KINDS)) % 2 else "GARBAGE\r\n\r\n"
        writer.write(request.encode())
        status = await before_end(read_head(reader), end)
        await until_end(reader, end, True, in_place)
        return f"refused {status}"
    if kind == "upload":
        writer.write(b"POST /api/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN.encode() +
                     b"\r\nX-Lease-Id: " + lease.encode() +
                     b"\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 8388608\r\n\r\n"
                     b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.apk\"\r\n\r\n" +
                     bytes(65536))
        await until_end(reader, end, True, in_place)
        return "upload left midway"
    if kind == "half-request":
        request = upgrade(f"/ws/live/all?token={TOKEN}")
        writer.write(request[: len(request) // 2])
        await until_end(reader, end, True, in_place)
        return "half a request"
    raise ValueError(kind)


def end_connection(writer, how):
    sock = writer.get_extra_info("socket")
    try:
        if how == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif how == "half-close":
            sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    writer.close()


async def one_client(index, port, lease, ready, end, connects, outcomes):
    kind = KINDS[index % len(KINDS)]
    how = ENDINGS[(index // len(KINDS)) % len(ENDINGS)]
    said = []

    def in_place():
        if not said:
            said.append(True)
            ready.release()

    async with connects:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
    try:
        outcome = await run_kind(kind, index, reader, writer, lease, end, in_place)
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as error:
        outcome = f"{kind}: {type(error).__name__}"
    in_place()
    await end.wait()
    end_connection(writer, how)
    outcomes[outcome] = outcomes.get(outcome, 0) + 1


async def round_of(port, lease, clients):
    ready = asyncio.Semaphore(0)
    connects = asyncio.Semaphore(CONNECTS_AT_ONCE)
    end = asyncio.Event()
    outcomes = {}
    tasks = [asyncio.ensure_future(one_client(i, port, lease, ready, end, connects, outcomes))
             for i in range(clients)]
    # Every client in place: answered where it expects an answer before the end, waiting otherwise.
    give_up = time.monotonic() + PATIENCE
    for _ in range(clients):
        try:
            await asyncio.wait_for(ready.acquire(), max(0.0, give_up - time.monotonic()))
        except asyncio.TimeoutError:
            break
    started = time.monotonic()
    end.set()
    await asyncio.wait_for(asyncio.gather(*tasks), PATIENCE)
    return outcomes, time.monotonic() - started


def let_version_go(fifo):
    """Opens and closes the FIFO that a hung version query reads: every run waiting on it goes on."""
    try:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:   # ENXIO: no query waits on it
        pass


def set_mode(mode_file, mode):
    with open(mode_file, "w") as out:
        out.write(mode)


def settled(proxy, fds_before):
    give_up = time.monotonic() + 60.0
    while proxy.running() and time.monotonic() < give_up:
        if proxy.fd_count() <= fds_before and not proxy.children():
            return True
        time.sleep(0.1)
    return False


def main():
    binary = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="tw-burst-")
    fifo = os.path.join(work, "version-fifo")
    os.mkfifo(fifo)
    mode_file = os.path.join(work, "mode")
    os.environ.update(TW_FAKE_TAPWELL_MODE_FILE=mode_file, TW_FAKE_TAPWELL_VERSION_FIFO=fifo)
    proxy = Proxy(binary, ["--max-leases", "4"])
    failed = False
    try:
        status, body = Client(proxy.port).call("POST", "/api/lease", {"agent_id": "burst"})
        assert status == 200, (status, body)
        lease = json.loads(body)["lease_id"]
        fds_before = proxy.fd_count()
        for number in range(1, rounds + 1):
            set_mode(mode_file, "hang-version")
            outcomes, ending = asyncio.run(round_of(proxy.port, lease, clients))
            set_mode(mode_file, "ok")
            let_version_go(fifo)
            status, _ = Client(proxy.port).call("GET", "/health")
            clean = settled(proxy, fds_before)
            reports = proxy.sanitizer_reports()
            print(f"round {number}: {clients} clients ended within {ending:.2f} s; /health after: {status}; "
                  f"descriptors back to {proxy.fd_count()} (before {fds_before}), children {len(proxy.children())}: "
                  f"{'settled' if clean else 'NOT settled'}; sanitizer report lines: {len(reports)}")
            for outcome, count in sorted(outcomes.items()):
                print(f"    {count:6d}  {outcome}{'' if outcome in EXPECTED else '  (UNEXPECTED)'}")
            unexpected = any(outcome not in EXPECTED for outcome in outcomes)
            if unexpected or reports or not clean or status != 200 or not proxy.running():
                failed = True
                print("\n".join(reports[:40]))
                break
    finally:
        alive = proxy.running()
        proxy.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("proxy " + ("ran to the end" if alive else "DIED") + "; " + ("FAILED" if failed else "clean"))
    sys.exit(1 if failed or not alive else 0)


if __name__ == "__main__":
    main()
