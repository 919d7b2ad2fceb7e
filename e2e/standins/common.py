"""What the model stand-ins share: a reply script, the record of requests, and
running a stand-in on a free port of 127.0.0.1 (in a child process or inside
the caller's event loop).

Every stand-in has two control routes besides the service's own:
  POST /_script    a JSON list of replies, used one per request in order
                   (when the list is empty, a stand-in gives its default reply)
  GET  /_requests  every request so far: {"path", "headers", "body"}
"""
import asyncio
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

from aiohttp import web


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Script:
    def __init__(self):
        self.replies = []
        self.requests = []

    async def record(self, request):
        raw = await request.read()
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        self.requests.append({"path": request.path_qs, "headers": dict(request.headers), "body": body})
        return body

    def next_reply(self):
        return self.replies.pop(0) if self.replies else None


def add_control_routes(app, script):
    async def set_script(request):
        script.replies.extend(await request.json())
        return web.json_response({"queued": len(script.replies)})

    async def get_requests(request):
        return web.json_response(script.requests)

    app.router.add_post("/_script", set_script)
    app.router.add_get("/_requests", get_requests)


async def write_pieces(response, pieces, pause=0.0):
    """Each piece goes out as one HTTP chunk (aiohttp sends every write as one)."""
    for piece in pieces:
        await response.write(piece if isinstance(piece, bytes) else piece.encode("utf-8"))
        if pause:
            await asyncio.sleep(pause)


async def break_off(request, response):
    """Ends the connection in the middle of the body."""
    await response.write(b'data: {"choices": [{"delta": {"content": "cut')
    request.transport.close()


def last_user_text(body):
    for message in reversed((body or {}).get("messages") or []):
        if message.get("role") == "user":
            return message.get("content") or ""
    return ""


def main(make_app):
    """Command line: --port N (default a free one); prints the URL once listening."""
    port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else free_port()
    app = make_app()

    async def ready(_app):
        print(f"http://127.0.0.1:{port}", flush=True)

    app.on_startup.append(ready)
    web.run_app(app, host="127.0.0.1", port=port, print=None, access_log=None)


class Running:
    """A stand-in in a child process, stopped on leaving the `with` block."""

    def __init__(self, module_file, port=None, env=None):
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(
            [sys.executable, module_file, "--port", str(self.port)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **(env or {})})
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen(self.url + "/_requests", timeout=1).read()
                return
            except OSError:
                if self.process.poll() is not None:
                    raise RuntimeError("stand-in exited: " + self.process.stderr.read().decode())
                time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"stand-in {module_file} did not start")

    def script(self, replies):
        data = json.dumps(replies).encode()
        urllib.request.urlopen(urllib.request.Request(self.url + "/_script", data=data, method="POST")).read()

    def requests(self):
        return json.loads(urllib.request.urlopen(self.url + "/_requests").read())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(5)
        self.process.stdout.close()
        self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
