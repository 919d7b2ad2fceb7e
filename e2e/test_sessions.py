"""Sessions end to end: the real server binary driven as an IDE extension and
a chat panel would, HOME in a temporary folder."""
import asyncio
import json
import os
import re
import signal
import socket
import time
import uuid

import pytest
import websockets

from session_client import LIMIT, Ide, envelope, open_panel, recv_json, recv_type, start_server, state_where, \
    step_names


UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def server(server_binary, tmp_path):
    s = start_server(server_binary, tmp_path)
    yield s
    s.kill()


async def wait_for_file(path):
    for _ in range(200):
        if os.path.exists(path):
            return
        await asyncio.sleep(0.05)
    raise AssertionError("not written: " + path)


def session_file(server, session_id):
    return os.path.join(server.home, ".tavrel", "sessions", session_id + ".json")


def test_handshake_comes_first_and_a_message_sent_before_it_is_handled_after_it(server):
    async def scenario():
        ws = await websockets.connect(f"ws://127.0.0.1:{server.port}/ide/ws")
        await ws.send(envelope("setFileOpen", {"filepath": "/a.py", "open": False}))
        assert [await recv_json(ws) for _ in range(3)] == [
            {"messageType": "connected", "data": {}},
            {"messageType": "workspaceDirectory", "data": {}},
            {"messageType": "uniqueId", "data": {}},
        ]
        await ws.send(envelope("workspaceDirectory", {"workspaceDirectory": "/tmp"}))
        await ws.send(envelope("uniqueId", {"uniqueId": "u"}))
        assert await recv_json(ws) == {"messageType": "setFileOpen", "data": {"filepath": "/a.py", "open": False}}
        ide = Ide(ws)
        assert UUID.match(await ide.get_session_id())
        await ws.close()

    asyncio.run(asyncio.wait_for(scenario(), LIMIT))


def test_a_panel_holds_a_session_which_is_saved_on_close_and_restored(server_binary, tmp_path, openai):
    server = start_server(server_binary, tmp_path, {"TAVREL_OPENAI_API_BASE": openai.url + "/v1"})
    try:
        asyncio.run(asyncio.wait_for(hold_a_session(server, openai), 3 * LIMIT))
    finally:
        server.kill()


def answer_of(state):
    """The description of the chat answer to the user's input, once there is one."""
    names = step_names(state)
    if "User Input" not in names or names.index("User Input") + 1 >= len(names):
        return None
    return state["history"]["timeline"][names.index("User Input") + 1]["step"]["description"]


async def hold_a_session(server, openai):
    ide = await Ide.open(server.port, secrets={"OPENAI_API_KEY": "sk-e2e"})
    session_id = await ide.get_session_id()
    panel, state = await open_panel(server.port, session_id)
    assert isinstance(state["history"]["timeline"], list)

    # The model's answer streams into the panel, piece by piece. The pieces
    # come slower than the panel reads: of pieces that come faster, the panel
    # may get only the newest state.
    openai.script([{"kind": "chat", "pause": 0.05, "deltas": [{"role": "assistant", "content": ""}] +
                    [{"content": p} for p in ("Echo: ", "h\u00e9", "llo")]}])
    await panel.send(envelope("main_input", {"input": "h\u00e9llo"}))
    answers = []
    while True:
        state = (await recv_type(panel, "state_update"))["data"]["state"]
        answer = answer_of(state)
        if answer and (not answers or answers[-1] != answer):
            answers.append(answer)
        if not state["active"] and answer and "h\u00e9llo" in answer:
            break
    assert len(answers) >= 2 and answers[-1].startswith(answers[0]), answers
    assert answers[-1].strip() == "Echo: h\u00e9llo"
    index = step_names(state).index("User Input") + 1

    await panel.send(envelope("show_logs_at_index", {"index": index}))
    shown = await ide.recv_type("showVirtualFile")
    assert shown["data"]["name"] == "tavrel_logs.txt"
    assert shown["data"]["contents"].startswith("This is a log of the exact prompt/completion pairs")
    assert "h\u00e9llo" in shown["data"]["contents"]

    await panel.close()
    with pytest.raises(websockets.ConnectionClosed):
        while True:
            await asyncio.wait_for(ide.ws.recv(), LIMIT)

    with open(session_file(server, session_id), encoding="ascii") as f:
        text = f.read()
    assert "\n" not in text and text.startswith('{"history": {"timeline": [')
    assert "h\\u00e9llo" in text
    saved = json.loads(text)
    assert "User Input" in step_names(saved)

    again = await Ide.open(server.port, session_id)
    assert await again.get_session_id() == session_id
    panel, restored = await open_panel(server.port, session_id)
    assert step_names(restored)[: len(step_names(saved))] == step_names(saved)
    assert restored["history"]["current_index"] >= saved["history"]["current_index"]
    await panel.close()


