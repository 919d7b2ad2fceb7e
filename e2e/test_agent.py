"""The agent end to end: the real server with the default configuration
template (its "/agent" slash command given a test command), an IDE that
writes the edits it is sent and runs the commands it is asked to (or refuses
them, or keeps one running), the chat panel, and the OpenAI stand-in
scripted to call tools."""
import asyncio
import json
import os
import subprocess

from session_client import LIMIT, envelope, recv_type
from test_chat_and_edit import Editor, start_session, template_config, workspace  # noqa: F401
from session_client import start_server

import pytest

TEST_COMMAND = "/usr/bin/python3 -m pytest -q -p no:cacheprovider"


@pytest.fixture
def server(server_binary, tmp_path, openai):
    config = template_config().replace(
        "step=AgentStep)", "step=AgentStep, params=dict(test_command=%r))" % TEST_COMMAND)
    assert TEST_COMMAND in config
    s = start_server(server_binary, tmp_path / "home",
                     {"TAVREL_OPENAI_API_BASE": openai.url + "/v1", "OPENAI_API_KEY": ""}, config=config)
    yield s
    s.kill()


async def state_where(ws, predicate):
    """The first state pushed that `predicate` holds for; on a time-out the
    last one's entries are in the failure."""
    last = None
    try:
        while True:
            last = (await recv_type(ws, "state_update"))["data"]["state"]
            if predicate(last):
                return last
    except asyncio.TimeoutError:
        entries = [(n["step"]["name"], n["active"], (n["step"]["description"] or "")[:300])
                   for n in (last or {"history": {"timeline": []}})["history"]["timeline"]]
        raise AssertionError("no such state; the last one: %s" % json.dumps(entries, indent=1))


def offset(text, position):
    lines = text.split("\n")
    return sum(len(line) + 1 for line in lines[:position["line"]]) + position["character"]


class AgentEditor(Editor):
    """Writes every edit it is sent, runs commands in the workspace unless
    `refuse` says no, and leaves a command of `hold` unanswered."""

    def __init__(self, ide, workspace, refuse=(), hold=()):
        self.workspace, self.refuse, self.hold = str(workspace), refuse, hold
        super().__init__(ide)

    async def answer(self, frame):
        kind, data = frame["messageType"], frame["data"]
        if kind == "editFile":
            edit = data["edit"]
            with open(edit["filepath"]) as f:
                before = f.read()
            start, end = offset(before, edit["range"]["start"]), offset(before, edit["range"]["end"])
            with open(edit["filepath"], "w") as f:
                f.write(before[:start] + edit["replacement"] + before[end:])
            await self.ide.ws.send(envelope(kind, {"fileEdit": {"fileEdit": edit, "fileContents": before}}))
        elif kind == "runCommand":
            command = data["command"]
            if any(word in command for word in self.hold):
                return
            if any(word in command for word in self.refuse):
                reply = {"output": "The user did not allow this command to run."}
            else:
                ran = subprocess.run(command, shell=True, cwd=self.workspace, capture_output=True, text=True,
                                     timeout=LIMIT)
                reply = {"output": ran.stdout + ran.stderr, "exitStatus": ran.returncode}
            await self.ide.ws.send(envelope(kind, reply))
        else:
            await super().answer(frame)


async def agent_session(server, workspace, **kw):
    editor, panel, state = await start_session(server, workspace)
    editor.task.cancel()
    return AgentEditor(editor.ide, workspace, **kw), panel


def nodes(state):
    return state["history"]["timeline"]


def tool_nodes(state):
    return [n for n in nodes(state) if n["step"]["name"] in
            ("read_file", "list_files", "search", "edit_file", "write_file", "run_command")]


def agent_done(state):
    return any(n["step"]["name"] == "Agent" and not n["active"] for n in nodes(state)) and \
        not any(n["active"] for n in nodes(state))


def chat_requests(openai):
    return [r["body"] for r in openai.requests() if r["path"].endswith("/chat/completions")]


