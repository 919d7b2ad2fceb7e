"""Floods of failing messages against a running server: 10,000 from the IDE
(an unknown message type) and 10,000 from the panel (delete_at_index out of
range), each on a session of its own. For each flood: how long sending took,
how the server's resident memory moved (after, and at its peak), what the
panel received meanwhile, and how long the next question then took to be
answered (the model is the local OpenAI stand-in of e2e/standins).

Usage: bad_messages.py <port> <server pid> [messages]"""
import asyncio
import json
import sys
import time

import websockets

from proc_status import rss_mb


def envelope(message_type, data):
    return json.dumps({"messageType": message_type, "data": data})


class Session:
    """An IDE connection (answering getUserSecret and echoing setFileOpen
    back to the caller) and the panel of its session, both read all along."""

    async def open(self, port):
        self.ide = await websockets.connect(f"ws://127.0.0.1:{port}/ide/ws", max_size=None, max_queue=None)
        for _ in range(3):
            await self.ide.recv()
        await self.ide.send(envelope("workspaceDirectory", {"workspaceDirectory": "/tmp"}))
        await self.ide.send(envelope("uniqueId", {"uniqueId": "bench"}))
        self.ide_frames = asyncio.Queue()
        self.ide_reader = asyncio.ensure_future(self.read_ide())
        await self.ide.send(envelope("getSessionId", {}))
        while True:
            frame = await self.ide_frames.get()
            if frame["messageType"] == "getSessionId":
                self.session_id = frame["data"]["sessionId"]
                break
        self.panel = await websockets.connect(f"ws://127.0.0.1:{port}/gui/ws?session_id={self.session_id}",
                                              max_size=None, max_queue=None)
        self.panel_bytes = 0
        self.panel_frames = 0
        self.state = None
        self.state_changed = asyncio.Event()
        self.panel_reader = asyncio.ensure_future(self.read_panel())
        return self

    async def read_ide(self):
        try:
            async for text in self.ide:
                frame = json.loads(text)
                if frame["messageType"] == "getUserSecret":
                    await self.ide.send(envelope("getUserSecret", {"value": "sk-bench"}))
                self.ide_frames.put_nowait(frame)
        except websockets.ConnectionClosed:
            pass

    async def read_panel(self):
        try:
            async for text in self.panel:
                self.panel_bytes += len(text)
                self.panel_frames += 1
                self.state = json.loads(text)["data"]["state"]
                self.state_changed.set()
        except websockets.ConnectionClosed:
            self.state_changed.set()

    async def until(self, predicate, limit=120):
        deadline = time.monotonic() + limit
        while not (self.state is not None and predicate(self.state)):
            if self.panel_reader.done() and not predicate(self.state or {}):
                raise RuntimeError("the panel closed")
            self.state_changed.clear()
            await asyncio.wait_for(self.state_changed.wait(), max(0.01, deadline - time.monotonic()))

    async def ask(self, text):
        """Seconds from sending a question to its whole answer."""
        start = time.monotonic()
        await self.panel.send(envelope("main_input", {"input": text}))
        await self.until(lambda s: not s["active"] and any(
            "Echo: " + text in (n["step"]["description"] or "") for n in s["history"]["timeline"]))
        return time.monotonic() - start

    async def ide_round_trip(self):
        start = time.monotonic()
        await self.ide.send(envelope("setFileOpen", {"filepath": "/bench.py", "open": True}))
        while (await asyncio.wait_for(self.ide_frames.get(), 60))["messageType"] != "setFileOpen":
            pass
        return time.monotonic() - start


def counted(state, count):
    title = f"Error in the Tavrel server (\u00d7{count})"
    return any((n.get("observation") or {}).get("title") == title for n in state["history"]["timeline"])


async def flood(port, pid, side, count):
    session = await Session().open(port)
    await session.ask("warm up")
    await asyncio.sleep(0.5)
    before = rss_mb(pid)
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak (VmHWM) from here on
    frames_before, bytes_before = session.panel_frames, session.panel_bytes
    if side == "IDE":
        peer, bad = session.ide, envelope("noSuchType", {})
    else:
        peer, bad = session.panel, envelope("delete_at_index", {"index": 99999})
    start = time.monotonic()
    closed = False
    try:
        for _ in range(count):
            await peer.send(bad)
    except websockets.ConnectionClosed:
        closed = True
    sent = time.monotonic() - start
    # Handled: the error node shows the whole count, or the server closed the peer.
    if not closed:
        counted_all = asyncio.ensure_future(session.until(lambda s: counted(s, count)))
        closing = asyncio.ensure_future(peer.wait_closed())
        await asyncio.wait({counted_all, closing}, timeout=120, return_when=asyncio.FIRST_COMPLETED)
        for task in (counted_all, closing):
            task.cancel()
        closed = peer.closed
    handled = time.monotonic() - start
    after = rss_mb(pid)
    peak = rss_mb(pid, "VmHWM")
    frames, megabytes = session.panel_frames - frames_before, (session.panel_bytes - bytes_before) / 1e6
    if closed:
        # The next question comes from a new session: an IDE closed for a
        # flood cannot answer its session's requests, a closed panel ends it.
        await asyncio.gather(session.ide.close(), session.panel.close())
        session = await Session().open(port)
    answer = await session.ask("next question")
    round_trip = await session.ide_round_trip()
    print(f"{side:5} x{count}: sent in {sent:.2f} s, handled in {handled:.2f} s, "
          f"peer {'closed' if closed else 'open'}; RSS {before:.1f} -> {after:.1f} MB "
          f"({after - before:+.1f} MB, peak {peak:.1f} MB); the panel got {frames} frames, {megabytes:.2f} MB; "
          f"next answer {answer * 1000:.0f} ms, IDE round trip {round_trip * 1000:.0f} ms", flush=True)
    await asyncio.gather(session.ide.close(), session.panel.close())


async def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    for side in ("IDE", "panel"):
        await flood(port, pid, side, count)


if __name__ == "__main__":
    asyncio.run(main())
