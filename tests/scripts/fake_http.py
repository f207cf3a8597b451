"""The HTTP plumbing of the web-API fakes: request bodies moved in 1 MiB
pieces (a large upload is never held whole) and answers with their length."""
import json


def copy_body(rfile, n, out=None):
    """Reads n bytes of the request body into the file object out (or drops them)."""
    left = n
    while left:
        chunk = rfile.read(min(left, 1 << 20))
        if not chunk:
            raise ConnectionError("short body")
        if out is not None:
            out.write(chunk)
        left -= len(chunk)


def write_answer(handler, status, data=b"", headers=None, ctype=None):
    """One whole answer: a dict or list as JSON, bytes as they are; no
    Content-Type header when ctype is None."""
    if isinstance(data, (dict, list)):
        data = json.dumps(data).encode()
    handler.send_response(status)
    if ctype is not None:
        handler.send_header("Content-Type", ctype)
    for k, v in (headers or {}).items():
        handler.send_header(k, v)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)
