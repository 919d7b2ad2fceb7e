"""Opens N WebSockets to a running server, sends one large message on each,
waits until the server has read them all (a ping sent after each message is
answered only once the message before it was read), then keeps the sockets
idle. Prints the server's resident memory at each stage, in MB.

The frames are written by hand with a zero masking key (legal, and it leaves
the payload as it is), so that the client's own masking does not make the
measurement one of Python's speed.

Usage: ws_memory.py <port> <server pid> [connections] [MiB per message] [idle seconds]"""
import asyncio
import base64
import os
import struct
import sys
import time

from proc_status import rss_mb


def frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


async def open_socket(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET /ide/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    status = await reader.readuntil(b"\r\n\r\n")
    if not status.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("upgrade refused: " + status.decode(errors="replace"))
    # The IDE's side of the handshake: until both answers came, the server
    # holds other messages back for later, large ones included.
    writer.write(frame(0x1, b'{"messageType": "workspaceDirectory", "data": {"workspaceDirectory": "/tmp"}}'))
    writer.write(frame(0x1, b'{"messageType": "uniqueId", "data": {"uniqueId": "memory-bench"}}'))
    return reader, writer


async def read_until_pong(reader, writer):
    while True:
        b0, b1 = await reader.readexactly(2)
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", await reader.readexactly(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", await reader.readexactly(8))
        payload = await reader.readexactly(n)
        opcode = b0 & 0x0F
        if opcode == 0xA:
            return
        if opcode == 0x9:  # the server's keep-alive ping
            writer.write(frame(0xA, payload))
        if opcode == 0x8:
            raise RuntimeError("the server closed the connection")


async def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    mib = int(sys.argv[4]) if len(sys.argv) > 4 else 15
    idle = float(sys.argv[5]) if len(sys.argv) > 5 else 3.0
    # A well-formed message of a type the server does not know: it is read
    # whole and dropped, and the connection stays (text that is not JSON
    # would close it).
    head, tail = b'{"messageType": "memoryProbe", "data": "', b'"}'
    message = frame(0x1, head + b"x" * (mib * 1024 * 1024 - len(head) - len(tail)) + tail)

    sockets = [await open_socket(port) for _ in range(count)]
    await asyncio.sleep(0.5)
    before = rss_mb(pid)

    async def send_one(reader, writer):
        writer.write(message)
        writer.write(frame(0x9, b"after"))
        await writer.drain()
        await asyncio.wait_for(read_until_pong(reader, writer), 120)

    start = time.monotonic()
    await asyncio.gather(*(send_one(r, w) for r, w in sockets))
    handled = time.monotonic() - start
    peak = rss_mb(pid, "VmHWM")
    await asyncio.sleep(idle)
    after = rss_mb(pid)
    for _, writer in sockets:
        writer.close()
    print(f"{count} WebSockets x {mib} MiB: RSS before {before:.1f} MB, peak {peak:.1f} MB, "
          f"after {idle:.0f} s idle {after:.1f} MB ({after - before:+.1f} MB; goal: within 10 MB); "
          f"messages handled in {handled:.1f} s")


asyncio.run(main())
