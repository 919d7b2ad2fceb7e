"""The Anthropic back-end against the stand-in of e2e/standins/anthropic_server.py,
through `tavrel-tool model`: the request's shape, the streamed reply, the
API's failures in the user's words, the prompt-cache markers."""
import json
import os
import subprocess

import pytest

from standins import common

HERE = os.path.dirname(os.path.abspath(__file__))
ANTHROPIC = os.path.join(HERE, "standins", "anthropic_server.py")


@pytest.fixture(scope="module")
def tool(build_dir):
    return os.path.join(build_dir, "bin", "tavrel-tool")


@pytest.fixture
def anthropic():
    with common.Running(ANTHROPIC) as s:
        yield s


def run(tool, request, env=None, timeout=60):
    clean = {k: v for k, v in os.environ.items() if k != "ANTHROPIC_API_KEY"}
    out = subprocess.run([tool, "model"], input=json.dumps(request) + "\n", capture_output=True, text=True,
                         env={**clean, **(env or {})}, timeout=timeout, check=True)
    return json.loads(out.stdout.splitlines()[-1])


def request_of(anthropic, messages=None, fields=None, **extra):
    return {"kind": "Anthropic",
            "fields": {"model": "claude-sonnet-4-5", "api_base": anthropic.url, **(fields or {})},
            "api_key": "sk-ant-e2e", "messages": messages if messages is not None else [{"role": "user", "content": "hello there"}], **extra}


def joined(pieces, key):
    return "".join(p.get(key) or "" for p in pieces)


def test_chat_streams_word_by_word_with_the_apis_headers_and_usage(tool, anthropic):
    anthropic.script([{"kind": "chat", "text": "Hello from a Claude stand-in",
                       "usage": {"input_tokens": 30, "cache_read_input_tokens": 1800,
                                 "cache_creation_input_tokens": 200, "output_tokens": 1}}])
    result = run(tool, request_of(anthropic, fields={"system_message": "Be terse."}))
    assert result["error"] is None
    texts = [p["content"] for p in result["pieces"] if "content" in p]
    assert texts == ["Hello ", "from ", "a ", "Claude ", "stand-in"]
    assert result["pieces"][-1]["usage"] == {"input_tokens": 2030, "output_tokens": 5, "cache_read_tokens": 1800,
                                             "cache_write_tokens": 200, "estimated": False}
    assert result["pieces"][-1]["finish_reason"] == "end_turn"
    sent = anthropic.requests()[0]
    assert sent["path"] == "/v1/messages"
    assert sent["headers"]["x-api-key"] == "sk-ant-e2e"
    assert sent["headers"]["anthropic-version"] == "2023-06-01"
    body = sent["body"]
    assert body["model"] == "claude-sonnet-4-5" and body["stream"] is True and body["max_tokens"] == 2048
    assert body["system"] == [{"type": "text", "text": "Be terse.", "cache_control": {"type": "ephemeral"}}]
    assert body["messages"] == [{"role": "user", "content": [{"type": "text", "text": "hello there"}]}]
    assert not {"top_p", "frequency_penalty", "presence_penalty"} & set(body)
    assert result["logs"][-1] == "Completion: \n\n" + "Hello from a Claude stand-in"
    assert not any("sk-ant-e2e" in log for log in result["logs"])


def test_the_key_comes_from_config_then_the_ide_then_the_environment(tool, anthropic):
    run(tool, request_of(anthropic, fields={"api_key": "sk-from-config"}))
    run(tool, {**request_of(anthropic), "api_key": ""}, env={"ANTHROPIC_API_KEY": "sk-from-env"})
    run(tool, request_of(anthropic), env={"ANTHROPIC_API_KEY": "sk-from-env"})
    keys = [r["headers"].get("x-api-key") for r in anthropic.requests()]
    assert keys == ["sk-from-config", "sk-from-env", "sk-ant-e2e"]


