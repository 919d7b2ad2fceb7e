"""A step written in config.py, end to end: "/commit" runs it; it reads the
output of a command the IDE runs, streams the model stand-in's answer into
the panel and ends."""
import asyncio


from session_client import LIMIT, Ide, envelope, open_panel, recv_type, start_server, step_names


CONFIG = '''
from tavreldev import ChatMessage, SlashCommand, Step, TavrelConfig

class CommitMessageStep(Step):
    name = "Commit message"
    prompt: str = "Write a commit message for this diff:"

    async def run(self, sdk):
        diff = await sdk.ide.runCommand("git diff --staged")
        question = ChatMessage(role="user", content=self.prompt + " " + diff, summary=self.prompt)
        self.description = ""
        async for piece in sdk.models.default.stream_chat([question]):
            self.description += piece.get("content") or ""
            await sdk.update_ui()

config = TavrelConfig(allow_anonymous_telemetry=False, slash_commands=[
    SlashCommand(name="commit", description="Write a commit message", step=CommitMessageStep),
])
'''


def test_a_commit_step_of_config_py_streams_its_answer_into_the_panel(server_binary, tmp_path, openai):
    server = start_server(server_binary, tmp_path, {"TAVREL_OPENAI_API_BASE": openai.url + "/v1"}, config=CONFIG)
    try:
        asyncio.run(asyncio.wait_for(commit(server, openai), 3 * LIMIT))
    finally:
        server.kill()


async def commit(server, openai):
    ide = await Ide.open(server.port, secrets={"OPENAI_API_KEY": "sk-e2e"})
    session_id = await ide.get_session_id()
    panel, state = await open_panel(server.port, session_id)
    assert "commit" in [c["name"] for c in state["slash_commands"]]

    await panel.send(envelope("main_input", {"input": "/commit"}))
    request = await ide.recv_type("runCommand")
    assert request["data"]["command"] == "git diff --staged"
    # Slower than the panel reads, so that it sees every piece.
    openai.script([{"kind": "chat", "pause": 0.05, "deltas": [{"role": "assistant", "content": ""}] + [
        {"content": p} for p in ("Echo: Write a commit ", "message for this diff: ", "+print('hi')")]}])
    await ide.ws.send(envelope("runCommand", {"output": "+print('hi')"}))

    descriptions = []
    while True:
        state = (await recv_type(panel, "state_update"))["data"]["state"]
        names = step_names(state)
        if "Commit message" not in names:
            continue
        node = state["history"]["timeline"][names.index("Commit message")]
        description = node["step"]["description"]
        if description and (not descriptions or descriptions[-1] != description):
            descriptions.append(description)
        if not state["active"] and not node["active"]:
            break
    # Piece by piece, then the whole answer; the step ended without an error.
    assert len(descriptions) >= 2 and descriptions[-1].startswith(descriptions[0]), descriptions
    assert descriptions[-1].strip() == "Echo: Write a commit message for this diff: +print('hi')"
    assert node["observation"] is None
    await panel.close()
