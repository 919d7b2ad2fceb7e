"""The MCP client against a real server written by others: the reference
`@modelcontextprotocol/server-everything` from npm (pinned and checksum-checked
by scripts/fetch-mcp-servers.sh), driven through `tavrel-tool mcp` over stdio."""
import json
import os
import select
import signal
import subprocess
import time

import pytest

from conftest import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def everything(build_dir):
    """The server's entry point, fetched once into the build folder."""
    out = subprocess.run(["bash", os.path.join(ROOT, "scripts", "fetch-mcp-servers.sh"), build_dir],
                         check=True, capture_output=True, text=True, timeout=300)
    path = os.path.join(out.stdout.strip(), "node_modules", "@modelcontextprotocol", "server-everything",
                        "dist", "index.js")
    assert os.path.exists(path)
    return path


@pytest.fixture(scope="module")
def filesystem_server(everything):
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(everything))), "server-filesystem",
                        "dist", "index.js")
    assert os.path.exists(path)
    return path


class McpTool:
    """One `tavrel-tool mcp` process: its connections live from one line to the next."""

    def __init__(self, build_dir, home, env=None, cwd=None):
        environment = {k: v for k, v in os.environ.items() if k not in ("HOME",)}
        environment.update(env or {})
        environment["HOME"] = home
        self.stderr_path = os.path.join(home, "tool-stderr.txt")
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([os.path.join(build_dir, "bin", "tavrel-tool"), "mcp"], cwd=cwd or home,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=environment, text=True, bufsize=1)

    def ask(self, request, timeout=60):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready, f"no answer to {request} within {timeout} s"
        line = self.proc.stdout.readline()
        assert line, "tavrel-tool ended: " + self.log()
        return json.loads(line)

    def log(self):
        self.stderr.flush()
        with open(self.stderr_path) as f:
            return f.read()

    def close(self):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=30)
        self.stderr.close()
        return rc


def write_config(home, servers, text=None):
    os.makedirs(os.path.join(home, ".tavrel"), exist_ok=True)
    path = os.path.join(home, ".tavrel", "mcp.json")
    with open(path, "w") as f:
        f.write(text if text is not None else json.dumps({"mcpServers": servers}))
    return path


@pytest.fixture
def tool(build_dir, tmp_path, everything):
    home = str(tmp_path)
    write_config(home, {"everything": {"command": "node", "args": [everything, "stdio"],
                                       "env": {"GIVEN": "${GIVEN_FROM_USER}"}, "timeout": 30}})
    t = McpTool(build_dir, home, env={"GIVEN_FROM_USER": "passed", "OPENAI_API_KEY": "sk-not-for-servers"})
    yield t
    t.close()


def text_of(result):
    return "\n".join(c.get("text", "") for c in result["content"])


def test_everything_tools_resources_and_prompts_over_stdio(tool):
    tools = {t["name"]: t for t in tool.ask({"op": "tools", "server": "everything"})["tools"]}
    for name in ("echo", "get-sum", "get-tiny-image", "get-structured-content", "trigger-long-running-operation"):
        assert name in tools
    assert tools["echo"]["inputSchema"]["properties"]["message"]["type"] == "string"

    assert text_of(tool.ask({"op": "call", "server": "everything", "tool": "echo",
                             "arguments": {"message": "héllo"}})) == "Echo: héllo"
    assert "42" in text_of(tool.ask({"op": "call", "server": "everything", "tool": "get-sum",
                                     "arguments": {"a": 40, "b": 2}}))
    image = tool.ask({"op": "call", "server": "everything", "tool": "get-tiny-image"})
    images = [c for c in image["content"] if c["type"] == "image"]
    assert images and images[0]["mimeType"] == "image/png" and images[0]["data"]
    structured = tool.ask({"op": "call", "server": "everything", "tool": "get-structured-content",
                           "arguments": {"location": "Chicago"}})
    assert "temperature" in structured["structuredContent"]
    refused = tool.ask({"op": "call", "server": "everything", "tool": "no-such-tool"})
    assert refused.get("isError") is True or "error" in refused

    resources = tool.ask({"op": "resources", "server": "everything"})["resources"]
    assert resources
    contents = tool.ask({"op": "read", "server": "everything", "uri": resources[0]["uri"]})["contents"]
    assert contents[0]["uri"] == resources[0]["uri"] and (contents[0].get("text") or contents[0].get("blob"))
    templates = tool.ask({"op": "templates", "server": "everything"})["resourceTemplates"]
    assert any("{resourceId}" in t["uriTemplate"] for t in templates)

    prompts = {p["name"]: p for p in tool.ask({"op": "prompts", "server": "everything"})["prompts"]}
    assert "args-prompt" in prompts
    prompt = tool.ask({"op": "prompt", "server": "everything", "name": "args-prompt",
                       "arguments": {"city": "Lyon"}})
    assert "Lyon" in json.dumps(prompt["messages"])


