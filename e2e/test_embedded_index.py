"""Workspace files as context on a fresh machine: no search engine running,
none configured. The session offers the files through the embedded index,
a pick reaches the model, and clients find files through /context/search,
which a web page cannot read."""
import asyncio
import json
import os
import socket
import stat
import urllib.parse

import pytest

from session_client import LIMIT, envelope, start_server, state_where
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


def search(server, q, headers=None):
    status, _, body = server.request("GET", "/context/search?" + urllib.parse.urlencode({"q": q}),
                                     {"Host": f"127.0.0.1:{server.port}", **(headers or {})})
    return status, json.loads(body)


def selected_files(state):
    return [i for i in state["selected_context_items"] if i["description"]["id"]["provider_title"] == "file"]


def test_a_picked_workspace_file_reaches_the_model_without_a_search_engine(server, openai, workspace):
    path = str(workspace / "src" / "sprocket_factory.py")

    async def scenario():
        editor, panel, state = await start_session(server, workspace)
        # The session's start filled the index: a word of the name finds the file.
        status, found = search(server, "sprock")
        assert status == 200, found
        [hit] = [h for h in found["hits"] if h["description"] == path]
        assert hit["name"] == "sprocket_factory.py" and hit["id"].startswith("file-")
        assert set(hit) == {"id", "name", "description"}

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

    index = os.path.join(server.home, ".tavrel", "server", "context_index.sqlite3")
    assert stat.S_IMODE(os.stat(index).st_mode) == 0o600
    assert not os.path.exists(os.path.join(server.home, ".tavrel", "server", "meilisearch"))
    assert not [m for m in server.log_messages() if "Context provider with title file not found" in m]


def test_the_search_route_refuses_web_pages(server, workspace):
    async def scenario():
        editor, panel, _ = await start_session(server, workspace)
        await panel.close()
        await editor.close()

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))
    assert search(server, "gears")[0] == 200
    refused = [
        {"Origin": "https://evil.example"},
        {"Host": f"evil.example:{server.port}"},  # DNS rebinding: a foreign name for 127.0.0.1
    ]
    for headers in refused:
        status, body = search(server, "gears", headers)
        assert status == 403, headers
        assert "gears" not in json.dumps(body) and "README" not in json.dumps(body)
    status, body = search(server, " ")
    assert status == 400 and "q" in body["detail"]
