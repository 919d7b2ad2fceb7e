"""Workspace files as context on a fresh machine: no search engine running,
none configured. The session offers the files through the embedded index,
a pick reaches the model, and clients find files through /context/search,
which a web page cannot read."""
import asyncio
import http.client
import json
import os
import socket
import sqlite3
import stat
import threading
import time
import urllib.parse

import pytest

from session_client import LIMIT, Ide, envelope, open_panel, start_server, state_where
from test_chat_and_edit import chat_requests, start_session

ENGINE_SETTINGS = ("TAVREL_MEILISEARCH_URL", "TAVREL_MEILISEARCH_SHA256", "TAVREL_MEILISEARCH_HOST")
FILE_TEXT = "def build_sprocket():\n    return 'a sprocket with 12 teeth'\n"


def port_7700_free():
    try:
        socket.create_connection(("127.0.0.1", 7700), timeout=0.2).close()
        return False
    except OSError:
        return True


@pytest.fixture
def workspace(tmp_path):
    folder = tmp_path / "workspace"
    (folder / "src").mkdir(parents=True)
    (folder / "src" / "sprocket_factory.py").write_text(FILE_TEXT)
    (folder / "README.md").write_text("gears and more gears\n")
    return folder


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


INDEX_NAME = "context_index.v8.sqlite3"


def search(server, q, headers=None, session_id=None):
    query = {"q": q} if session_id is None else {"session_id": session_id, "q": q}
    status, _, body = server.request("GET", "/context/search?" + urllib.parse.urlencode(query),
                                     {"Host": f"127.0.0.1:{server.port}", **(headers or {})})
    return status, json.loads(body)


def index_path(server):
    return os.path.join(server.home, ".tavrel", "server", INDEX_NAME)


async def open_ide(server, workspace):
    ide = await Ide.open(server.port, workspace=str(workspace), secrets={"OPENAI_API_KEY": "sk-e2e"})
    return ide, await ide.get_session_id()


def selected_files(state):
    return [i for i in state["selected_context_items"] if i["description"]["id"]["provider_title"] == "file"]


def test_a_picked_workspace_file_reaches_the_model_without_a_search_engine(server, openai, workspace):
    path = str(workspace / "src" / "sprocket_factory.py")

    async def scenario():
        editor, panel, state = await start_session(server, workspace)
        # The session's start filled the index: a word of the name finds the file.
        status, found = search(server, "sprock", session_id=editor.ide.session_id)
        assert status == 200, found
        [hit] = [h for h in found["hits"] if h["description"] == path]
        assert hit["name"] == "sprocket_factory.py" and hit["id"].startswith("file-")
        assert set(hit) == {"id", "name", "description"} and found["partial"] is False

        await panel.send(envelope("select_context_item", {"id": hit["id"], "query": "sprock"}))
        state = await state_where(panel, selected_files)
        [item] = selected_files(state)
        assert item["content"] == FILE_TEXT and item["description"]["description"] == path

        openai.script([{"kind": "chat", "deltas": [{"role": "assistant", "content": "It builds sprockets."}]},
                       {"kind": "message", "content": "\"Sprockets\""}])
        await panel.send(envelope("main_input", {"input": "what does this file build?"}))
        for _ in range(LIMIT * 20):
            asked = [r for r in chat_requests(openai)
                     if any("what does this file build?" in (m.get("content") or "") for m in r["messages"])]
            if asked:
                break
            await asyncio.sleep(0.05)
        assert asked, chat_requests(openai)
        assert any(FILE_TEXT in (m.get("content") or "") for m in asked[0]["messages"]), asked[0]["messages"]

        await panel.close()
        await editor.close()

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))

    assert stat.S_IMODE(os.stat(index_path(server)).st_mode) == 0o600
    assert not os.path.exists(os.path.join(server.home, ".tavrel", "server", "meilisearch"))
    assert not [m for m in server.log_messages() if "Context provider with title file not found" in m]


def test_the_search_route_refuses_web_pages(server, workspace):
    async def scenario():
        editor, panel, _ = await start_session(server, workspace)
        sid = editor.ide.session_id
        assert search(server, "gears", session_id=sid)[0] == 200
        refused = [
            {"Origin": "https://evil.example"},
            {"Host": f"evil.example:{server.port}"},  # DNS rebinding: a foreign name for 127.0.0.1
        ]
        for headers in refused:
            status, body = search(server, "gears", headers, session_id=sid)
            assert status == 403, headers
            assert "gears" not in json.dumps(body) and "README" not in json.dumps(body)
        status, body = search(server, " ", session_id=sid)
        assert status == 400 and "q" in body["detail"]
        await panel.close()
        await editor.close()

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))


