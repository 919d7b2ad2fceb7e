"""The server process end to end: the real binary on a free port, HOME in a
temporary folder."""
import asyncio
import base64
import http.client
import json
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest
import websockets

from conftest import free_port

START_LIMIT = 10.0
STOP_LIMIT = 15.0


class Server:
    def __init__(self, binary, home, port, args=None, env=None, cwd=None):
        self.port = port
        self.home = home
        # Files, not pipes: a busy server would block on a full pipe nobody reads.
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [binary] + (args if args is not None else ["--port", str(port)]),
            env={**os.environ, **(env or {}), "HOME": str(home)},
            cwd=cwd,
            stdout=self._out,
            stderr=self._err,
        )

    def _output(self):
        texts = []
        for f in (self._out, self._err):
            f.seek(0)
            texts.append(f.read().decode())
        return texts

    def wait_ready(self):
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("server exited early: " + self._output()[1])
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return self
            except OSError:
                time.sleep(0.02)
        raise AssertionError("server did not start listening")

    def kill(self):
        """Ends the server at once, if it still runs (a test's clean-up)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.wait()

    def wait(self):
        try:
            self.proc.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("server did not stop")
        out, err = self._output()
        return self.proc.returncode, out, err

    def log_messages(self):
        path = os.path.join(self.home, ".tavrel", "tavrel.log")
        with open(path, encoding="utf-8") as f:
            return [re.sub(r"^\[[^\]]*\] ", "", line.rstrip("\n")) for line in f]

    def request(self, method, path, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            conn.request(method, path, headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()


@pytest.fixture
def server(server_binary, tmp_path):
    s = Server(server_binary, tmp_path, free_port()).wait_ready()
    yield s
    s.kill()


LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] ")


def test_health_answers_with_cross_origin_headers(server):
    status, headers, body = server.request("GET", "/health", {"Origin": "vscode-webview://panel"})
    assert status == 200
    assert json.loads(body) == {"status": "ok"}
    assert headers["Access-Control-Allow-Origin"] == "vscode-webview://panel"
    assert headers["Access-Control-Allow-Credentials"] == "true"

    status, headers, _ = server.request(
        "OPTIONS",
        "/gui/ws",
        {"Origin": "http://localhost:5173", "Access-Control-Request-Method": "POST",
         "Access-Control-Request-Headers": "content-type"},
    )
    assert status == 200
    assert headers["Access-Control-Allow-Origin"] == "http://localhost:5173"
    assert "POST" in headers["Access-Control-Allow-Methods"]
    assert headers["Access-Control-Allow-Headers"] == "content-type"

    assert server.request("GET", "/nowhere")[0] == 404
    # Records reach the file once the server's current batch of work is done.
    deadline = time.monotonic() + 5
    while server.log_messages().count("[DEBUG] Health check") < 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert server.log_messages().count("[DEBUG] Health check") == 1


def other_address():
    """An address of this machine other than 127.0.0.1."""
    try:
        out = subprocess.run(["hostname", "-I"], capture_output=True, text=True, timeout=5).stdout
        for address in out.split():
            if re.fullmatch(r"\d+\.\d+\.\d+\.\d+", address) and not address.startswith("127."):
                return address
    except (OSError, subprocess.SubprocessError):
        pass
    return "127.0.0.2"


@pytest.mark.parametrize("address", [other_address(), "127.0.0.2"])
def test_only_the_loopback_address_is_served(server, address):
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((address, server.port), timeout=5).close()


def raw_exchange(port, data, read=True):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        if not read:
            return b""
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


@pytest.mark.parametrize(
    "data, status",
    [
        (b"\x00\x01garbage\r\n\r\n", 400),
        (b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 100_000 + b"\r\n\r\n", 431),
        (b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n", 413),
        (b"GET /gui/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", 400),
    ],
)
def test_bad_requests_get_a_4xx_and_the_server_goes_on(server, data, status):
    answer = raw_exchange(server.port, data)
    assert answer.startswith(b"HTTP/1.1 %d " % status), answer[:80]
    assert server.request("GET", "/health")[0] == 200


def test_idle_and_slow_clients_do_not_hold_the_server(server):
    idle = socket.create_connection(("127.0.0.1", server.port))
    slow = socket.create_connection(("127.0.0.1", server.port))
    slow.sendall(b"GET /health HTTP/1.1\r\nHo")
    try:
        assert server.request("GET", "/health")[0] == 200
    finally:
        idle.close()
        slow.close()


def test_websocket_routes_accept_upgrades(server):
    async def scenario():
        for path in ["/ide/ws", "/ide/ws?session_id=abc"]:
            async with websockets.connect(f"ws://127.0.0.1:{server.port}{path}") as ws:
                assert json.loads(await ws.recv())["messageType"] == "connected"
                await ws.ping()

    asyncio.run(asyncio.wait_for(scenario(), 10))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_shuts_down_closes_websockets_and_cleans_up(server, sig):
    async def scenario():
        ide = await websockets.connect(f"ws://127.0.0.1:{server.port}/ide/ws?session_id=s1")
        for _ in range(3):  # connected, then the two handshake requests
            await ide.recv()
        await ide.send(json.dumps({"messageType": "workspaceDirectory", "data": {"workspaceDirectory": "/tmp"}}))
        await ide.send(json.dumps({"messageType": "uniqueId", "data": {"uniqueId": "u"}}))
        await ide.send(json.dumps({"messageType": "getSessionId", "data": {}}))
        while (frame := json.loads(await ide.recv()))["messageType"] != "getSessionId":
            if frame["messageType"] == "getUserSecret":  # the models' start asks for the key
                await ide.send(json.dumps({"messageType": "getUserSecret", "data": {"value": ""}}))
        gui = await websockets.connect(f"ws://127.0.0.1:{server.port}/gui/ws?session_id=s1")
        server.proc.send_signal(sig)
        for ws in (ide, gui):
            with pytest.raises(websockets.ConnectionClosed):
                while True:
                    await ws.recv()
        assert gui.close_code == 1001
        # The IDE's connection is closed by the server's stop or, first, by
        # the end of its session when the panel's connection closes.
        assert ide.close_code in (1000, 1001)

    asyncio.run(asyncio.wait_for(scenario(), 10))
    status, _, err = server.wait()
    assert status == 0, err
    messages = server.log_messages()
    tail = messages[messages.index("[DEBUG] Shutting down"):]
    assert tail[:2] == ["[DEBUG] Shutting down", "[DEBUG] Shutting down"]
    # Closing the panel saves and removes its session; the exit pass comes last.
    assert tail.index("[DEBUG] Removing session: s1") < tail.index("[DEBUG] Cleaning up sessions")
    assert os.path.exists(os.path.join(server.home, ".tavrel", "sessions", "s1.json"))
    assert "[DEBUG] Cleaning up sessions" in err
    # Standard error carries the same lines as the file.
    assert all(LINE.match(line) for line in err.splitlines()), [l for l in err.splitlines() if not LINE.match(l)]


class RawWebSocket:
    """A WebSocket client on a bare socket, to act as peers do that the
    client library does not: answer the server's close frame and then wait
    for the server to end the TCP connection, as a client should."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._recv()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def _recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the server")
        return chunk

    def _take(self, n):
        while len(self.buffer) < n:
            self.buffer += self._recv()
        taken, self.buffer = self.buffer[:n], self.buffer[n:]
        return taken

    def read_frame(self):
        first, second = self._take(2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack(">H", self._take(2))[0]
        elif size == 127:
            size = struct.unpack(">Q", self._take(8))[0]
        return first & 0x0F, self._take(size)

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked)

    def answer_the_close(self):
        while True:
            opcode, payload = self.read_frame()
            if opcode == 8:
                self.send_frame(8, payload[:2])
                return payload

    def ended_by_server(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


def test_a_stop_does_not_wait_out_the_close_limit_for_peers_that_answer(server):
    """Peers that answer the close frame at once let the server stop at once,
    also those that leave ending the TCP connection to the server (the
    limit for peers that do not answer is 5 s)."""
    ide = RawWebSocket(server.port, "/ide/ws?session_id=s1")
    assert ide.read_frame() == (1, b'{"messageType": "connected", "data": {}}')
    started = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    assert ide.answer_the_close()[:2] == struct.pack(">H", 1001)
    assert ide.ended_by_server()
    status, _, err = server.wait()
    assert status == 0, err
    assert time.monotonic() - started < 2.5


@pytest.mark.parametrize(
    "args",
    [["--port", "abc"], ["-p", "12.5"], ["--port"], ["--verbose"], ["extra"], ["-p", "70000"]],
)
def test_usage_errors_end_the_process_before_it_binds(server_binary, tmp_path, args):
    s = Server(server_binary, tmp_path, 0, args)
    status, _, err = s.wait()
    assert status == 2
    assert "Usage: tavrel-server" in err
    assert "Server running" not in err
    assert "Cleaning up sessions" not in err


def test_a_port_in_use_ends_the_process_with_a_clear_message(server_binary, tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        s = Server(server_binary, tmp_path, port)
        status, _, err = s.wait()
    assert status != 0
    assert f"127.0.0.1:{port}" in err
    assert "Address already in use" in err
    assert s.log_messages()[-1] == "[DEBUG] Cleaning up sessions"


def test_global_folder_is_created_and_a_restart_changes_nothing_in_it(server_binary, tmp_path):
    first = Server(server_binary, tmp_path, free_port()).wait_ready()
    assert first.stop()[0] == 0
    folder = tmp_path / ".tavrel"
    # The context index is opened at start (a WAL file stays only while open).
    assert sorted(p.name for p in folder.iterdir()) == ["server", "tavrel.log"]
    assert [p.name for p in (folder / "server").iterdir()] == ["context_index.v8.sqlite3"]
    (folder / "config.py").write_text("broken (")
    size = (folder / "tavrel.log").stat().st_size

    second = Server(server_binary, tmp_path, free_port()).wait_ready()
    assert second.stop()[0] == 0
    assert (folder / "config.py").read_text() == "broken ("
    assert sorted(p.name for p in folder.iterdir()) == ["config.py", "server", "tavrel.log"]
    log = (folder / "tavrel.log").read_text()
    assert len(log) > size and log.count("[DEBUG] Testing logs") == 2


def test_connections_past_the_cap_are_refused_while_health_answers(server):
    """A client opening WebSockets without end gets 503 past the cap; /health
    keeps answering and the log grows by a bounded number of lines."""
    cap = 256
    lines_before = len(server.log_messages())

    async def scenario():
        open_sockets, refused = [], 0
        for _ in range(cap + 40):
            try:
                open_sockets.append(await websockets.connect(f"ws://127.0.0.1:{server.port}/ide/ws",
                                                             ping_interval=None))
            except websockets.InvalidStatusCode as e:
                assert e.status_code == 503
                refused += 1
        assert len(open_sockets) == cap and refused == 40
        status, _, body = await asyncio.to_thread(server.request, "GET", "/health")
        assert status == 200 and json.loads(body) == {"status": "ok"}
        for ws in open_sockets:
            await ws.close()

    asyncio.run(asyncio.wait_for(scenario(), 60))
    status, _, _ = server.request("GET", "/health")
    assert status == 200
    added = server.log_messages()[lines_before:]
    assert added.count("[WARNING] Refusing WebSocket connections: 256 are open") == 1
    assert not any(line.startswith("[ERROR]") for line in added)
    # A few lines besides the health checks and the accepted connections' own,
    # whatever the number refused.
    own = ("[DEBUG] Health check", "[DEBUG] Accepted websocket connection from ", "[DEBUG] Sending IDE message: ",
           "[DEBUG] IDE wbsocket disconnected", "[DEBUG] Closing ide websocket", "[INFO] MeiliSearch is not installed")
    assert len([line for line in added if not line.startswith(own)]) < 10, added
@pytest.mark.parametrize("origin, allowed", [
    ("https://evil.example", False),
    ("http://192.168.1.20:8080", False),
    ("http://localhost:5173", True),
    ("http://127.0.0.1", True),
    ("vscode-webview://abcdef", True),
])
def test_websocket_upgrades_from_foreign_web_origins_are_refused(server, origin, allowed):
    async def scenario():
        url = f"ws://127.0.0.1:{server.port}/ide/ws"
        if allowed:
            ws = await websockets.connect(url, origin=origin)
            await ws.close()
        else:
            with pytest.raises(websockets.InvalidStatusCode) as refused:
                await websockets.connect(url, origin=origin)
            assert refused.value.status_code == 403

    asyncio.run(asyncio.wait_for(scenario(), 10))
    warnings = [m for m in server.log_messages() if m.startswith("[WARNING] Refused a WebSocket upgrade")]
    assert len(warnings) == (0 if allowed else 1)


def test_a_message_above_the_limit_closes_its_websocket_with_1009(server_binary, tmp_path):
    port = free_port()
    os.environ["TAVREL_MAX_MESSAGE_BYTES"] = str(1 << 20)
    try:
        s = Server(server_binary, tmp_path, port).wait_ready()
    finally:
        del os.environ["TAVREL_MAX_MESSAGE_BYTES"]
    try:
        async def scenario():
            ws = await websockets.connect(f"ws://127.0.0.1:{port}/ide/ws", max_size=None)
            head = '{"messageType": "commandOutput", "data": {"output": "'
            tail = '"}}'
            at_limit = head + "x" * ((1 << 20) - len(head) - len(tail)) + tail
            await ws.send(at_limit)  # read, and held back until the handshake
            with pytest.raises(websockets.ConnectionClosed):
                # The server may close before the frame is fully sent.
                await ws.send(at_limit + " ")
                while True:
                    await asyncio.wait_for(ws.recv(), 10)
            assert ws.close_code == 1009

        asyncio.run(asyncio.wait_for(scenario(), 15))
        assert s.request("GET", "/health")[0] == 200
    finally:
        s.kill()
