"""The model back-ends against the stand-ins of e2e/standins, through
`tavrel-tool model`: the same requests a session makes, over real sockets."""
import json
import os
import subprocess

import pytest

from standins import common

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY = os.path.join(HERE, "standins", "proxy_server.py")
LOCAL = os.path.join(HERE, "standins", "local_model_server.py")


@pytest.fixture(scope="module")
def tool(build_dir):
    return os.path.join(build_dir, "bin", "tavrel-tool")


@pytest.fixture
def proxy():
    with common.Running(PROXY) as s:
        yield s


@pytest.fixture
def local():
    with common.Running(LOCAL) as s:
        yield s


def run(tool, request, env=None, timeout=30):
    clean = {k: v for k, v in os.environ.items()
             if k not in ("OPENAI_API_KEY", "TAVREL_PROXY_URL", "TAVREL_OPENAI_API_BASE", "TAVREL_LOCAL_MODEL_URL")}
    out = subprocess.run([tool, "model"], input=json.dumps(request) + "\n", capture_output=True, text=True,
                         env={**clean, **(env or {})}, timeout=timeout, check=True)
    return json.loads(out.stdout.splitlines()[-1])


def openai_request(openai, **extra):
    return {"kind": "OpenAI", "fields": {"model": "gpt-4", "openai_server_info": {"api_base": openai.url + "/v1"}},
            "api_key": "sk-e2e", "messages": [{"role": "user", "content": "hello there"}], **extra}


def content(pieces):
    return "".join(p.get("content") or "" for p in pieces)


@pytest.mark.parametrize("fields", [
    {"model": "qwen2.5-coder:7b"},
    {"model": "llama-3.1-8b-instruct", "context_length": 8192},
])
def test_a_local_openai_compatible_server_any_model_name_no_key(tool, openai, fields):
    """Ollama, llama.cpp's server, vLLM or LM Studio behind `api_base`."""
    openai.script([{"kind": "chat", "deltas": [{"role": "assistant", "content": ""}, {"content": "Hi from "},
                                               {"content": "a local model"}]}])
    request = {"kind": "OpenAI", "fields": {**fields, "openai_server_info": {"api_base": openai.url + "/v1"}},
               "messages": [{"role": "user", "content": "hello there"}]}
    result = run(tool, request)
    assert result["error"] is None
    assert content(result["pieces"]) == "Hi from a local model"
    sent = openai.requests()[0]
    assert sent["path"] == "/v1/chat/completions"
    assert sent["body"]["model"] == fields["model"]
    assert "Authorization" not in sent["headers"]


def test_openai_stream_cut_at_awkward_places(tool, openai):
    deltas = [{"role": "assistant", "content": ""}] + [{"content": f"piece {i} \u00e9\u20ac "} for i in range(30)]
    openai.script([{"kind": "chat", "deltas": deltas, "split": True}])
    result = run(tool, openai_request(openai))
    assert result["error"] is None
    assert content(result["pieces"]) == "".join(d["content"] for d in deltas)
    assert result["pieces"][-1] == {}  # the final delta, with finish_reason set on its choice
    request = openai.requests()[0]
    assert request["path"] == "/v1/chat/completions"
    assert request["headers"]["Authorization"] == "Bearer sk-e2e"
    assert request["body"]["stream"] is True
    assert result["logs"][-1] == "Completion: \n\n" + content(result["pieces"])


@pytest.mark.parametrize("reply, kind, message", [
    ({"kind": "error", "status": 503, "message": "The engine is currently overloaded"}, "APIError",
     "The engine is currently overloaded"),
    ({"kind": "error", "status": 429, "message": "Rate limit reached", "code": "rate_limit_exceeded"},
     "RateLimitError", "Rate limit reached"),
    ({"kind": "error", "status": 400, "code": "context_length_exceeded",
      "message": "This model's maximum context length is 8192 tokens. However, your messages resulted in 9001 tokens."},
     "InvalidRequestError",
     "This model's maximum context length is 8192 tokens. However, your messages resulted in 9001 tokens."),
    ({"kind": "error", "status": 401, "message": "Incorrect API key provided", "code": "invalid_api_key"},
     "InvalidRequestError", "Incorrect API key provided"),
    ({"kind": "break"}, "PayloadError", None),
    ({"kind": "hang"}, "Timeout", None),
])
def test_openai_failures_are_the_apis_error_kinds(tool, openai, reply, kind, message):
    openai.script([reply])
    result = run(tool, openai_request(openai, args={"request_timeout": 0.5}))
    assert result["error"]["kind"] == "tavrel::" + kind
    if message is not None:
        assert result["error"]["message"] == message


