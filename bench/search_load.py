"""/health while the context index works: during a session start on 1,001
files of 1 MB (the first, which reads them, and the next, which finds them
unchanged), and while 32 connections send the longest allowed worst-case
searches to a 10,000-document index (ten workspaces of 1,000 files); and the
latency of those searches from one connection at a time. Prints a table.

Usage: search_load.py <tavrel-server binary> <scratch folder> [seconds]"""
import asyncio
import http.client
import json
import multiprocessing
import os
import random
import socket
import subprocess
import sys
import time
import urllib.parse

import websockets

SERVER, SCRATCH = sys.argv[1], sys.argv[2]
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
WORDS = ("self return import def class the in int str list dict main config socket client server parse read "
         "write open close value index search query token file path name data error test run load save").split()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def get(port, target, connection=None):
    c = connection or http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", target, headers={"Host": f"127.0.0.1:{port}"})
    r = c.getresponse()
    body = r.read()
    if connection is None:
        c.close()
    return r.status, body


def poll_health(port, stop, out):
    """/health one after the other (a new connection each, as a monitor
    would), 2 ms apart, until `stop`; each time in ms goes to `out`."""
    times = []
    while not stop.is_set():
        started = time.monotonic()
        get(port, "/health")
        times.append((time.monotonic() - started) * 1000)
        time.sleep(0.002)
    out.put(times)


class Health:
    def __init__(self, port):
        self.stop, self.out = multiprocessing.Event(), multiprocessing.Queue()
        self.process = multiprocessing.Process(target=poll_health, args=(port, self.stop, self.out))

    def __enter__(self):
        self.process.start()
        time.sleep(0.2)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.times = self.out.get()
        self.process.join()


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else float("nan")


async def open_session(port, workspace):
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/ide/ws", max_size=None)
    for _ in range(3):
        await ws.recv()
    await ws.send(json.dumps({"messageType": "workspaceDirectory", "data": {"workspaceDirectory": workspace}}))
    await ws.send(json.dumps({"messageType": "uniqueId", "data": {"uniqueId": "bench"}}))
    await ws.send(json.dumps({"messageType": "getSessionId", "data": {}}))
    while True:
        frame = json.loads(await ws.recv())
        if frame["messageType"] == "getUserSecret":  # the configuration's model asks for its key
            await ws.send(json.dumps({"messageType": "getUserSecret", "data": {"value": "sk-bench"}}))
        if frame["messageType"] == "getSessionId":
            return ws, frame["data"]["sessionId"]


def worst_queries():
    letters = " ".join(chr(ord("a") + i % 26) for i in range(32))
    pairs = " ".join(chr(ord("a") + i % 26) + chr(ord("a") + i * 7 % 26) for i in range(32))
    dotted = ".".join(["e"] * 500)[:1000]
    common = " ".join(WORDS[i % 8] for i in range(32))
    prefixes = " ".join(["re.se.in.de.co.pr.st.ma.fo"] * 32)[:1000]
    return [letters, pairs, dotted, common, prefixes, "e" * 1000,
            "s e t i n r o a l c u d p m h g b f y w k v x z q j 0 1 2 3 4 5"]


def typed_queries():
    return ["s", "e", "in", "re", "ma", "sel", "def", "sock", "config", "main", "parse read", "index search",
            "file path", "xyzzy"]