def test_a_run_reads_searches_edits_two_files_tests_until_green_and_is_undone(server, openai, workspace):
    calc = workspace / "calc.py"
    calc.write_text("def add(a, b):\n    return a - b\n\n\ndef mul(a, b):\n    return a + b\n")
    changes = workspace / "CHANGES.md"
    changes.write_text("# Changes\n")
    (workspace / "test_calc.py").write_text(
        "from calc import add, mul\n\n\ndef test_add():\n    assert add(2, 3) == 5\n\n\n"
        "def test_mul():\n    assert mul(2, 3) == 6\n")
    openai.script([
        {"kind": "tool_calls", "calls": [["read_file", {"path": "calc.py"}], ["search", {"query": "def "}]]},
        {"kind": "tool_calls", "calls": [
            ["edit_file", {"path": "calc.py", "old_text": "return a - b", "new_text": "return a + b"}],
            ["edit_file", {"path": "CHANGES.md", "old_text": "# Changes\n", "new_text": "# Changes\n\n- add adds\n"}]]},
        {"kind": "chat", "deltas": [{"content": "Fixed add."}]},
        # The tests fail on mul; its failure comes back and the model fixes it,
        # its old_text indented by two spaces where the file has four: the
        # matcher finds the lines and the new text takes the file's indentation.
        {"kind": "tool_calls", "calls": [
            ["edit_file", {"path": "calc.py", "old_text": "def mul(a, b):\n  return a + b",
                           "new_text": "def mul(a, b):\n  return a * b"}]]},
        {"kind": "chat", "deltas": [{"content": "Fixed "}, {"content": "add and mul."}]},
    ])

    async def scenario():
        editor, panel = await agent_session(server, workspace)
        await panel.send(envelope("main_input", {"input": "/agent fix the calculator"}))
        state = await state_where(panel, lambda s: agent_done(s) and any(
            n["step"]["description"] == "Fixed add and mul." for n in nodes(s)))
        assert calc.read_text() == "def add(a, b):\n    return a + b\n\n\ndef mul(a, b):\n    return a * b\n"
        assert changes.read_text() == "# Changes\n\n- add adds\n"
        assert [n["step"]["name"] for n in tool_nodes(state)] == [
            "read_file", "search", "edit_file", "edit_file", "run_command", "edit_file", "run_command"]
        assert "indentation ignored" in tool_nodes(state)[5]["step"]["description"]
        runs = [n for n in tool_nodes(state) if n["step"]["name"] == "run_command"]
        assert "Exit status: 1" in runs[0]["step"]["description"]
        assert "Exit status: 0" in runs[1]["step"]["description"]
        requests = chat_requests(openai)
        assert [t["function"]["name"] for t in requests[0]["tools"]] == [
            "read_file", "list_files", "search", "edit_file", "write_file", "run_command"]
        # The second request carries the calls and their results in OpenAI's shapes.
        call_turn = requests[1]["messages"][-3]
        assert [c["id"] for c in call_turn["tool_calls"]] == ["call_0_read_file", "call_1_search"]
        results = requests[1]["messages"][-2:]
        assert results[0]["role"] == "tool" and results[0]["tool_call_id"] == "call_0_read_file"
        assert "2\t    return a - b" in results[0]["content"]
        assert "calc.py:5: def mul(a, b):" in results[1]["content"]
        # The session's index answers too, by the items' names and contents.
        assert results[1]["content"].startswith('Context items matching "def ":\ncalc.py (')
        fed_back = requests[3]["messages"][-1]
        assert fed_back["role"] == "user" and "test_mul" in fed_back["content"]

        # Undo the run: its checkpoints put the files back as they were.
        agent_index = next(i for i, n in enumerate(nodes(state)) if n["step"]["name"] == "Agent")
        await panel.send(envelope("reverse_to_index", {"index": agent_index}))
        state = await state_where(panel, lambda s: "Undone from its checkpoint" in
                                  (tool_nodes(s)[2]["step"]["description"] or ""))
        for _ in range(100):
            if calc.read_text().endswith("return a + b\n"):
                break
            await asyncio.sleep(0.05)
        assert calc.read_text() == "def add(a, b):\n    return a - b\n\n\ndef mul(a, b):\n    return a + b\n"
        assert changes.read_text() == "# Changes\n"
        assert "calc.py" in tool_nodes(state)[2]["step"]["description"]
        assert not (workspace / ".git").exists()
        await panel.close()
        await editor.close()

    asyncio.run(asyncio.wait_for(scenario(), 4 * LIMIT))