def test_thinking_is_kept_apart_from_the_answer(tool, anthropic):
    anthropic.script([{"kind": "chat", "thinking": "The user greets me, so I greet back.", "signature": "sig-1",
                       "text": "Hi!"}])
    result = run(tool, request_of(anthropic, fields={"thinking_budget": 2000, "max_tokens": 1000},
                                  args={"temperature": 0.5}))
    assert result["error"] is None
    assert joined(result["pieces"], "content") == "Hi!"
    assert joined(result["pieces"], "thinking") == "The user greets me, so I greet back."
    assert [p["thinking_signature"] for p in result["pieces"] if "thinking_signature" in p] == ["sig-1"]
    body = anthropic.requests()[0]["body"]
    assert body["thinking"] == {"type": "enabled", "budget_tokens": 2000}
    assert body["max_tokens"] == 3000  # the answer's budget on top of the thinking's
    assert "temperature" not in body
    assert result["logs"][-1] == "Completion: \n\nHi!"


def test_tool_use_becomes_tool_call_pieces_and_functions_become_tools(tool, anthropic):
    arguments = {"path": "src/main.cpp", "lines": [1, 20]}
    anthropic.script([{"kind": "chat", "text": "Let me read it.",
                       "tool_use": {"id": "toolu_01", "name": "read_file", "input": arguments}}])
    functions = [{"name": "read_file", "description": "Reads a file",
                  "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}},
                 {"name": "list_dir", "parameters": {"type": "object"}}]
    result = run(tool, request_of(anthropic, args={"functions": functions}))
    calls = [c for p in result["pieces"] for c in p.get("tool_calls", [])]
    assert {c["index"] for c in calls} == {0}
    assert calls[0]["id"] == "toolu_01" and calls[0]["function"]["name"] == "read_file"
    assert json.loads("".join(c["function"].get("arguments", "") for c in calls)) == arguments
    assert result["pieces"][-1]["finish_reason"] == "tool_use"
    tools = anthropic.requests()[0]["body"]["tools"]
    assert tools == [{"name": "read_file", "description": "Reads a file", "input_schema": functions[0]["parameters"]},
                     {"name": "list_dir", "input_schema": {"type": "object"},
                      "cache_control": {"type": "ephemeral"}}]


def test_messages_merge_by_role_and_drop_empty_ones_and_the_cache_marker_moves_forward(tool, anthropic):
    turn1 = [{"role": "user", "content": "first question"}]
    turn2 = turn1 + [{"role": "assistant", "content": "first answer"}, {"role": "user", "content": "  "},
                     {"role": "user", "content": "second question"}]
    turn3 = turn2 + [{"role": "assistant", "content": "second answer"}, {"role": "assistant", "content": ""},
                     {"role": "user", "content": "third question"}]
    for messages in (turn1, turn2, turn3):
        assert run(tool, request_of(anthropic, messages, fields={"system_message": "System text."}))["error"] is None
    bodies = [r["body"] for r in anthropic.requests()]

    def marked(body):
        return [(m["role"], b["text"]) for m in body["messages"] for b in m["content"] if "cache_control" in b]

    assert [marked(b) for b in bodies] == [[], [("assistant", "first answer")], [("assistant", "second answer")]]
    third = bodies[2]["messages"]
    assert [m["role"] for m in third] == ["user", "assistant", "user", "assistant", "user"]
    assert [[b["text"] for b in m["content"]] for m in third] == [
        ["first question"], ["first answer"], ["second question"], ["second answer"], ["third question"]]
    assert all("cache_control" in b["system"][0] for b in bodies)


@pytest.mark.parametrize("replies, kind, title", [
    ([{"kind": "error", "status": 401, "type": "authentication_error", "message": "invalid x-api-key"}],
     "InvalidRequestError", "Anthropic refused the API key (invalid x-api-key). Set ANTHROPIC_API_KEY in the IDE's "
     "settings or the environment, or api_key on Anthropic(...) in config.py."),
    ([{"kind": "error", "status": 403, "type": "permission_error", "message": "Your key may not use this model"}],
     "InvalidRequestError", "This Anthropic API key may not make this request: Your key may not use this model"),
    ([{"kind": "error", "status": 400, "type": "invalid_request_error",
       "message": "max_tokens: 100000 > 64000, which is the maximum allowed"}],
     "InvalidRequestError", "Anthropic refused the request: max_tokens: 100000 > 64000, which is the maximum allowed"),
    ([{"kind": "error", "status": 429, "type": "rate_limit_error", "message": "Slow down", "retry_after": "0"}] * 3,
     "RateLimitError", "This Anthropic API key has been rate limited. Please try again in a minute."),
    ([{"kind": "error", "status": 429, "type": "rate_limit_error", "message": "Slow down", "retry_after": "600"}],
     "RateLimitError", "This Anthropic API key has been rate limited. Please try again in a minute."),
    ([{"kind": "error", "status": 529, "type": "overloaded_error", "message": "Overloaded"}] * 4,
     "APIError", "Anthropic's API is overloaded. Please try again in a few minutes."),
    ([{"kind": "error", "status": 404, "type": "not_found_error", "message": "model: claude-sonnet-4-5"}],
     "InvalidRequestError", 'Anthropic does not know the model "claude-sonnet-4-5": model: claude-sonnet-4-5'),
    ([{"kind": "error", "status": 500, "type": "api_error", "message": "Internal server error"}],
     "APIError", "Anthropic's API failed (Internal server error). Please try again."),
    ([{"kind": "stream_error", "type": "overloaded_error", "message": "Overloaded"}],
     "APIError", "Anthropic's API is overloaded. Please try again in a few minutes."),
    ([{"kind": "cut"}], "PayloadError", "Anthropic's reply broke off before its end. Please try again."),
    ([{"kind": "no_stop"}], "PayloadError", "Anthropic's reply broke off before its end. Please try again."),
    ([{"kind": "garbage"}], "APIError", "Anthropic sent a reply that cannot be read. Please try again."),
])
def test_failures_are_told_in_the_users_words(tool, anthropic, replies, kind, title):
    anthropic.script(replies)
    result = run(tool, request_of(anthropic))
    assert result["error"]["kind"] == "tavrel::" + kind
    assert result["error"]["title"] == title
    # Retried as often as the script asked, and no more.
    assert len(anthropic.requests()) == len(replies)


@pytest.mark.parametrize("failure", [
    {"kind": "error", "status": 429, "type": "rate_limit_error", "message": "Slow down", "retry_after": "1"},
    {"kind": "error", "status": 529, "type": "overloaded_error", "message": "Overloaded"},
])
def test_a_rate_limit_or_overload_is_retried_before_the_answer(tool, anthropic, failure):
    anthropic.script([failure, {"kind": "chat", "text": "Made it"}])
    result = run(tool, request_of(anthropic))
    assert result["error"] is None
    assert joined(result["pieces"], "content") == "Made it"
    assert len(anthropic.requests()) == 2


def test_an_unreachable_api_names_its_address(tool):
    port = common.free_port()
    result = run(tool, {"kind": "Anthropic", "fields": {"model": "claude-opus-4-1",
                                                        "api_base": f"http://127.0.0.1:{port}"},
                        "messages": [{"role": "user", "content": "x"}]})
    assert result["error"]["kind"] == "tavrel::APIConnectionError"
    assert result["error"]["title"].startswith(f"Cannot reach Anthropic's API at http://127.0.0.1:{port}/v1/messages")


def test_complete_gathers_the_streamed_text(tool, anthropic):
    anthropic.script([{"kind": "chat", "text": "A short title"}])
    result = run(tool, request_of(anthropic, operation="complete", prompt="Name this", messages=[]))
    assert result["pieces"] == ["A short title"]
    assert anthropic.requests()[0]["body"]["messages"][-1]["content"] == [{"type": "text", "text": "Name this"}]
