"""Reference for bench_health.sh: the smallest ASGI application answering
GET /health with {"status": "ok"}, served by uvicorn."""

BODY = b'{"status":"ok"}'


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    if scope["path"] == "/health" and scope["method"] == "GET":
        status, body = 200, BODY
    else:
        status, body = 404, b'{"detail":"Not Found"}'
    await send({
        "type": "http.response.start",
        "status": status,
        "headers": [(b"content-type", b"application/json"),
                    (b"content-length", str(len(body)).encode())],
    })
    await send({"type": "http.response.body", "body": body})
