"""Chat and code edits end to end: the real server with the default
configuration template, an IDE extension on a temporary workspace that
answers the server's requests and records what it is sent, the chat panel,
and the OpenAI stand-in as the model."""
import asyncio
import json
import os

import pytest

from session_client import LIMIT, Ide, envelope, open_panel, start_server, state_where, step_names

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "..", "src", "libs", "constants", "default_config.py.txt")


def template_config():
    """The default configuration users get, with usage events off."""
    with open(TEMPLATE) as f:
        text = f.read()
    assert "allow_anonymous_telemetry=True" in text
    return text.replace("allow_anonymous_telemetry=True", "allow_anonymous_telemetry=False")


@pytest.fixture
def workspace(tmp_path):
    folder = tmp_path / "workspace"
    folder.mkdir()
    return folder


@pytest.fixture
def server(server_binary, tmp_path, openai):
    s = start_server(server_binary, tmp_path / "home",
                     {"TAVREL_OPENAI_API_BASE": openai.url + "/v1", "OPENAI_API_KEY": ""},
                     config=template_config())
    yield s
    s.kill()


class Editor:
    """Keeps reading the IDE socket in the background: answers the requests a
    session makes from the workspace on disk, and records every frame."""

    def __init__(self, ide, highlighted=None):
        self.ide = ide
        self.frames = []
        self.arrived = asyncio.Event()
        self.highlighted = highlighted or []
        self.task = asyncio.ensure_future(self.pump())

    async def answer(self, frame):
        kind, data = frame["messageType"], frame["data"]
        replies = {
            "getUserSecret": lambda: {"value": "sk-e2e" if data.get("key") == "OPENAI_API_KEY" else ""},
            "readFile": lambda: {"contents": open(data["filepath"]).read()},
            "highlightedCode": lambda: {"highlightedCode": self.highlighted},
            "openFiles": lambda: {"openFiles": []},
            "visibleFiles": lambda: {"visibleFiles": []},
        }
        if kind in replies:
            await self.ide.ws.send(envelope(kind, replies[kind]()))

    async def pump(self):
        try:
            async for text in self.ide.ws:
                frame = json.loads(text)
                self.frames.append(frame)
                await self.answer(frame)
                self.arrived.set()
        except Exception:  # the connection closed at the end of the test
            pass

    def sent(self, kind):
        return [f["data"] for f in self.frames if f["messageType"] == kind]

    async def wait_for(self, predicate):
        while not predicate():
            self.arrived.clear()
            await asyncio.wait_for(self.arrived.wait(), LIMIT)

    async def close(self):
        self.task.cancel()
        await self.ide.ws.close()


async def start_session(server, workspace, highlighted=None):
    ide = await Ide.open(server.port, workspace=str(workspace), secrets={"OPENAI_API_KEY": "sk-e2e"})
    session_id = await ide.get_session_id()
    editor = Editor(ide, highlighted)
    panel, state = await open_panel(server.port, session_id)
    return editor, panel, state


def node_after_input(state, user_input):
    """The first visible node after the user's input node, or None."""
    timeline = state["history"]["timeline"]
    for i, node in enumerate(timeline):
        if node["step"]["name"] == "User Input" and node["step"].get("user_input") == user_input:
            for later in timeline[i + 1:]:
                if not later["step"]["hide"]:
                    return later
    return None


def chat_requests(openai):
    return [r["body"] for r in openai.requests() if r["path"].endswith("/chat/completions")]


