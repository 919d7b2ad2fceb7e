"""A web page in the user's browser against the real server: a sandboxed
frame or a file:// page (Origin: null), another site's <img> or <script>
(no Origin, Sec-Fetch-Site: cross-site) and a DNS-rebound name reach none of
the user's data, over HTTP or either WebSocket, while the IDE, tavrel, curl
and the panel's own web view go on. Also what the server keeps in ~/.tavrel
is the user's alone, and an IDE that floods its handshake is closed."""
import asyncio
import base64
import json
import os
import socket
import stat
import urllib.parse

import pytest
import websockets

from session_client import LIMIT, envelope, start_server
from test_chat_and_edit import start_session

ENGINE_SETTINGS = ("TAVREL_MEILISEARCH_URL", "TAVREL_MEILISEARCH_SHA256", "TAVREL_MEILISEARCH_HOST")
SECRET = "AWS_SECRET=wJalrXUtnFEMI\n"


@pytest.fixture
def workspace(tmp_path):
    folder = tmp_path / "workspace"
    folder.mkdir()
    (folder / "credentials.txt").write_text(SECRET)
    return folder


def port_7700_free():
    try:
        socket.create_connection(("127.0.0.1", 7700), timeout=0.2).close()
        return False
    except OSError:
        return True


@pytest.fixture
def server(server_binary, tmp_path, openai, monkeypatch):
    if not port_7700_free():
        pytest.skip("something listens on port 7700 here; this test needs it free")
    for key in ENGINE_SETTINGS:
        monkeypatch.delenv(key, raising=False)
    s = start_server(server_binary, tmp_path / "home",
                     {"TAVREL_OPENAI_API_BASE": openai.url + "/v1", "OPENAI_API_KEY": ""})
    yield s
    s.kill()


def search(server, session_id, headers):
    path = "/context/search?" + urllib.parse.urlencode({"q": "credentials", "session_id": session_id})
    return server.request("GET", path, {"Host": f"127.0.0.1:{server.port}", **headers})


def raw_upgrade_status(port, path, headers):
    """The status line's code of a WebSocket upgrade sent with `headers` as they are."""
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    lines += [f"{name}: {value}" for name, value in headers.items()]
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        answer = b""
        while b"\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
    return int(answer.split(b" ", 2)[1])


# The browser's loads that must reach nothing of the user's, and the
# non-browser and panel requests that must go on.
REFUSED = [
    {"Origin": "null"},
    {"Origin": "null", "Sec-Fetch-Site": "cross-site"},
    {"Origin": "file://"},
    {"Origin": "chrome-extension://abcdefgh"},
    {"Origin": "https://evil.example"},
    {"Sec-Fetch-Site": "cross-site"},
    {"Sec-Fetch-Site": "same-site"},
]
ALLOWED = [
    {},
    {"Sec-Fetch-Site": "none"},
    {"Origin": "vscode-webview://1c2d3e", "Sec-Fetch-Site": "cross-site"},
    {"Origin": "http://localhost:5173", "Sec-Fetch-Site": "same-site"},
]


