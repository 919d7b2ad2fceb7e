"""The reference for bench_models.sh: a plain aiohttp client reading and
parsing the same event stream (lines, "data: " events, JSON, the delta's
content), timed by the processor time of its process.
Usage: bench_models_reference.py <api base URL> <deltas> <runs>"""
import asyncio
import json
import sys
import time

import aiohttp


async def one_run(base):
    async with aiohttp.ClientSession() as session:
        body = {"model": "gpt-4", "messages": [{"role": "user", "content": "Count"}], "stream": True}
        async with session.post(base + "/chat/completions", json=body,
                                headers={"Authorization": "Bearer sk-bench"}) as response:
            start = time.process_time()
            deltas = 0
            text = []
            async for line in response.content:
                line = line.strip()
                if not line.startswith(b"data: "):
                    continue
                data = line[6:]
                if data == b"[DONE]":
                    break
                delta = json.loads(data)["choices"][0]["delta"]
                deltas += 1
                if delta.get("content") is not None:
                    text.append(delta["content"])
            return deltas, time.process_time() - start


def main():
    base, expected, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    best, deltas = None, 0
    for _ in range(runs):
        deltas, cpu = asyncio.run(one_run(base))
        if deltas < expected:
            sys.exit(f"only {deltas} deltas")
        best = cpu if best is None else min(best, cpu)
    print(json.dumps({"deltas": deltas, "cpu_seconds": best}))


if __name__ == "__main__":
    main()
