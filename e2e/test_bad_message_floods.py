"""Bursts of failing messages from the IDE and from the panel, and a flood of
inputs: the real server binary, HOME in a temporary folder."""
import asyncio
import json
import os
import time

import pytest
import websockets

from session_client import LIMIT, Ide, envelope, open_panel, recv_type, start_server, state_where
from standins import common

OPENAI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standins", "openai_server.py")
ERROR_TITLE = "Error in the Tavrel server"


def error_titles(state):
    """The titles of the visible error nodes of the server's own errors."""
    titles = []
    for node in state["history"]["timeline"]:
        observation = node.get("observation") or {}
        if not node["step"]["hide"] and str(observation.get("title", "")).startswith(ERROR_TITLE):
            titles.append(observation["title"])
    return titles


async def closed_with(ws):
    """Reads until the server closes the connection; its close code."""
    with pytest.raises(websockets.ConnectionClosed) as closed:
        while True:
            await asyncio.wait_for(ws.recv(), LIMIT)
    return closed.value.rcvd.code if closed.value.rcvd else None


def closing_logged(server, start):
    return any(m.startswith("[WARNING] " + start) for m in server.log_messages())


@pytest.fixture
def server(server_binary, tmp_path):
    s = start_server(server_binary, tmp_path, {"TAVREL_BAD_MESSAGE_LIMIT": "300"})
    yield s
    s.kill()


def test_failing_ide_messages_are_one_counted_node_and_a_flood_closes_the_connection(server):
    async def scenario():
        ide = await Ide.open(server.port)
        session_id = await ide.get_session_id()
        panel, _ = await open_panel(server.port, session_id)
        for _ in range(200):
            await ide.ws.send(envelope("noSuchType", {}))
        await state_where(panel, lambda s: error_titles(s) == [ERROR_TITLE + " (\u00d7200)"])
        await ide.ws.send(envelope("setFileOpen", {"filepath": "/b.py", "open": True}))
        assert (await ide.recv_type("setFileOpen"))["data"] == {"filepath": "/b.py", "open": True}

        for _ in range(101):
            await ide.ws.send(envelope("deleteAtIndex", {"index": "x"}))
        assert await closed_with(ide.ws) == 1008
        # The session and its panel stay.
        await panel.send(envelope("delete_at_index", {"index": 0}))
        await recv_type(panel, "state_update")
        await panel.close()

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))
    assert closing_logged(server, "Closing the IDE connection of session")


def test_failing_panel_messages_are_one_counted_node_and_a_flood_closes_the_panel(server):
    async def scenario():
        ide = await Ide.open(server.port)
        session_id = await ide.get_session_id()
        panel, _ = await open_panel(server.port, session_id)
        for _ in range(250):
            await panel.send(envelope("delete_at_index", {"index": 9999}))
        await state_where(panel, lambda s: error_titles(s) == [ERROR_TITLE + " (\u00d7250)"])
        for _ in range(51):
            await panel.send(envelope("delete_at_index", {"index": 9999}))
        assert await closed_with(panel) == 1008
        return session_id

    session_id = asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))
    # Closing the panel saves and ends its session.
    saved = os.path.join(server.home, ".tavrel", "sessions", session_id + ".json")
    deadline = time.monotonic() + LIMIT
    while not os.path.exists(saved) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(saved) as f:
        titles = error_titles(json.load(f))
    assert len(titles) == 1 and titles[0].startswith(ERROR_TITLE + " (\u00d7"), titles
    assert closing_logged(server, "Closing the panel of session " + session_id)


def test_an_input_flood_keeps_the_queue_bounded_and_a_later_question_is_answered(server_binary, tmp_path):
    with common.Running(OPENAI) as openai:
        # The first answer takes a while, so the flood meets a full queue however
        # fast this build of the server answers.
        openai.script([{"kind": "chat", "pause": 2, "deltas": [{"role": "assistant", "content": ""},
                                                               {"content": "Echo: "}, {"content": "flood 0"}]}])
        server = start_server(server_binary, tmp_path, {"TAVREL_OPENAI_API_BASE": openai.url + "/v1",
                                                       "TAVREL_MAX_QUEUED_INPUTS": "5",
                                                       "TAVREL_BAD_MESSAGE_LIMIT": "100000"})
        try:
            asyncio.run(asyncio.wait_for(input_flood(server), 6 * LIMIT))
        finally:
            server.kill()


async def input_flood(server):
    ide = await Ide.open(server.port, secrets={"OPENAI_API_KEY": "sk-e2e"})
    session_id = await ide.get_session_id()
    panel, _ = await open_panel(server.port, session_id)
    longest_queue = 0
    refusals = []

    async def watch():
        nonlocal longest_queue
        while True:
            state = (await recv_type(panel, "state_update"))["data"]["state"]
            longest_queue = max(longest_queue, len(state["user_input_queue"]))
            refusals[:] = [n["observation"]["error"] for n in state["history"]["timeline"]
                           if (n.get("observation") or {}).get("title", "").startswith(ERROR_TITLE)]
            if state["user_input_queue"] == [] and not state["active"] and refusals:
                return state

    watcher = asyncio.ensure_future(watch())
    for i in range(2000):
        await panel.send(envelope("main_input", {"input": f"flood {i}"}))
    await asyncio.wait_for(watcher, 4 * LIMIT)
    assert longest_queue <= 5
    assert refusals and refusals[0].startswith("This input was not taken: 5 inputs are already waiting to run.")

    await panel.send(envelope("main_input", {"input": "final question"}))
    await asyncio.wait_for(state_where(panel, lambda s: any(
        "Echo: final question" in (n["step"]["description"] or "") for n in s["history"]["timeline"])), LIMIT)
    await panel.close()