def test_a_refused_command_an_ambiguous_edit_and_a_stop_in_the_middle_of_a_command(server, openai, workspace):
    source = workspace / "a.py"
    source.write_text("stop()\nstop()\n")
    openai.script([
        {"kind": "tool_calls", "calls": [
            ["run_command", {"command": "rm -rf build"}],
            ["edit_file", {"path": "a.py", "old_text": "stop()", "new_text": "halt()"}]]},
        {"kind": "tool_calls", "calls": [["run_command", {"command": "sleep 600"}]]},
        {"kind": "chat", "deltas": [{"content": "never asked"}]},
    ])

    async def scenario():
        editor, panel = await agent_session(server, workspace, refuse=("rm -rf",), hold=("sleep",))
        await panel.send(envelope("main_input", {"input": "/agent tidy up"}))
        state = await state_where(panel, lambda s: len(tool_nodes(s)) == 3)
        refused, ambiguous = tool_nodes(state)[0], tool_nodes(state)[1]
        assert "The user refused to run this command" in refused["step"]["description"]
        assert "Error: the edit was not made." in ambiguous["step"]["description"]
        results = chat_requests(openai)[1]["messages"][-2:]
        assert results[0]["content"] == "The user refused to run this command; it did not run."
        assert "1" in results[1]["content"] and "2" in results[1]["content"]
        assert source.read_text() == "stop()\nstop()\n"

        # The third call waits on a command; the user stops it by deleting its entry.
        await editor.wait_for(lambda: any("sleep" in d["command"] for d in editor.sent("runCommand")))
        index = [i for i, n in enumerate(nodes(state)) if n in tool_nodes(state)][2]
        await panel.send(envelope("delete_at_index", {"index": index}))
        state = await state_where(panel, agent_done)
        await asyncio.sleep(0.3)
        assert len(chat_requests(openai)) == 2  # the model was not asked again
        await panel.close()
        await editor.close()

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))


def test_a_server_refusing_tools_gets_the_text_protocol(server, openai, workspace):
    (workspace / "a.txt").write_text("hello\n")
    openai.script([
        {"kind": "error", "status": 400, "message": "Unrecognized request argument supplied: tools",
         "type": "invalid_request_error"},
        {"kind": "chat", "deltas": [{"content": "Looking.\n<tool_call>\n{\"name\": \"read_file\", "},
                                    {"content": "\"arguments\": {\"path\": \"a.txt\"}}\n</tool_call>"}]},
        {"kind": "chat", "deltas": [{"content": "It says hello."}]},
    ])

    async def scenario():
        editor, panel = await agent_session(server, workspace)
        await panel.send(envelope("main_input", {"input": "/agent what does a.txt say"}))
        state = await state_where(panel, lambda s: agent_done(s) and any(
            n["step"]["description"] == "It says hello." for n in nodes(s)))
        assert [n["step"]["name"] for n in tool_nodes(state)] == ["read_file"]
        requests = chat_requests(openai)
        assert "tools" in requests[0] and "tools" not in requests[1] and "tools" not in requests[2]
        assert "<tool_call>" in requests[1]["messages"][0]["content"]  # the format, in the system message
        assert '<tool_result name="read_file">\n1\thello' in requests[2]["messages"][-1]["content"]
        await panel.close()
        await editor.close()

    asyncio.run(asyncio.wait_for(scenario(), 2 * LIMIT))