def test_a_panel_for_an_unknown_session_is_refused(server):
    async def scenario():
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            await websockets.connect(f"ws://127.0.0.1:{server.port}/gui/ws?session_id={uuid.uuid4()}")
        assert refused.value.status_code == 403

    asyncio.run(asyncio.wait_for(scenario(), LIMIT))
    assert server.request("GET", "/health")[0] == 200


def test_bad_ide_messages_are_shown_in_the_session_and_the_connection_stays_open(server):
    async def scenario():
        ide = await Ide.open(server.port)
        session_id = await ide.get_session_id()
        panel, _ = await open_panel(server.port, session_id)
        for bad in [envelope("noSuchType", {}), envelope("deleteAtIndex", {"index": "x"}),
                    envelope("commandOutput", [1]), json.dumps({"messageType": "mainUserInput"}), "[1, 2]"]:
            await ide.ws.send(bad)
        await state_where(panel, lambda s: any("Unknown message type" in json.dumps(n)
                                               for n in s["history"]["timeline"]))
        await ide.ws.send(envelope("setFileOpen", {"filepath": "/b.py", "open": True}))
        assert (await ide.recv_type("setFileOpen"))["data"] == {"filepath": "/b.py", "open": True}

        # A frame that is not JSON ends the IDE connection, nothing else.
        await ide.ws.send("{not json")
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await asyncio.wait_for(ide.ws.recv(), LIMIT)
        await panel.send(envelope("main_input", {"input": "still here"}))
        await state_where(panel, lambda s: "still here" in json.dumps(s))

        # The panel ignores unknown types; a wrong member type ends it, and
        # the session is saved.
        await panel.send(envelope("no_such_message", {"x": 1}))
        await panel.send(envelope("retry_at_index", {"index": "one"}))
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await asyncio.wait_for(panel.recv(), LIMIT)
        # The socket closes first, then the session is saved.
        await wait_for_file(session_file(server, session_id))

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))
    assert server.request("GET", "/health")[0] == 200


def test_a_huge_frame_closes_its_connection_with_1009(server_binary, tmp_path):
    server = start_server(server_binary, tmp_path, {"TAVREL_MAX_MESSAGE_BYTES": str(1 << 20)})
    try:
        async def scenario():
            ide = await Ide.open(server.port)
            session_id = await ide.get_session_id()
            with pytest.raises(websockets.ConnectionClosed):
                # The server may close before the frame is fully sent.
                await ide.ws.send(envelope("commandOutput", {"output": "x" * (2 << 20)}))
                while True:
                    await asyncio.wait_for(ide.ws.recv(), LIMIT)
            assert ide.ws.close_code == 1009
            # The session lives on: a new connection with its id gets it back.
            again = await Ide.open(server.port, session_id)
            assert await again.get_session_id() == session_id
            await again.ws.close()

        asyncio.run(asyncio.wait_for(scenario(), 2 * LIMIT))
        assert server.request("GET", "/health")[0] == 200
    finally:
        server.kill()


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
            assert (await recv_json(ws))["messageType"] == "connected"
            await ws.close()
        else:
            with pytest.raises(websockets.InvalidStatusCode) as refused:
                await websockets.connect(url, origin=origin)
            assert refused.value.status_code == 403

    asyncio.run(asyncio.wait_for(scenario(), LIMIT))
    warnings = [m for m in server.log_messages() if m.startswith("[WARNING] Refused a WebSocket upgrade")]
    assert len(warnings) == (0 if allowed else 1)