def test_each_session_finds_its_own_workspace_and_files_deleted_there_are_gone(server, tmp_path):
    a, b = tmp_path / "project_a", tmp_path / "project_b"
    (a / "src").mkdir(parents=True)
    (a / "main.py").write_text("print('a')\n")
    (a / "src" / "mainframe.py").write_text("frame = 1\n")
    (a / "old_notes.md").write_text("obsolete words\n")
    b.mkdir()
    for i in range(1, 26):
        (b / f"main_{i}.py").write_text(f"print({i})\n")
    # An index file of another version's layout shares the folder untouched.
    other_version = os.path.join(server.home, ".tavrel", "server", "context_index.sqlite3")
    with open(other_version, "wb") as f:
        f.write(b"another version's index")

    async def scenario():
        ide_b, sid_b = await open_ide(server, b)
        ide_a, sid_a = await open_ide(server, a)
        status, found = search(server, "main", session_id=sid_a)
        assert status == 200, found
        paths = [h["description"] for h in found["hits"]]
        assert paths[:2] == [str(a / "main.py"), str(a / "src" / "mainframe.py")], paths
        assert all(p.startswith(str(a) + "/") for p in paths), paths
        status, found = search(server, "main", session_id=sid_b)
        assert len(found["hits"]) == 20 and all(h["description"].startswith(str(b)) for h in found["hits"])
        assert search(server, "obsolete", session_id=sid_b)[1]["hits"] == []
        [old] = search(server, "obsolete", session_id=sid_a)[1]["hits"]

        # Deleted in A: gone after A's next start, and cannot be picked.
        (a / "old_notes.md").unlink()
        await ide_a.ws.close()
        ide_a2, sid_a2 = await open_ide(server, a)
        assert search(server, "obsolete", session_id=sid_a2)[1]["hits"] == []
        assert all(h["description"].startswith(str(a) + "/")
                   for h in search(server, "main", session_id=sid_a2)[1]["hits"])
        panel, state = await open_panel(server.port, sid_a2)
        await panel.send(envelope("select_context_item", {"id": old["id"], "query": "obsolete"}))
        for _ in range(LIMIT * 20):
            if any("Error while retrieving document" in m for m in server.log_messages()):
                break
            await asyncio.sleep(0.05)
        assert any("Error while retrieving document" in m for m in server.log_messages())
        await panel.close()
        await ide_a2.ws.close()
        await ide_b.ws.close()

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))
    with open(other_version, "rb") as f:
        assert f.read() == b"another version's index"
    for target, status, words in [
        ("/context/search?q=main", 400, "session_id"),
        ("/context/search?q=main&session_id=no-such-session", 404, "No open session"),
        ("/context/search?session_id=x&q=" + "%20".join(["w"] * 33), 400, "at most 32"),
        ("/context/search?session_id=x&q=" + "a" * 1001, 400, "at most 1,000 characters"),
    ]:
        got, _, body = server.request("GET", target, {"Host": f"127.0.0.1:{server.port}"})
        assert got == status and words in json.loads(body)["detail"], (target, got, body)


def health_times(server, stop, out):
    """How long each /health takes, asked one after the other until `stop`."""
    while not stop.is_set():
        started = time.monotonic()
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        connection.request("GET", "/health", headers={"Host": f"127.0.0.1:{server.port}"})
        connection.getresponse().read()
        connection.close()
        out.append(time.monotonic() - started)
        time.sleep(0.01)


def test_a_session_starts_while_another_process_holds_the_index_and_is_indexed_later(server, workspace):
    other = sqlite3.connect(index_path(server), isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    stop, times = threading.Event(), []
    poller = threading.Thread(target=health_times, args=(server, stop, times))
    poller.start()

    async def scenario():
        ide, sid = await open_ide(server, workspace)
        assert search(server, "sprock", session_id=sid)[1]["hits"] == []
        await asyncio.sleep(0.5)
        other.execute("ROLLBACK")
        for _ in range(LIMIT * 20):
            if search(server, "sprock", session_id=sid)[1]["hits"]:
                break
            await asyncio.sleep(0.05)
        [hit] = search(server, "sprock", session_id=sid)[1]["hits"]
        assert hit["name"] == "sprocket_factory.py"
        await ide.ws.close()

    try:
        asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))
    finally:
        stop.set()
        poller.join()
        other.close()
    # Nothing waited for the lock (it used to hold the loop for 5 s).
    assert times and max(times) < 1.0, max(times)
    said = [m for m in server.log_messages() if "locked by another process" in m]
    assert len(said) == 1, said


def test_an_index_that_cannot_be_opened_is_tried_again_at_the_next_session(server_binary, tmp_path, monkeypatch,
                                                                         workspace):
    for key in ENGINE_SETTINGS:
        monkeypatch.delenv(key, raising=False)
    home = tmp_path / "home"
    blocker = home / ".tavrel" / "server" / INDEX_NAME
    (blocker / "something").mkdir(parents=True)
    s = start_server(server_binary, home, {"OPENAI_API_KEY": ""})
    try:
        async def scenario():
            ide, sid = await open_ide(s, workspace)
            status, body = search(s, "sprock", session_id=sid)
            assert status == 503 and "tried again when a session starts" in body["detail"], body
            await ide.ws.close()
            (blocker / "something").rmdir()
            blocker.rmdir()
            ide, sid = await open_ide(s, workspace)
            status, found = search(s, "sprock", session_id=sid)
            assert status == 200 and [h["name"] for h in found["hits"]] == ["sprocket_factory.py"], found
            await ide.ws.close()

        asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))
    finally:
        s.kill()