def test_only_path_home_lang_and_the_servers_env_reach_it(tool):
    env = json.loads(text_of(tool.ask({"op": "call", "server": "everything", "tool": "get-env"})))
    assert env["GIVEN"] == "passed"
    assert "OPENAI_API_KEY" not in env and "GIVEN_FROM_USER" not in env
    assert set(env) <= {"PATH", "HOME", "LANG", "GIVEN"}


def test_progress_and_a_long_running_call_cancelled(tool):
    done = tool.ask({"op": "call", "server": "everything", "tool": "trigger-long-running-operation",
                     "arguments": {"duration": 1, "steps": 4}})
    assert [p["progress"] for p in done["progress"]] == [1, 2, 3, 4]
    assert all(p["total"] == 4 for p in done["progress"])

    started = time.monotonic()
    stopped = tool.ask({"op": "call", "server": "everything", "tool": "trigger-long-running-operation",
                        "arguments": {"duration": 30, "steps": 30}, "cancel_after_ms": 1500})
    assert stopped["cancelled"] is True
    assert 1 <= len(stopped["progress"]) < 30
    assert time.monotonic() - started < 10
    # The connection serves on.
    assert text_of(tool.ask({"op": "call", "server": "everything", "tool": "echo",
                             "arguments": {"message": "still here"}})) == "Echo: still here"


def test_the_servers_requests_sampling_and_elicitation_and_list_changed(tool):
    reply = {"role": "assistant", "content": {"type": "text", "text": "hi from tavrel"}, "model": "m",
             "stopReason": "endTurn"}
    sampled = tool.ask({"op": "call", "server": "everything", "tool": "trigger-sampling-request",
                        "arguments": {"prompt": "Say hi", "maxTokens": 20}, "sampling_reply": reply})
    assert "hi from tavrel" in text_of(sampled)
    [request] = sampled["server_requests"]
    assert request["method"] == "sampling/createMessage" and request["params"]["maxTokens"] == 20
    # Without an answer the request is refused with a JSON-RPC error, which the server reports.
    refused = tool.ask({"op": "call", "server": "everything", "tool": "trigger-sampling-request",
                        "arguments": {"prompt": "Say hi", "maxTokens": 20}})
    assert refused["isError"] is True and "declined" in text_of(refused)

    elicited = tool.ask({"op": "call", "server": "everything", "tool": "trigger-elicitation-request",
                         "elicitation_reply": {"action": "accept", "content": {"name": "Ada"}}})
    assert "Name: Ada" in text_of(elicited)
    assert elicited["server_requests"][0]["params"]["requestedSchema"]["type"] == "object"

    # The server announces its tools changed as it registers them.
    [status] = tool.ask({"op": "servers"})["servers"]
    assert status["list_changed"].get("tools", 0) >= 1


def test_a_crashed_server_is_started_again_and_said_once(tool):
    pid = tool.ask({"op": "pid", "server": "everything"})["pid"]
    os.kill(pid, signal.SIGKILL)
    ready = tool.ask({"op": "wait_ready", "server": "everything", "restarts": 1, "timeout_ms": 20000}, timeout=30)
    assert ready["restarts"] == 1
    assert tool.ask({"op": "pid", "server": "everything"})["pid"] != pid
    assert text_of(tool.ask({"op": "call", "server": "everything", "tool": "echo",
                             "arguments": {"message": "back"}})) == "Echo: back"
    log = tool.log()
    assert log.count("it is started again") == 1, log
    assert 'MCP server "everything" stopped: it closed its output (it was killed by signal 9)' in log


def test_a_malformed_mcp_json_is_one_clear_error(build_dir, tmp_path, everything):
    home = str(tmp_path)
    path = write_config(home, None, text='{"mcpServers": {\n  "a": {"command": "x",}\n}}')
    t = McpTool(build_dir, home)
    servers = t.ask({"op": "servers"})
    assert servers["servers"] == []
    assert len(servers["errors"]) == 1
    assert servers["errors"][0].startswith(path + " is not valid JSON (line 2, column ")
    assert path + " is not valid JSON" in t.log()
    t.close()

    # A wrong entry costs only its own server.
    write_config(home, {"bad": {"args": ["no command"]}, "everything": {"command": "node", "args": [everything]},
                        "missing": {"command": "no-such-mcp-server-program"}})
    t = McpTool(build_dir, home)
    servers = t.ask({"op": "servers"})
    assert [s["name"] for s in servers["servers"]] == ["everything", "missing"]
    assert servers["errors"] == [path + ': server "bad": it needs a "command" (a program to start) or a "url". It is not started.']
    assert text_of(t.ask({"op": "call", "server": "everything", "tool": "echo", "arguments": {"message": "ok"}})) == "Echo: ok"
    missing = t.ask({"op": "tools", "server": "missing"})
    assert missing["error"] == 'MCP server "missing" cannot be started: the program "no-such-mcp-server-program" was not found'
    states = {s["name"]: s for s in t.ask({"op": "servers"})["servers"]}
    assert states["everything"]["state"] == "ready"
    assert states["missing"]["state"] == "failed" and states["missing"]["reason"] == missing["error"]
    assert t.close() == 0


