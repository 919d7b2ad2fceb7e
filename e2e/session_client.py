"""What end-to-end tests need to hold a session with the real server: the
server started with HOME in a test folder and a config.py, an IDE extension
that answers the handshake (and the requests a session start makes), and a
panel that reads state updates.

    server = start_server(server_binary, tmp_path)
    ide = await Ide.open(server.port, workspace=str(tmp_path / "ws"))
    session_id = await ide.get_session_id()
    panel, state = await open_panel(server.port, session_id)
    await panel.send(envelope("main_input", {"input": "hi"}))
    state = await state_where(panel, lambda s: "User Input" in step_names(s))
"""
import asyncio
import json
import os

import websockets

from conftest import free_port
from test_server_process import Server

LIMIT = 20

CONFIG = """from tavreldev import TavrelConfig
config = TavrelConfig(allow_anonymous_telemetry=False)
"""


def envelope(message_type, data):
    return json.dumps({"messageType": message_type, "data": data})


def start_server(binary, home, env=None, config=CONFIG):
    """The server on a free port with `config` as ~/.tavrel/config.py and
    `env` added to its environment."""
    folder = os.path.join(home, ".tavrel")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.py"), "w") as f:
        f.write(config)
    saved = {key: os.environ.get(key) for key in env or {}}
    os.environ.update(env or {})
    try:
        return Server(binary, home, free_port()).wait_ready()
    finally:
        for key, value in saved.items():
            if value is None:
                del os.environ[key]
            else:
                os.environ[key] = value


async def recv_json(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), LIMIT))


async def recv_type(ws, message_type, seen=None):
    """The next frame of `message_type`; the frames before it go to `seen`."""
    while True:
        frame = await recv_json(ws)
        if frame["messageType"] == message_type:
            return frame
        if seen is not None:
            seen.append(frame)


class Ide:
    """An IDE extension: answers the handshake and asks for its session.
    `secrets` answer getUserSecret requests met while waiting for a frame."""

    def __init__(self, ws, secrets=None):
        self.ws = ws
        self.session_id = None
        self.secrets = secrets or {}

    @classmethod
    async def open(cls, port, session_id=None, workspace="/tmp", secrets=None):
        query = f"?session_id={session_id}" if session_id else ""
        ide = cls(await websockets.connect(f"ws://127.0.0.1:{port}/ide/ws{query}", max_size=None), secrets)
        assert await recv_json(ide.ws) == {"messageType": "connected", "data": {}}
        assert await recv_json(ide.ws) == {"messageType": "workspaceDirectory", "data": {}}
        assert await recv_json(ide.ws) == {"messageType": "uniqueId", "data": {}}
        await ide.ws.send(envelope("workspaceDirectory", {"workspaceDirectory": workspace}))
        await ide.ws.send(envelope("uniqueId", {"uniqueId": "e2e-unique-id"}))
        return ide

    async def recv_type(self, message_type, seen=None):
        while True:
            frame = await recv_json(self.ws)
            if frame["messageType"] == message_type:
                return frame
            if frame["messageType"] == "getUserSecret":
                value = self.secrets.get(frame["data"]["key"], "")
                await self.ws.send(envelope("getUserSecret", {"value": value}))
            if seen is not None:
                seen.append(frame)

    async def get_session_id(self):
        await self.ws.send(envelope("getSessionId", {}))
        self.session_id = (await self.recv_type("getSessionId"))["data"]["sessionId"]
        return self.session_id

    async def wait_closed(self):
        """Reads (and answers) until the server closes the connection."""
        try:
            while True:
                await self.recv_type("")
        except websockets.ConnectionClosed:
            return


async def open_panel(port, session_id):
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/gui/ws?session_id={session_id}", max_size=None)
    first = await recv_json(ws)
    assert first["messageType"] == "state_update"
    return ws, first["data"]["state"]


async def state_where(ws, predicate):
    while True:
        frame = await recv_type(ws, "state_update")
        if predicate(frame["data"]["state"]):
            return frame["data"]["state"]


def step_names(state):
    return [node["step"]["name"] for node in state["history"]["timeline"]]