def main():
    os.makedirs(SCRATCH, exist_ok=True)
    home = os.path.join(SCRATCH, "home")
    os.makedirs(os.path.join(home, ".tavrel"), exist_ok=True)
    with open(os.path.join(home, ".tavrel", "config.py"), "w") as f:
        f.write("from tavreldev import TavrelConfig\nconfig = TavrelConfig(allow_anonymous_telemetry=False)\n")
    big = os.path.join(SCRATCH, "big")
    os.makedirs(big, exist_ok=True)
    rng = random.Random(7)
    line = " ".join(rng.choice(WORDS) for _ in range(12)) + "\n"
    block = (line * (1048576 // len(line) + 1))[:1048576]
    for i in range(1001):
        with open(os.path.join(big, f"file_{i:04}.py"), "w") as f:
            f.write(block)
    small = []
    for w in range(10):
        folder = os.path.join(SCRATCH, f"ws{w}")
        os.makedirs(folder, exist_ok=True)
        for i in range(1000):
            with open(os.path.join(folder, f"{rng.choice(WORDS)}_{i}.py"), "w") as f:
                f.write("\n".join(" ".join(rng.choice(WORDS) for _ in range(10)) for _ in range(30)))
        small.append(folder)

    port = free_port()
    env = {**os.environ, "HOME": home}
    for key in ("TAVREL_MEILISEARCH_URL", "TAVREL_MEILISEARCH_SHA256"):
        env.pop(key, None)
    env["TAVREL_MEILISEARCH_HOST"] = f"http://127.0.0.1:{free_port()}"  # nothing there
    server = subprocess.Popen([SERVER, "--port", str(port)], env=env, stderr=subprocess.DEVNULL)
    rows = []
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)

        async def start(workspace):
            started = time.monotonic()
            ws, sid = await open_session(port, workspace)
            return ws, sid, (time.monotonic() - started) * 1000

        async def starts():
            held = []
            empty = os.path.join(SCRATCH, "empty")
            os.makedirs(empty, exist_ok=True)
            # The process's first start also loads the configuration's
            # interpreter: an empty workspace shows that part alone.
            for label, folder in (("first start, empty workspace", empty),
                                  ("start on 1,001 files of 1 MB", big), ("next start, files unchanged", big)):
                with Health(port) as h:
                    ws, sid, took = await start(folder)
                await ws.close()
                rows.append((f"/health during {label}", pct(h.times, 50), pct(h.times, 99), max(h.times),
                             f"start took {took:.0f} ms"))
            for folder in small:
                ws, sid, _ = await start(folder)
                held.append((ws, sid))
            return held

        loop = asyncio.new_event_loop()
        held = loop.run_until_complete(starts())
        sid = held[0][1]
        target = lambda q: "/context/search?" + urllib.parse.urlencode({"session_id": sid, "q": q, "limit": 100})

        # One connection: at 50 queries a second (faster than anyone types),
        # what a user meets; back to back, what the share of the loop allows.
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for label, queries, pause in (("typed queries, 20 ms apart", typed_queries(), 0.02),
                                      ("worst-case queries, 20 ms apart", worst_queries(), 0.02),
                                      ("worst-case queries, back to back", worst_queries(), 0.0)):
            times, partial, busy = [], 0, 0
            for i in range(400):
                started = time.monotonic()
                status, body = get(port, target(queries[i % len(queries)]), c)
                times.append((time.monotonic() - started) * 1000)
                if status == 200:
                    partial += json.loads(body)["partial"]
                else:
                    busy += 1
                time.sleep(pause)
            rows.append((label, pct(times, 50), pct(times, 99), max(times),
                         f"{partial * 100 // len(times)}% partial, {busy} of {len(times)} answered 503 (busy)"))
        c.close()

        # 32 connections of worst-case queries, /health beside them.
        script = os.path.join(SCRATCH, "worst.lua")
        with open(script, "w") as f:
            paths = ",".join(json.dumps(target(q)) for q in worst_queries())
            f.write("local paths = {" + paths + "}\nlocal n = 0\n"
                    "request = function() n = n + 1\n"
                    "  return wrk.format('GET', paths[n % #paths + 1], {Host = '127.0.0.1:" + str(port) + "'}) end\n"
                    "local counts = {}\n"
                    "response = function(status) counts[status] = (counts[status] or 0) + 1 end\n"
                    "done = function() end\n")
        with Health(port) as h:
            out = subprocess.run(["wrk", "-t2", "-c32", f"-d{SECONDS:.0f}s", "--latency", "-s", script,
                                  f"http://127.0.0.1:{port}"], capture_output=True, text=True).stdout
        p99 = next((l.split()[1] for l in out.splitlines() if l.strip().startswith("99%")), "?")
        rps = next((l.split()[1] for l in out.splitlines() if l.startswith("Requests/sec")), "?")
        non2xx = next((l.split()[-1] for l in out.splitlines() if "Non-2xx" in l), "0")
        rows.append(("/health, 32 conn. of worst queries", pct(h.times, 50), pct(h.times, 99), max(h.times),
                     f"queries: {rps}/s, p99 {p99}, {non2xx} answered 503 (busy)"))
        for ws, _ in held:
            loop.run_until_complete(ws.close())
    finally:
        server.terminate()
        server.wait()

    print(f"{'':<44}{'p50 ms':>9}{'p99 ms':>9}{'max ms':>9}")
    for name, p50, p99, top, note in rows:
        print(f"{name:<44}{p50:9.2f}{p99:9.2f}{top:9.2f}  {note}")
    print("goals: /health under 10 ms at every moment; any allowed query p99 under 5 ms")


if __name__ == "__main__":
    main()
