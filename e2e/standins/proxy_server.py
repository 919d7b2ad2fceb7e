"""A stand-in of the hosted proxy: POST /complete, /stream_chat and
/stream_complete; requests carry the header `unique_id`.

Replies (see common.py for the script):
  {"kind": "chunks", "chunks": [text, ...]}   /stream_chat or /stream_complete:
      each text goes out as one HTTP chunk (lines of JSON deltas for chat)
  {"kind": "big", "size": N}                  one chunk with a delta of N characters
  {"kind": "count", "count": N}               N deltas, many lines per chunk
  {"kind": "text", "text": "..."}             /complete
  {"kind": "error", "status": 429, "body": "..."}
  {"kind": "break"}
By default chat and completions answer "Echo: <last user message>".
"""
import json
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def make_app():
    script = common.Script()
    app = web.Application()
    common.add_control_routes(app, script)

    async def handle(request):
        body = await script.record(request) or {}
        reply = script.next_reply()
        text = "Echo: " + common.last_user_text(body)
        if reply is None:
            if request.path == "/complete":
                reply = {"kind": "text", "text": text}
            elif request.path == "/stream_chat":
                reply = {"kind": "chunks", "chunks": [json.dumps({"role": "assistant"}) + "\n"] +
                         [json.dumps({"content": word + " "}) + "\n" for word in text.split(" ")]}
            else:
                reply = {"kind": "chunks", "chunks": [text[:3], text[3:]]}
        kind = reply["kind"]
        if kind == "error":
            return web.Response(status=reply.get("status", 500), text=reply.get("body", ""))
        if kind == "text":
            return web.Response(text=reply["text"])
        response = web.StreamResponse(headers={"Content-Type": "text/plain; charset=utf-8"})
        response.enable_chunked_encoding()
        await response.prepare(request)
        if kind == "break":
            await common.break_off(request, response)
            return response
        if kind == "big":
            await response.write((json.dumps({"content": "x" * reply["size"]}) + "\n").encode())
        elif kind == "count":
            line = (json.dumps({"content": "tok "}) + "\n").encode()
            for _ in range(reply["count"] // 200):
                await response.write(line * 200)
            if reply["count"] % 200:
                await response.write(line * (reply["count"] % 200))
        else:
            await common.write_pieces(response, reply["chunks"], pause=0.001)
        await response.write_eof()
        return response

    for path in ("/complete", "/stream_chat", "/stream_complete"):
        app.router.add_post(path, handle)
    return app


if __name__ == "__main__":
    common.main(make_app)