def test_welcome_a_streamed_answer_and_the_template_commands(server, openai, workspace):
    home = server.home

    async def scenario():
        editor, panel, state = await start_session(server, workspace)
        # A new session shows the welcome sequence and gets the example file.
        if "Welcome to Tavrel" not in step_names(state):
            state = await state_where(panel, lambda s: "Welcome to Tavrel" in step_names(s))
        welcome = next(n for n in state["history"]["timeline"] if n["step"]["name"] == "Welcome to Tavrel")
        assert "/help" in welcome["step"]["message"]
        calculator = os.path.join(home, ".tavrel", "calculator.py")
        for _ in range(100):
            if os.path.exists(calculator):
                break
            await asyncio.sleep(0.05)
        assert open(calculator).read().startswith('"""\nWelcome to Tavrel!')

        # A question: the answer grows in the panel, then gets its title.
        pieces = ["The ", "answer ", "is ", "four", "."]
        openai.script([
            {"kind": "chat", "deltas": [{"role": "assistant", "content": ""}] + [{"content": p} for p in pieces],
             "split": True},
            {"kind": "message", "content": "\"Simple arithmetic\""},
        ])
        await panel.send(envelope("main_input", {"input": "what is 2+2?"}))
        seen = []

        def answered(s):
            node = node_after_input(s, "what is 2+2?")
            if node is not None and node["step"]["description"]:
                seen.append(node["step"]["description"])
            return node is not None and node["step"]["name"] == "Simple arithmetic"

        state = await state_where(panel, answered)
        assert node_after_input(state, "what is 2+2?")["step"]["description"] == "The answer is four."
        growing = sorted(set(seen), key=len)
        assert len(growing) >= 3, seen
        assert all(b.startswith(a) for a, b in zip(growing, growing[1:])), growing
        question = chat_requests(openai)[-2]
        assert question["stream"] is True
        assert question["messages"][-1] == {"role": "user", "content": "what is 2+2?"}

        # /test: the custom command's prompt goes to the model in place of what was typed.
        openai.script([
            {"kind": "chat", "deltas": [{"role": "assistant", "content": ""}, {"content": "def test_add(): ..."}]},
            {"kind": "message", "content": "Tests"},
        ])
        await panel.send(envelope("main_input", {"input": "/test for the add function"}))
        state = await state_where(panel, lambda s: any(n["step"]["name"] == "Tests"
                                                        for n in s["history"]["timeline"]))
        assert any(n["step"]["description"] == "def test_add(): ..." for n in state["history"]["timeline"])
        sent = chat_requests(openai)[-2]["messages"][-1]["content"]
        assert sent.startswith("Task: Write a comprehensive set of unit tests for the selected code.")
        assert sent.endswith(". Additional info: for the add function")

        # /config opens the configuration file in the IDE and says so in the panel.
        config_py = os.path.join(home, ".tavrel", "config.py")
        await panel.send(envelope("main_input", {"input": "/config"}))
        await editor.wait_for(lambda: any(d["filepath"] == config_py for d in editor.sent("setFileOpen")))
        state = await state_where(panel, lambda s: any(config_py in (n["step"]["description"] or "")
                                                        for n in s["history"]["timeline"]))
        await panel.close()
        await editor.close()

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))


def test_edit_streams_a_live_diff_of_the_highlighted_range(server, openai, workspace):
    source = workspace / "calc.py"
    source.write_text("import math\n\ndef area(r):\n    return 3.14 * r * r\n\nprint(area(2))\n")
    expected = "import math\n\ndef area(r):\n    return math.pi * r ** 2\n\nprint(area(2))\n"

    async def scenario():
        editor, panel, _ = await start_session(server, workspace)
        # The user highlights the function's two lines.
        highlighted = {"filepath": str(source),
                       "range": {"start": {"line": 2, "character": 0}, "end": {"line": 3, "character": 27}},
                       "contents": "def area(r):\n    return 3.14 * r * r"}
        await editor.ide.ws.send(envelope("highlightedCodePush", {"highlightedCode": [highlighted]}))
        openai.script([
            {"kind": "chat", "split": True, "deltas": [{"role": "assistant", "content": ""}] + [
                {"content": p} for p in ["def area(r):\n", "    return math", ".pi * r ** 2\n",
                                         "</modified_code_to_edit>"]]},
            {"kind": "message", "content": "- Uses math.pi"},
            {"kind": "message", "content": "Use math.pi"},
        ])
        await panel.send(envelope("main_input", {"input": "/edit use math.pi"}))
        await editor.wait_for(lambda: [d["locked"] for d in editor.sent("setSuggestionsLocked")] == [True, False])
        diffs = editor.sent("showDiff")
        assert len(diffs) >= 3
        assert all(d["filepath"] == str(source) for d in diffs)
        assert diffs[-1]["replacement"] == expected
        # While streaming, the old lines not yet rewritten show below the new ones.
        assert any("def area(r):\n" in d["replacement"] and "    return 3.14 * r * r" in d["replacement"]
                   for d in diffs[1:-1])
        prompt = chat_requests(openai)[0]["messages"][-1]["content"]
        assert "<code_to_edit>\ndef area(r):\n    return 3.14 * r * r\n</code_to_edit>" in prompt
        assert "<user_request>\n use math.pi\n</user_request>" in prompt

        # The user accepts the diff in the IDE, which writes the file.
        source.write_text(diffs[-1]["replacement"])
        await editor.ide.ws.send(envelope("acceptRejectDiff", {"accepted": True}))
        state = await state_where(panel, lambda s: "Use math.pi" in step_names(s))
        assert source.read_text() == expected
        await panel.close()
        await editor.close()

    asyncio.run(asyncio.wait_for(scenario(), 3 * LIMIT))
