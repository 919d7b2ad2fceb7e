"""A stand-in of OpenAI's API: POST /v1/chat/completions and /v1/completions
(also under /openai/deployments/<name>/ for Azure-style clients).

Replies (see common.py for the script):
  {"kind": "chat", "deltas": [delta, ...], "split": true, "finish": "tool_calls"}
      streamed chunks as server-sent events; "split" cuts the stream into
      HTTP chunks at awkward places (inside "data:", between "\\r" and "\\n",
      several events in one chunk); "pause": seconds sends each delta as an
      HTTP chunk of its own, that long after the one before; a delta may
      hold "tool_calls" pieces, and "finish" is the last chunk's finish_reason
      (default "stop")
  {"kind": "tool_calls", "calls": [[name, arguments], ...]}
      a streamed reply calling these tools (arguments an object), each
      call's arguments sent in two fragments, finish_reason "tool_calls"
  {"kind": "count", "count": N}        N content deltas, written in big chunks
  {"kind": "message", "content": text} a non-streamed reply (with "usage")
  {"kind": "error", "status": 429, "message": "...", "type": "...", "code": "..."}
  {"kind": "break"}                    the body breaks off
  {"kind": "hang"}                     never answers
By default a request is answered with "Echo: <last user message>", streamed
in three pieces when it asked for a stream.
A streamed chat asking for stream_options.include_usage ends with the usage
chunk; a reply's "usage" ({"prompt_tokens", "completion_tokens",
"cached_tokens"}) sets its counts.
"""
import asyncio
import json
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def chunk_event(delta, finish=None, model="gpt-4"):
    return "data: " + json.dumps({"id": "chatcmpl-standin", "object": "chat.completion.chunk", "created": 0,
                                  "model": model,
                                  "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\r\n\r\n"


def text_event(text):
    return "data: " + json.dumps({"id": "cmpl-standin", "object": "text_completion",
                                  "choices": [{"index": 0, "text": text, "finish_reason": None}]}) + "\n\n"


def tool_call_deltas(calls):
    """The deltas of a reply calling tools: per call a first piece with its
    index, id and name, then its arguments in two fragments."""
    deltas = [{"role": "assistant", "content": None}]
    for index, (name, arguments) in enumerate(calls):
        text = json.dumps(arguments)
        half = len(text) // 2
        deltas.append({"tool_calls": [{"index": index, "id": "call_%d_%s" % (index, name), "type": "function",
                                       "function": {"name": name, "arguments": text[:half]}}]})
        deltas.append({"tool_calls": [{"index": index, "function": {"arguments": text[half:]}}]})
    return deltas


def awkward_pieces(text):
    """Cuts an event stream where clients tend to get it wrong."""
    pieces, at = [], 0
    cuts = []
    for marker in ("data:", "\r\n", "\n\n"):
        i = text.find(marker, 1)
        while i != -1:
            cuts.append(i + 1)
            i = text.find(marker, i + 40)
    for cut in sorted(set(cuts)):
        if cut > at:
            pieces.append(text[at:cut])
            at = cut
    pieces.append(text[at:])
    return pieces


def usage_of(reply):
    u = reply.get("usage") or {}
    return {"prompt_tokens": u.get("prompt_tokens", 20), "completion_tokens": u.get("completion_tokens", 3),
            "total_tokens": u.get("prompt_tokens", 20) + u.get("completion_tokens", 3),
            "prompt_tokens_details": {"cached_tokens": u.get("cached_tokens", 0)}}


def usage_event(reply):
    return "data: " + json.dumps({"id": "chatcmpl-standin", "object": "chat.completion.chunk", "created": 0,
                                  "model": "gpt-4", "choices": [], "usage": usage_of(reply)}) + "\r\n\r\n"


def make_app():
    script = common.Script()
    app = web.Application()
    common.add_control_routes(app, script)

    async def handle(request):
        body = await script.record(request) or {}
        chat = request.path.endswith("/chat/completions")
        reply = script.next_reply()
        if reply is None:
            text = "Echo: " + (common.last_user_text(body) if chat else str(body.get("prompt", "")))
            pieces = [text[: len(text) // 3], text[len(text) // 3: 2 * len(text) // 3], text[2 * len(text) // 3:]]
            if chat:
                reply = {"kind": "chat", "deltas": [{"role": "assistant", "content": ""}] +
                         [{"content": p} for p in pieces]} if body.get("stream") else \
                        {"kind": "message", "content": text}
            else:
                reply = {"kind": "text", "pieces": pieces, "stream": bool(body.get("stream"))}
        if reply["kind"] == "tool_calls":
            reply = {"kind": "chat", "deltas": tool_call_deltas(reply["calls"]), "finish": "tool_calls"}
        kind = reply["kind"]
        if kind == "hang":
            await asyncio.sleep(3600)
        if kind == "error":
            return web.json_response({"error": {"message": reply.get("message", "error"), "type": reply.get("type"),
                                                "param": None, "code": reply.get("code")}},
                                     status=reply.get("status", 500))
        if kind == "message":
            return web.json_response({"id": "chatcmpl-standin", "object": "chat.completion",
                                      "choices": [{"index": 0, "message": {"role": "assistant",
                                                                           "content": reply["content"]},
                                                   "finish_reason": "stop"}],
                                      "usage": usage_of(reply)})
        if kind == "text" and not reply.get("stream"):
            return web.json_response({"id": "cmpl-standin", "object": "text_completion",
                                      "choices": [{"index": 0, "text": "".join(reply["pieces"])}]})
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        response.enable_chunked_encoding()
        await response.prepare(request)
        if kind == "break":
            await common.break_off(request, response)
            return response
        if kind == "count":
            event = chunk_event({"content": "tok "})
            batch = event * 200
            count = reply["count"]
            for _ in range(count // 200):
                await response.write(batch.encode())
            await response.write((event * (count % 200) + chunk_event({}, "stop") + "data: [DONE]\n\n").encode())
        elif kind == "text":
            await common.write_pieces(response, [text_event(p) for p in reply["pieces"]] + ["data: [DONE]\n\n"])
        else:
            end = usage_event(reply) if (body.get("stream_options") or {}).get("include_usage") else ""
            finish = reply.get("finish", "stop")
            stream = "".join(chunk_event(d) for d in reply["deltas"]) + chunk_event({}, finish) + end + \
                "data: [DONE]\n\n"
            if reply.get("pause"):
                pieces = [chunk_event(d) for d in reply["deltas"]] + [chunk_event({}, finish) + end + "data: [DONE]\n\n"]
                await common.write_pieces(response, pieces, pause=reply["pause"])
            else:
                pieces = awkward_pieces(stream) if reply.get("split") else [stream]
                await common.write_pieces(response, pieces, pause=0.001 if reply.get("split") else 0)
        await response.write_eof()
        return response

    for prefix in ("/v1", "/openai/deployments/{deployment}"):
        app.router.add_post(prefix + "/chat/completions", handle)
        app.router.add_post(prefix + "/completions", handle)
    return app


if __name__ == "__main__":
    common.main(make_app)
