"""Context items end to end: the real server with a stand-in search engine,
an IDE on a workspace of files, and the panel's context picker."""
import asyncio
import json
import os
import time
import urllib.request

import pytest

from session_client import LIMIT, Ide, envelope, open_panel, start_server, state_where
from standins import common

MEILISEARCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standins", "meilisearch_server.py")
INDEX = "tavrel_context_items"


@pytest.fixture
def engine():
    with common.Running(MEILISEARCH) as s:
        yield s


@pytest.fixture
def workspace(tmp_path):
    folder = tmp_path / "workspace"
    (folder / "src").mkdir(parents=True)
    (folder / "src" / "app.py").write_text("def main():\n    return 'the app'\n")
    (folder / "notes.txt").write_text("caf\u00e9 notes\n")
    (folder / "node_modules" / "lib").mkdir(parents=True)
    (folder / "node_modules" / "lib" / "index.js").write_text("ignored")
    return folder


@pytest.fixture
def server(server_binary, tmp_path, engine):
    s = start_server(server_binary, tmp_path / "home", {"TAVREL_MEILISEARCH_HOST": engine.url})
    yield s
    s.kill()


def documents(engine):
    return json.loads(urllib.request.urlopen(engine.url + "/_documents").read()).get(INDEX, {})


def selected(state, provider):
    return [item for item in state["selected_context_items"]
            if item["description"]["id"]["provider_title"] == provider]


def test_the_panel_picks_a_file_and_highlighted_code_shows_as_an_item(server, engine, workspace):
    app_py = str(workspace / "src" / "app.py")

    async def scenario():
        ide = await Ide.open(server.port, workspace=str(workspace))
        session_id = await ide.get_session_id()

        # The session's start filled the index with the workspace's files.
        deadline = time.monotonic() + LIMIT
        while not documents(engine) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        docs = documents(engine)
        assert sorted(d["description"] for d in docs.values()) == [str(workspace / "notes.txt"), app_py]
        doc_id, doc = next((k, d) for k, d in docs.items() if d["description"] == app_py)
        assert doc["name"] == "app.py" and doc["content"].startswith("def main():")
        assert doc_id.startswith("file-")

        panel, state = await open_panel(server.port, session_id)
        assert state["selected_context_items"] == []
        await panel.send(envelope("select_context_item", {"id": doc_id, "query": "app"}))
        state = await state_where(panel, lambda s: selected(s, "file"))
        [item] = selected(state, "file")
        assert item["description"]["name"] == "app.py"
        assert item["content"] == "def main():\n    return 'the app'\n"

        # Code the user highlights in the editor becomes an item of its own.
        await ide.ws.send(envelope("highlightedCodePush", {"highlightedCode": [{
            "filepath": app_py,
            "range": {"start": {"line": 1, "character": 0}, "end": {"line": 1, "character": 20}},
            "contents": "    return 'the app'",
        }]}))
        state = await state_where(panel, lambda s: selected(s, "code"))
        [code] = selected(state, "code")
        assert code["content"] == "    return 'the app'"
        assert code["description"]["name"] == "app.py (2-2)"
        assert selected(state, "file") == [item]

        await panel.close()
        await ide.wait_closed()

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))
