"""A stand-in of the Meilisearch engine, speaking its HTTP API as the server
uses it (the wire format of tests/support/meilisearch_standin.h):
  GET  /health                               {"status": "available"}
  POST /indexes/<index>/documents            adds or replaces, answers 202 and a task
  GET  /indexes/<index>/documents/<id>       the document, 404 when missing
Besides the control routes of common.py:
  GET  /_documents                           every index's documents by id
"""
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def make_app():
    script = common.Script()
    indexes = {}
    tasks = [0]
    app = web.Application(client_max_size=64 * 1024 * 1024)
    common.add_control_routes(app, script)

    async def health(request):
        await script.record(request)
        return web.json_response({"status": "available"})

    async def add_documents(request):
        documents = await script.record(request)
        index = request.match_info["index"]
        for document in documents:
            indexes.setdefault(index, {})[str(document["id"])] = document
        tasks[0] += 1
        return web.json_response({"taskUid": tasks[0], "indexUid": index, "status": "enqueued",
                                  "type": "documentAdditionOrUpdate", "enqueuedAt": "2026-01-01T00:00:00Z"},
                                 status=202)

    async def get_document(request):
        await script.record(request)
        index, doc_id = request.match_info["index"], request.match_info["id"]
        if index not in indexes:
            return web.json_response({"message": f"Index `{index}` not found.", "code": "index_not_found"},
                                     status=404)
        if doc_id not in indexes[index]:
            return web.json_response({"message": f"Document `{doc_id}` not found.", "code": "document_not_found",
                                      "type": "invalid_request"}, status=404)
        return web.json_response(indexes[index][doc_id])

    async def documents(request):
        return web.json_response(indexes)

    app.router.add_get("/health", health)
    app.router.add_post("/indexes/{index}/documents", add_documents)
    app.router.add_get("/indexes/{index}/documents/{id}", get_document)
    app.router.add_get("/_documents", documents)
    return app


if __name__ == "__main__":
    common.main(make_app)