def test_sigterm_saves_every_live_session(server):
    async def scenario():
        ides = [await Ide.open(server.port) for _ in range(2)]
        ids = [await ide.get_session_id() for ide in ides]
        server.proc.send_signal(signal.SIGTERM)
        for ide in ides:
            with pytest.raises(websockets.ConnectionClosed):
                while True:
                    await asyncio.wait_for(ide.ws.recv(), LIMIT)
        return ids

    ids = asyncio.run(asyncio.wait_for(scenario(), 2 * LIMIT))
    status, _, err = server.wait()
    assert status == 0, err
    for session_id in ids:
        with open(session_file(server, session_id)) as f:
            assert "history" in json.load(f)


def test_a_session_file_that_cannot_be_read_refuses_its_panel_with_500_and_stays(server):
    session_id = str(uuid.uuid4())
    path = session_file(server, session_id)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("{not json")

    async def scenario():
        ide = await Ide.open(server.port, session_id)
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            await websockets.connect(f"ws://127.0.0.1:{server.port}/gui/ws?session_id={session_id}")
        assert refused.value.status_code == 500
        await ide.ws.close()

    asyncio.run(asyncio.wait_for(scenario(), LIMIT))
    with open(path) as f:
        assert f.read() == "{not json"
    messages = server.log_messages()
    assert len([m for m in messages if m.startswith("[WARNING]") and path in m]) == 1, messages
    assert not any("HTTP connection failed" in m for m in messages)
    assert server.request("GET", "/health")[0] == 200


def test_saved_sessions_are_the_users_only(server):
    async def scenario():
        ide = await Ide.open(server.port)
        session_id = await ide.get_session_id()
        panel, _ = await open_panel(server.port, session_id)
        await panel.close()
        await wait_for_file(session_file(server, session_id))
        return session_id

    session_id = asyncio.run(asyncio.wait_for(scenario(), LIMIT))
    path = session_file(server, session_id)
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert os.stat(os.path.dirname(path)).st_mode & 0o777 == 0o700


def test_temporaries_of_saves_a_crash_interrupted_are_removed_at_start(server_binary, tmp_path):
    folder = tmp_path / ".tavrel" / "sessions"
    folder.mkdir(parents=True)
    stale = folder / ".5d0e.json.a1B2c3"
    stale.write_text('{"history": ')
    an_hour_ago = time.time() - 3600
    os.utime(stale, (an_hour_ago, an_hour_ago))
    saved = folder / "5d0e.json"
    saved.write_text("{}")
    os.utime(saved, (an_hour_ago, an_hour_ago))
    server = start_server(server_binary, tmp_path)
    try:
        assert not stale.exists()
        assert saved.read_text() == "{}"
        assert "[INFO] Removed 1 temporary session files left by interrupted saves" in server.log_messages()
    finally:
        server.kill()


