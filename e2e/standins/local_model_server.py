"""A stand-in of a local OpenAI-compatible completion server (the kind a GGML
model is served by): POST /v1/chat/completions streams server-sent events,
one HTTP chunk per event, with ": ping - <time>" keep-alives and
"data: [DONE]" at the end; POST /v1/completions answers its body as it is.

Replies (see common.py for the script):
  {"kind": "chat", "deltas": [delta, ...], "pings": true}
  {"kind": "count", "count": N}
  {"kind": "text", "pieces": [text, ...]}     /v1/completions
  {"kind": "error", "status": 500, "body": "..."}
By default chat answers "Echo: <last user message>".
"""
import json
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def event(delta, finish=None):
    return "data: " + json.dumps({"id": "chatcmpl-local", "object": "chat.completion.chunk", "model": "ggml",
                                  "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\r\n\r\n"


PING = ": ping - 2023-08-01 10:00:00.000000\r\n\r\n"


def make_app():
    script = common.Script()
    app = web.Application()
    common.add_control_routes(app, script)

    async def handle(request):
        body = await script.record(request) or {}
        reply = script.next_reply()
        chat = request.path == "/v1/chat/completions"
        if reply is None:
            text = "Echo: " + common.last_user_text(body)
            reply = {"kind": "chat", "deltas": [{"role": "assistant"}] + [{"content": w + " "} for w in text.split(" ")],
                     "pings": True} if chat else {"kind": "text", "pieces": [text]}
        kind = reply["kind"]
        if kind == "error":
            return web.Response(status=reply.get("status", 500), text=reply.get("body", ""))
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream" if chat else "text/plain"})
        response.enable_chunked_encoding()
        await response.prepare(request)
        if kind == "count":
            piece = event({"content": "tok "}).encode()
            for _ in range(reply["count"]):
                await response.write(piece)
            await response.write(b"data: [DONE]\r\n\r\n")
        elif kind == "text":
            await common.write_pieces(response, reply["pieces"])
        else:
            pieces = [PING] if reply.get("pings") else []
            for d in reply["deltas"]:
                pieces.append(event(d))
                if reply.get("pings"):
                    pieces.append(PING)
            pieces += [event({}, "stop"), "data: [DONE]\r\n\r\n"]
            await common.write_pieces(response, pieces, pause=0.001)
        await response.write_eof()
        return response

    app.router.add_post("/v1/chat/completions", handle)
    app.router.add_post("/v1/completions", handle)
    return app


if __name__ == "__main__":
    common.main(make_app)