@pytest.fixture
def everything_over_http(everything, tmp_path):
    """server-everything's Streamable HTTP mode on a free port; yields (url, log path)."""
    port = free_port()
    log_path = str(tmp_path / "http-server.log")
    log = open(log_path, "w")
    proc = subprocess.Popen(["node", everything, "streamableHttp"], env={**os.environ, "PORT": str(port)},
                            stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while "listening on port" not in open(log_path).read():
        assert time.monotonic() < deadline and proc.poll() is None, open(log_path).read()
        time.sleep(0.05)
    yield f"http://127.0.0.1:{port}/mcp", log_path
    proc.terminate()
    proc.wait(timeout=10)
    log.close()


def test_everything_over_streamable_http(build_dir, tmp_path, everything_over_http):
    url, server_log = everything_over_http
    home = str(tmp_path / "home")
    write_config(home, {"web": {"url": url, "headers": {"X-Trace": "${TRACE_VALUE}"}}})
    t = McpTool(build_dir, home, env={"TRACE_VALUE": "t-1"})
    tools = {x["name"] for x in t.ask({"op": "tools", "server": "web"})["tools"]}
    assert {"echo", "trigger-long-running-operation", "get-roots-list"} <= tools
    assert text_of(t.ask({"op": "call", "server": "web", "tool": "echo", "arguments": {"message": "http"}})) == "Echo: http"
    done = t.ask({"op": "call", "server": "web", "tool": "trigger-long-running-operation",
                  "arguments": {"duration": 1, "steps": 2}})
    assert [p["progress"] for p in done["progress"]] == [1, 2]
    stopped = t.ask({"op": "call", "server": "web", "tool": "trigger-long-running-operation",
                     "arguments": {"duration": 30, "steps": 30}, "cancel_after_ms": 1500})
    assert stopped["cancelled"] is True
    # The server asks us for our roots (a request of its own, answered over HTTP): the workspace folder.
    roots = text_of(t.ask({"op": "call", "server": "web", "tool": "get-roots-list"}))
    assert "file://" + home in roots
    resources = t.ask({"op": "resources", "server": "web"})["resources"]
    assert t.ask({"op": "read", "server": "web", "uri": resources[0]["uri"]})["contents"]
    assert "simple-prompt" in {p["name"] for p in t.ask({"op": "prompts", "server": "web"})["prompts"]}
    assert t.close() == 0
    # Closing ended the server's session.
    assert "Received session termination request" in open(server_log).read()


def test_the_filesystem_server_lists_and_reads_inside_its_root_only(build_dir, tmp_path, filesystem_server):
    home = str(tmp_path / "home")
    workspace = tmp_path / "workspace"
    (workspace / "src").mkdir(parents=True)
    (workspace / "src" / "main.py").write_text("print('hi')\n")
    (tmp_path / "secret.txt").write_text("s3cr3t-value\n")
    write_config(home, {"files": {"command": "node", "args": [filesystem_server, str(workspace)]}})
    # The workspace is also the root the client offers (roots/list), as a session's would be.
    t = McpTool(build_dir, home, cwd=str(workspace))
    tools = {x["name"] for x in t.ask({"op": "tools", "server": "files"})["tools"]}
    assert {"list_directory", "read_text_file"} <= tools
    listing = text_of(t.ask({"op": "call", "server": "files", "tool": "list_directory",
                             "arguments": {"path": str(workspace / "src")}}))
    assert "main.py" in listing
    read = t.ask({"op": "call", "server": "files", "tool": "read_text_file",
                  "arguments": {"path": str(workspace / "src" / "main.py")}})
    assert text_of(read) == "print('hi')\n"
    outside = t.ask({"op": "call", "server": "files", "tool": "read_text_file",
                     "arguments": {"path": str(tmp_path / "secret.txt")}})
    assert outside["isError"] is True and "s3cr3t-value" not in text_of(outside)
    assert t.close() == 0