def stuck_panel(port, session_id):
    """A panel that opens its socket and then reads nothing at all."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.sendall((f"GET /gui/ws?session_id={session_id} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(1)
    assert answer.startswith(b"HTTP/1.1 101"), answer
    return sock


def test_a_panel_that_stops_reading_is_closed_and_the_answer_still_completes_and_is_saved_whole(
        server_binary, tmp_path, openai):
    server = start_server(server_binary, tmp_path, {"TAVREL_OPENAI_API_BASE": openai.url + "/v1",
                                                    "TAVREL_PANEL_STALL_SECONDS": "1"})
    pieces = [f"[{i:04d}]" + "x" * 2000 for i in range(400)]
    # Long enough to fill the socket's buffers early and to go on well after
    # the panel is closed.
    openai.script([{"kind": "chat", "pause": 0.01,
                    "deltas": [{"role": "assistant", "content": ""}] + [{"content": p} for p in pieces]}])

    async def scenario():
        ide = await Ide.open(server.port, secrets={"OPENAI_API_KEY": "sk-e2e"})
        session_id = await ide.get_session_id()
        panel = stuck_panel(server.port, session_id)
        await ide.ws.send(envelope("mainUserInput", {"input": "a long answer, please"}))
        ide_closed = asyncio.ensure_future(ide.wait_closed())

        # Meanwhile the server answers others at once.
        other = await Ide.open(server.port)
        assert await other.get_session_id()
        loop = asyncio.get_running_loop()
        for _ in range(10):
            started = time.monotonic()
            assert (await loop.run_in_executor(None, server.request, "GET", "/health"))[0] == 200
            assert time.monotonic() - started < 1.0
            await asyncio.sleep(0.2)

        # The session is saved and removed once its answer is complete.
        await asyncio.wait_for(ide_closed, 3 * LIMIT)
        panel.close()
        await other.ws.close()
        return session_id

    session_id = asyncio.run(asyncio.wait_for(scenario(), 4 * LIMIT))
    try:
        with open(session_file(server, session_id)) as f:
            saved = json.load(f)
        answer = answer_of(saved)
        assert answer is not None
        assert answer.strip() == "".join(pieces), "the whole answer is saved"
        warnings = [m for m in server.log_messages() if m.startswith("[WARNING] Closed the panel")]
        assert warnings == [f"[WARNING] Closed the panel of session {session_id}: it has read nothing for 1 s"]
        assert server.request("GET", "/health")[0] == 200
    finally:
        server.kill()


async def closed_with(ws):
    """Reads until the server closes `ws`; its close code and reason."""
    with pytest.raises(websockets.ConnectionClosed):
        while True:
            await asyncio.wait_for(ws.recv(), LIMIT)
    return ws.close_code, ws.close_reason


def test_a_replaced_sessions_panel_is_closed_with_a_reason_after_the_session_was_saved(server):
    async def scenario():
        ide = await Ide.open(server.port)
        session_id = await ide.get_session_id()
        panel, _ = await open_panel(server.port, session_id)
        await panel.send(envelope("main_input", {"input": "typed in the first window"}))
        await state_where(panel, lambda s: "typed in the first window" in json.dumps(s))

        # The IDE comes back with the session's id, in another window.
        again = await Ide.open(server.port, session_id)
        assert await again.get_session_id() == session_id
        assert await closed_with(panel) == (1000, "This session was opened again in another window.")
        with open(session_file(server, session_id)) as f:
            assert "typed in the first window" in f.read()

        # The new window's panel has the session, what was typed included.
        panel, state = await open_panel(server.port, session_id)
        assert "typed in the first window" in json.dumps(state)
        await panel.close()

    asyncio.run(asyncio.wait_for(scenario(), 2 * LIMIT))


def test_when_the_latest_of_two_panels_closes_the_other_is_closed_with_a_reason(server):
    async def scenario():
        ide = await Ide.open(server.port)
        session_id = await ide.get_session_id()
        first, _ = await open_panel(server.port, session_id)
        second, _ = await open_panel(server.port, session_id)
        await second.close()
        assert await closed_with(first) == (1000, "This session has ended.")
        await ide.wait_closed()
        await wait_for_file(session_file(server, session_id))

    asyncio.run(asyncio.wait_for(scenario(), 2 * LIMIT))
    assert server.request("GET", "/health")[0] == 200


def test_an_ide_that_leaves_while_its_session_starts_leaves_no_session(server_binary, tmp_path, monkeypatch):
    for key in ("TAVREL_MEILISEARCH_URL", "TAVREL_MEILISEARCH_SHA256", "TAVREL_MEILISEARCH_HOST"):
        monkeypatch.delenv(key, raising=False)
    # A workspace seen for the first time: its fill takes a good while (60 to
    # 200 ms here).
    workspace = tmp_path / "workspace"
    workspace.mkdir()
    for i in range(1000):
        (workspace / f"module_{i}.py").write_text(f"# module {i}\n" + "value = 1\n" * 2000)
    server = start_server(server_binary, tmp_path / "home")

    async def leave_while_it_starts(session_id, delay):
        """Whether the IDE left before the start ended."""
        ide = await Ide.open(server.port, session_id, workspace=str(workspace))
        await ide.ws.send(envelope("getSessionId", {}))
        # It answers what the start asks of it (the models' key), and leaves
        # a little later, while the workspace is indexed.
        frame = await recv_json(ide.ws)
        assert frame["messageType"] == "getUserSecret", frame
        await ide.ws.send(envelope("getUserSecret", {"value": ""}))
        try:
            frame = await asyncio.wait_for(ide.ws.recv(), delay)
            assert json.loads(frame)["messageType"] == "getSessionId"
            await ide.ws.close()
            return False  # this start was quicker than the delay
        except asyncio.TimeoutError:
            await ide.ws.close()
        with pytest.raises(websockets.InvalidStatusCode) as refused:
            await websockets.connect(f"ws://127.0.0.1:{server.port}/gui/ws?session_id={session_id}")
        assert refused.value.status_code == 403
        return True

    def left_during_the_fill(session_id):
        messages = server.log_messages()
        start = messages.index(f"[DEBUG] New session: {session_id}")
        later = messages[start + 1:]
        later = later[:next((i for i, m in enumerate(later) if m.startswith("[DEBUG] New session:")), len(later))]
        return "[DEBUG] MeiliSearch not running, context items go to the embedded index only" in later

    try:
        left = []
        for delay in (0.03, 0.015, 0.005):
            session_id = str(uuid.uuid4())
            if asyncio.run(asyncio.wait_for(leave_while_it_starts(session_id, delay), LIMIT)):
                left.append(session_id)
                if left_during_the_fill(session_id):
                    break
        assert left and left_during_the_fill(left[-1]), "no IDE left during the fill"
        assert server.request("GET", "/health")[0] == 200
        status, _, err = server.stop()
        assert status == 0, err
        messages = server.log_messages()
        assert [m for m in messages if m.startswith(("[WARNING]", "[ERROR]", "[CRITICAL]"))] == []
        assert "[DEBUG] Cleaning up sessions" in messages
        for session_id in left:
            assert not os.path.exists(session_file(server, session_id)), "nothing saved at exit"
    finally:
        server.kill()


def test_a_save_killed_midway_leaves_a_temporary_that_the_next_start_removes_at_once(server_binary, tmp_path):
    home = tmp_path / "home"
    folder = home / ".tavrel" / "sessions"
    server = start_server(server_binary, home)
    try:
        async def make_session():
            ide = await Ide.open(server.port)
            session_id = await ide.get_session_id()
            panel, _ = await open_panel(server.port, session_id)
            await panel.close()
            await ide.wait_closed()
            return session_id

        first_id = asyncio.run(asyncio.wait_for(make_session(), LIMIT))
    finally:
        server.kill()
    # Long conversations: each save takes a while.
    saved = json.loads((folder / (first_id + ".json")).read_text())
    saved["history"]["timeline"][0]["step"]["description"] = "a long answer " * 150_000
    ids = [str(uuid.uuid4()) for _ in range(8)]
    for session_id in ids:
        (folder / (session_id + ".json")).write_text(json.dumps(saved))

    async def kill_during_a_save(server):
        """The temporaries left by a kill -9 while the server saved its sessions."""
        ides = [await Ide.open(server.port, session_id) for session_id in ids]
        for ide in ides:
            await ide.get_session_id()
        # Stopping saves every session, one after the other; the kill comes
        # as soon as a save's temporary is there.
        pid = server.proc.pid
        server.proc.send_signal(signal.SIGTERM)
        seen = False
        while server.proc.poll() is None and not seen:
            seen = any(name.startswith(".") and f".json.{pid}." in name for name in os.listdir(folder))
        server.kill()  # SIGKILL
        for ide in ides:
            await ide.ws.close()
        return [name for name in os.listdir(folder) if name.startswith(".") and f".json.{pid}." in name]

    left = []
    for _ in range(5):
        server = start_server(server_binary, home)
        try:
            left = asyncio.run(asyncio.wait_for(kill_during_a_save(server), 3 * LIMIT))
        finally:
            server.kill()
        if left:
            break
    assert left, "no save was interrupted in 5 attempts"

    server = start_server(server_binary, home)
    try:
        assert [name for name in os.listdir(folder) if name.startswith(".")] == []
        assert "[INFO] Removed 1 temporary session files left by interrupted saves" in server.log_messages()
        for session_id in ids:
            json.loads((folder / (session_id + ".json")).read_text())  # each file whole: the old or the new
    finally:
        server.kill()