def test_web_pages_reach_no_user_data_and_the_clients_go_on(server, workspace):
    async def scenario():
        editor, panel, _ = await start_session(server, workspace)
        port = server.port
        routes = ["/ide/ws", f"/gui/ws?session_id={editor.ide.session_id}"]

        for headers in REFUSED:
            status, answer, body = search(server, editor.ide.session_id, headers)
            assert status == 403, headers
            assert b"credentials.txt" not in body, headers
            assert "Access-Control-Allow-Origin" not in answer, headers
            for path in routes:
                assert raw_upgrade_status(port, path, {"Host": f"127.0.0.1:{port}", **headers}) == 403, (path, headers)
        # A refused origin is refused on every route, /health too, preflights included.
        for headers in [{"Origin": "null"}, {"Origin": "null", "Access-Control-Request-Method": "GET"}]:
            status, answer, _ = server.request("OPTIONS" if len(headers) > 1 else "GET", "/health", headers)
            assert status == 403 and "Access-Control-Allow-Origin" not in answer, headers

        # DNS rebinding: a foreign name for 127.0.0.1, on both upgrades too.
        for path in routes:
            assert raw_upgrade_status(port, path, {"Host": "evil.com"}) == 403, path
        assert search(server, editor.ide.session_id, {"Host": "evil.com"})[0] == 403

        for headers in ALLOWED:
            status, answer, body = search(server, editor.ide.session_id, headers)
            assert status == 200, (headers, body)
            assert any(h["name"] == "credentials.txt" for h in json.loads(body)["hits"]), body
            if "Origin" in headers:
                assert answer["Access-Control-Allow-Origin"] == headers["Origin"]
        ide = await websockets.connect(f"ws://127.0.0.1:{port}/ide/ws", origin="vscode-webview://1c2d3e",
                                       extra_headers={"Sec-Fetch-Site": "cross-site"})
        assert json.loads(await ide.recv())["messageType"] == "connected"
        await ide.close()

        await panel.close()
        await editor.close()

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))
    warnings = [m for m in server.log_messages() if m.startswith("[WARNING] Refused a ")]
    assert any("from origin null" in m for m in warnings), warnings
    assert any("Sec-Fetch-Site: cross-site" in m for m in warnings), warnings
    assert any(m.startswith("[WARNING] Refused a WebSocket upgrade to /ide/ws for host evil.com") for m in warnings)


def test_what_the_server_keeps_is_the_users_alone_and_message_lines_are_capped(server, workspace):
    home = os.path.join(server.home, ".tavrel")
    question = "q" * 100_000

    async def scenario():
        editor, panel, _ = await start_session(server, workspace)
        await panel.send(envelope("no_such_message", {"input": question}))
        await panel.close()
        await editor.close()

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))
    server.stop()

    def mode(*parts):
        return stat.S_IMODE(os.stat(os.path.join(home, *parts)).st_mode)

    # ~/.tavrel and config.py were made by the test as an older version did
    # (0755, 0644), and mended at start, in one line.
    assert mode() == 0o700 and mode("sessions") == 0o700
    for name in ["tavrel.log", "telemetry.log", "config.py"]:
        assert mode(name) == 0o600, name
    for name in os.listdir(os.path.join(home, "sessions")):
        assert mode("sessions", name) == 0o600, name
    for name in os.listdir(os.path.join(home, "server")):
        if name.startswith("context_index"):
            assert mode("server", name) == 0o600, name
    lines = server.log_messages()
    [mended] = [m for m in lines if m.startswith("[INFO] Made private")]
    assert home in mended and os.path.join(home, "config.py") in mended, mended

    [received] = [m for m in lines if m.startswith("[DEBUG] Received GUI message ") and "no_such_message" in m]
    assert len(received) < 4200 and received.endswith(" bytes in all)"), received[-100:]
    assert not any("q" * 5000 in m for m in lines)


def test_an_ide_that_floods_its_handshake_is_closed(server):
    async def scenario():
        ws = await websockets.connect(f"ws://127.0.0.1:{server.port}/ide/ws")
        for _ in range(3):
            await ws.recv()  # connected, workspaceDirectory, uniqueId
        with pytest.raises(websockets.ConnectionClosed) as closed:
            for _ in range(100):
                await ws.send(envelope("mainUserInput", {"input": "x" * 20_000}))
            while True:
                await asyncio.wait_for(ws.recv(), LIMIT)
        assert closed.value.code == 1008
        assert closed.value.reason == "too many messages before the handshake ended"

    asyncio.run(asyncio.wait_for(scenario(), LIMIT))
    assert any(m.startswith("[WARNING] Closing the IDE connection from 127.0.0.1:") and "before its handshake" in m
               for m in server.log_messages())
    assert server.request("GET", "/health")[0] == 200