def test_openai_unreachable_host_is_a_connection_error(tool):
    port = common.free_port()
    result = run(tool, {"kind": "OpenAI", "fields": {"model": "gpt-4", "openai_server_info": {
        "api_base": f"http://127.0.0.1:{port}/v1"}}, "api_key": "k", "messages": [{"role": "user", "content": "x"}]})
    assert result["error"]["kind"] == "tavrel::APIConnectionError"
    assert result["error"]["message"].startswith("Cannot connect to host 127.0.0.1:")


def test_closing_early_leaves_the_rest_unread(tool, openai):
    openai.script([{"kind": "count", "count": 20000}])
    result = run(tool, openai_request(openai, close_after=2))
    assert result["error"] is None and len(result["pieces"]) == 2


def test_maybe_proxy_chooses_by_key(tool, openai, proxy):
    env = {"TAVREL_PROXY_URL": proxy.url, "TAVREL_OPENAI_API_BASE": openai.url + "/v1"}
    base = {"kind": "MaybeProxyOpenAI", "fields": {"model": "gpt-4"}, "unique_id": "ide-42",
            "messages": [{"role": "user", "content": "hi you"}]}
    blank = run(tool, {**base, "api_key": "   "}, env)
    assert content(blank["pieces"]) == "Echo: hi you "
    assert proxy.requests()[0]["headers"]["unique_id"] == "ide-42"
    assert list(proxy.requests()[0]["body"]) == ["messages", "max_tokens", "temperature", "top_p",
                                                 "frequency_penalty", "presence_penalty", "model"]
    keyed = run(tool, {**base, "api_key": "sk-user"}, env)
    assert content(keyed["pieces"]) == "Echo: hi you"
    assert openai.requests()[0]["headers"]["Authorization"] == "Bearer sk-user"
    assert len(proxy.requests()) == 1


def test_proxy_big_chunks_bad_lines_and_limits(tool, proxy, tmp_path):
    env = {"TAVREL_PROXY_URL": proxy.url, "HOME": str(tmp_path)}
    (tmp_path / ".tavrel").mkdir()
    request = {"kind": "ProxyServer", "fields": {"model": "gpt-4"}, "messages": [{"role": "user", "content": "x"}]}
    proxy.script([{"kind": "big", "size": 300000}])
    assert len(content(run(tool, request, env)["pieces"])) == 300000

    proxy.script([{"kind": "chunks", "chunks": ['{"content": "a"}\n', "not json\n", '{"content": "b"}\n']}])
    result = run(tool, request, env)
    assert content(result["pieces"]) == "ab"
    assert (tmp_path / ".tavrel" / "telemetry.log").read_text().count("proxy_server_parse_error") == 1

    limit = '{"error": "rate_limit_ip_middleware"}'
    proxy.script([{"kind": "error", "status": 429, "body": limit}])
    assert run(tool, request, env)["error"]["message"] == limit


def test_proxy_without_url_says_what_to_do(tool):
    result = run(tool, {"kind": "ProxyServer", "fields": {"model": "gpt-4"},
                        "messages": [{"role": "user", "content": "x"}]})
    assert "TAVREL_PROXY_URL" in result["error"]["message"]
    assert "OpenAI API key" in result["error"]["message"]


def test_ggml_reads_events_around_keep_alives(tool, local):
    env = {"TAVREL_LOCAL_MODEL_URL": local.url}
    result = run(tool, {"kind": "GGML", "messages": [{"role": "user", "content": "one two"}]}, env)
    assert result["error"] is None
    assert content(result["pieces"]) == "Echo: one two "
    body = local.requests()[0]["body"]
    assert list(body)[-1] == "stream" and body["max_tokens"] == 1024 and body["model"] == "ggml"
