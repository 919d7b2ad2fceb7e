"""`make install` as CMake's install rules lay it out: the installed server,
started from an unrelated folder, finds its data files (the configuration
template, the token tables) under PREFIX/share/tavrel."""
import asyncio
import os
import re
import subprocess

import pytest

from conftest import free_port
from session_client import LIMIT, Ide, envelope, open_panel, recv_type
from test_server_process import Server
from test_sessions import answer_of



@pytest.fixture
def prefix(build_dir, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build_dir, "--prefix", str(prefix)], check=True, capture_output=True,
                   timeout=120)
    return prefix


def test_both_executables_print_their_version_and_commit(prefix):
    for name in ("tavrel-server", "tavrel"):
        out = subprocess.run([str(prefix / "bin" / name), "--version"], capture_output=True, text=True,
                             check=True, timeout=LIMIT).stdout
        assert re.fullmatch(name + r" \d+\.\d+\.\d+ \(commit ([0-9a-f]{7,}|unknown)\)\n", out), out


def test_the_installed_server_finds_its_data_and_answers_from_another_folder(prefix, tmp_path, openai):
    assert sorted(os.listdir(prefix / "bin")) == ["tavrel", "tavrel-server"]
    assert (prefix / "share" / "tavrel" / "tiktoken" / "cl100k_base.json").is_file()
    home, elsewhere = tmp_path / "home", tmp_path / "elsewhere"
    home.mkdir()
    elsewhere.mkdir()
    server = Server(str(prefix / "bin" / "tavrel-server"), home, free_port(), cwd=str(elsewhere),
                    env={"TAVREL_OPENAI_API_BASE": openai.url + "/v1",
                         "POSTHOG_HOST": f"http://127.0.0.1:{free_port()}"}).wait_ready()
    try:
        asyncio.run(asyncio.wait_for(ask(server), 3 * LIMIT))
        # The user's config.py came from the installed template.
        assert "TavrelConfig" in (home / ".tavrel" / "config.py").read_text()
    finally:
        server.kill()


async def ask(server):
    ide = await Ide.open(server.port, secrets={"OPENAI_API_KEY": "sk-e2e"})
    session_id = await ide.get_session_id()
    panel, _ = await open_panel(server.port, session_id)
    # Compiling the chat counts tokens: the answer shows the token tables were found.
    await panel.send(envelope("main_input", {"input": "hello"}))
    while True:
        state = (await recv_type(panel, "state_update"))["data"]["state"]
        answer = answer_of(state)
        if not state["active"] and answer and "hello" in answer:
            break
    assert answer.strip() == "Echo: hello"
    await panel.close()
