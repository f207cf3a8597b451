"""The HTTP plumbing of the web-API fakes: request bodies moved in 1 MiB
pieces (a large upload is never held whole), answers with their length, and
the TLS material of the fakes that speak HTTPS."""
import json
import os
import shutil
import ssl
import subprocess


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


def make_tls(spool):
    """A CA and a 127.0.0.1 certificate it signs, made with openssl under
    <spool>/tls; the CA's certificate is copied to <spool>/ca.pem. Returns the
    server context."""
    tls = os.path.join(spool, "tls")
    os.makedirs(tls, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=tls, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Vellora test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "host.key", "-out", "host.csr",
        "-subj", "/CN=127.0.0.1")
    with open(os.path.join(tls, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "host.pem", "-days", "2", "-extfile", "ext.cnf")
    shutil.copy(os.path.join(tls, "ca.pem"), os.path.join(spool, "ca.pem"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(tls, "host.pem"), os.path.join(tls, "host.key"))
    return ctx
