"""A stand-in of Anthropic's Messages API: POST /v1/messages, streamed as the
API streams (message_start, content blocks with their deltas, message_delta,
message_stop, pings between), text word by word.

Replies (see common.py for the script):
  {"kind": "chat", "text": "...", "thinking": "...", "signature": "...",
   "tool_use": {"id", "name", "input"}, "usage": {...}, "output_tokens": n,
   "stop_reason": "..."}
      every part optional; "usage" overrides the counts of message_start,
      "output_tokens" that of message_delta (one a word)
  {"kind": "error", "status": 429, "type": "rate_limit_error", "message": "...",
   "retry_after": "0"}                   a refused request
  {"kind": "stream_error", "type": "overloaded_error", "message": "..."}
      an "error" event after the first words
  {"kind": "cut"}                        the body breaks off inside an event
  {"kind": "no_stop"}                    the body ends before message_stop
  {"kind": "garbage"}                    an event whose data is not JSON
By default a request is answered with "Echo: <last user text>".
"""
import json
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def event(name, data):
    return f"event: {name}\ndata: {json.dumps(data)}\n\n"


def last_user_text(body):
    for message in reversed((body or {}).get("messages") or []):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            return content
        return "\n".join(b.get("text", "") for b in content or [] if b.get("type") == "text")
    return ""


def words(text):
    """The text in pieces of one word and the space after it."""
    pieces, at = [], 0
    while at < len(text):
        end = text.find(" ", at)
        end = len(text) if end == -1 else end + 1
        pieces.append(text[at:end])
        at = end
    return pieces


def events_of(reply, body):
    usage = {"input_tokens": 25, "output_tokens": 1, "cache_creation_input_tokens": 0,
             "cache_read_input_tokens": 0, **(reply.get("usage") or {})}
    out = [event("message_start", {"type": "message_start", "message": {
        "id": "msg_standin", "type": "message", "role": "assistant", "model": body.get("model"), "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": usage}})]
    index = 0
    if reply.get("thinking"):
        out.append(event("content_block_start", {"type": "content_block_start", "index": index,
                                                 "content_block": {"type": "thinking", "thinking": "",
                                                                   "signature": ""}}))
        for w in words(reply["thinking"]):
            out.append(event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                     "delta": {"type": "thinking_delta", "thinking": w}}))
        out.append(event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                 "delta": {"type": "signature_delta",
                                                           "signature": reply.get("signature", "c2lnbmVk")}}))
        out.append(event("content_block_stop", {"type": "content_block_stop", "index": index}))
        index += 1
    text = reply.get("text", "Echo: " + last_user_text(body))
    out.append(event("content_block_start", {"type": "content_block_start", "index": index,
                                             "content_block": {"type": "text", "text": ""}}))
    out.append(event("ping", {"type": "ping"}))
    for w in words(text):
        out.append(event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                 "delta": {"type": "text_delta", "text": w}}))
    out.append(event("content_block_stop", {"type": "content_block_stop", "index": index}))
    index += 1
    tool = reply.get("tool_use")
    if tool:
        out.append(event("content_block_start", {"type": "content_block_start", "index": index, "content_block": {
            "type": "tool_use", "id": tool["id"], "name": tool["name"], "input": {}}}))
        arguments = json.dumps(tool["input"])
        for at in range(0, len(arguments), 7):
            out.append(event("content_block_delta", {"type": "content_block_delta", "index": index, "delta": {
                "type": "input_json_delta", "partial_json": arguments[at:at + 7]}}))
        out.append(event("content_block_stop", {"type": "content_block_stop", "index": index}))
    out.append(event("message_delta", {"type": "message_delta", "delta": {
        "stop_reason": reply.get("stop_reason", "tool_use" if tool else "end_turn"), "stop_sequence": None},
        "usage": {"output_tokens": reply.get("output_tokens", len(words(text)))}}))
    out.append(event("message_stop", {"type": "message_stop"}))
    return out


def make_app():
    script = common.Script()
    app = web.Application()
    common.add_control_routes(app, script)

    async def messages(request):
        body = await script.record(request) or {}
        reply = script.next_reply() or {"kind": "chat"}
        kind = reply["kind"]
        if kind == "error":
            headers = {"retry-after": reply["retry_after"]} if "retry_after" in reply else {}
            return web.json_response({"type": "error", "error": {"type": reply.get("type", "api_error"),
                                                                 "message": reply.get("message", "error")}},
                                     status=reply.get("status", 500), headers=headers)
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        response.enable_chunked_encoding()
        await response.prepare(request)
        events = events_of(reply, body)
        if kind == "cut":
            await common.write_pieces(response, events[:4] + [events[4][: len(events[4]) // 2]])
            request.transport.close()
            return response
        if kind == "no_stop":
            events = events[:-1]
        if kind == "garbage":
            events = events[:2] + ["event: content_block_delta\ndata: {\"type\": \"content_block_delta\", oops\n\n"]
        if kind == "stream_error":
            error = event("error", {"type": "error", "error": {"type": reply.get("type", "overloaded_error"),
                                                               "message": reply.get("message", "Overloaded")}})
            events = events[:4] + [error]
        await common.write_pieces(response, events, pause=0.002)
        await response.write_eof()
        return response

    app.router.add_post("/v1/messages", messages)
    return app


if __name__ == "__main__":
    common.main(make_app)
