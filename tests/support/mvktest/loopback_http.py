#!/usr/bin/python3
"""Loopback HTTP peers for the transport tests: an origin server that records every request's
exact bytes and answers by path, or a forward proxy that records request lines and CONNECT
targets. Prints "port N" once listening; ends when its standard input closes.

  loopback_http.py --record FILE [--tls CERT KEY] [--pac FILE] [--answers FILE] [--proxy [--auth USER:PASS]]

Origin paths: /echo (the decoded request body), /bytes/N, /bytes-close/N (no Content-Length),
/bytes-chunked/N, /announce/N (Content-Length N, then nothing), /gzip, /stream/cl and
/stream/nocl (three pieces 400 ms apart), /hang, /status/N, /proxy.pac; and the paths of the answers
file, a JSON object {path: {"status": N, "body": text, "delay": seconds}} read anew for every request;
an entry {"raw": base64, "pieces": [sizes], "interval": seconds, "hold": seconds} sends those bytes
as the whole answer, in pieces.
"""
import base64
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time

GZIP_TEXT = b"hello gzip " * 100
PIECES = [b"first;", b"second;", b"third;"]
lock = threading.Lock()


def record(path, entry):
    with lock, open(path, "a") as out:
        out.write(json.dumps(entry) + "\n")


def read_head(conn, buffered):
    while b"\r\n\r\n" not in buffered:
        more = conn.recv(65536)
        if not more:
            return None, buffered
        buffered += more
    end = buffered.index(b"\r\n\r\n") + 4
    return buffered[:end], buffered[end:]


def read_exact(conn, buffered, size):
    while len(buffered) < size:
        more = conn.recv(65536)
        if not more:
            break
        buffered += more
    return buffered[:size], buffered[size:]


def read_line(conn, buffered):
    while b"\r\n" not in buffered:
        more = conn.recv(65536)
        if not more:
            return None, buffered
        buffered += more
    end = buffered.index(b"\r\n") + 2
    return buffered[:end], buffered[end:]


def header(head, name):
    for line in head.split(b"\r\n")[1:]:
        if b":" in line and line.split(b":", 1)[0].strip().lower() == name:
            return line.split(b":", 1)[1].strip()
    return None


def read_body(conn, head, buffered):
    """The body as sent (raw) and as meant (decoded)."""
    encoding = header(head, b"transfer-encoding")
    if encoding is not None and encoding.lower() == b"chunked":
        raw, decoded = b"", b""
        while True:
            line, buffered = read_line(conn, buffered)
            if line is None:
                return raw, decoded, buffered
            raw += line
            size = int(line.split(b";")[0].strip(), 16)
            if size == 0:
                end, buffered = read_line(conn, buffered)
                raw += end or b""
                return raw, decoded, buffered
            data, buffered = read_exact(conn, buffered, size + 2)
            raw += data
            decoded += data[:size]
    length = header(head, b"content-length")
    if length is None:
        return b"", b"", buffered
    data, buffered = read_exact(conn, buffered, int(length))
    return data, data, buffered


def answer(conn, status, body=b"", extra=(), length=True):
    head = b"HTTP/1.1 %d X\r\n" % status
    for line in extra:
        head += line + b"\r\n"
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    conn.sendall(head + b"\r\n" + body)


def origin(conn, args):
    buffered = b""
    head, buffered = read_head(conn, buffered)
    if head is None:
        return
    raw, decoded, buffered = read_body(conn, head, buffered)
    record(args["record"], {"head": head.decode("latin-1"), "raw": base64.b64encode(raw).decode(),
                            "body": base64.b64encode(decoded).decode()})
    target = head.split(b" ")[1].decode()
    path = target.split("?")[0]
    if "://" in path:  # reached through a proxy that forwards the absolute form unchanged
        path = "/" + path.split("://", 1)[1].split("/", 1)[1]
    parts = path.strip("/").split("/")
    answers = {}
    if args.get("answers"):
        with open(args["answers"]) as listing:
            answers = json.load(listing)
    if path in answers and "raw" in answers[path]:
        # The whole answer as given, in pieces of the sizes listed (the last size repeats),
        # with a pause between pieces, then held open for a while.
        chosen = answers[path]
        data = base64.b64decode(chosen["raw"])
        sizes = chosen.get("pieces") or [max(len(data), 1)]
        at, i = 0, 0
        while at < len(data):
            size = sizes[min(i, len(sizes) - 1)]
            conn.sendall(data[at:at + size])
            at, i = at + size, i + 1
            if at < len(data):
                time.sleep(chosen.get("interval", 0))
        time.sleep(chosen.get("hold", 0))
    elif path in answers:
        chosen = answers[path]
        time.sleep(chosen.get("delay", 0))
        answer(conn, chosen.get("status", 200), chosen.get("body", "").encode("utf-8", "surrogateescape"),
               extra=[b"Content-Type: application/json"])
    elif path == "/echo":
        answer(conn, 200, decoded)
    elif parts[0] == "bytes":
        answer(conn, 200, b"x" * int(parts[1]))
    elif parts[0] == "bytes-close":
        answer(conn, 200, b"x" * int(parts[1]), length=False)
    elif parts[0] == "bytes-chunked":
        body, size = b"", int(parts[1])
        while size > 0:
            piece = min(size, 1000)
            body += b"%X\r\n" % piece + b"x" * piece + b"\r\n"
            size -= piece
        answer(conn, 200, body + b"0\r\n\r\n", extra=[b"Transfer-Encoding: chunked"], length=False)
    elif parts[0] == "announce":
        conn.sendall(b"HTTP/1.1 200 X\r\nContent-Length: %d\r\n\r\n" % int(parts[1]))
        time.sleep(5)
    elif path == "/gzip":
        answer(conn, 200, gzip.compress(GZIP_TEXT), extra=[b"Content-Encoding: gzip"])
    elif parts[0] == "stream":
        with_length = parts[1] == "cl"
        head = b"HTTP/1.1 200 X\r\nContent-Type: text/event-stream\r\n"
        if with_length:
            head += b"Content-Length: %d\r\n" % sum(len(p) for p in PIECES)
        conn.sendall(head + b"\r\n")
        for i, piece in enumerate(PIECES):
            if i > 0:
                time.sleep(0.4)
            conn.sendall(piece)
        if not with_length:
            time.sleep(3)
    elif path == "/hang":
        conn.sendall(b"HTTP/1.1 200 X\r\n\r\n")
        time.sleep(10)
    elif parts[0] == "status":
        answer(conn, int(parts[1]))
    elif path == "/proxy.pac" and args.get("pac"):
        with open(args["pac"], "rb") as pac:
            answer(conn, 200, pac.read(), extra=[b"Content-Type: application/x-ns-proxy-autoconfig"])
    else:
        answer(conn, 404)


def relay(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def forward_proxy(conn, args):
    head, buffered = read_head(conn, b"")
    if head is None:
        return
    line = head.split(b"\r\n")[0].decode("latin-1")
    credentials = header(head, b"proxy-authorization")
    record(args["record"], {"line": line, "auth": (credentials or b"").decode("latin-1")})
    method, target, _ = line.split(" ")
    if args.get("auth") and credentials != b"Basic " + base64.b64encode(args["auth"].encode()):
        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"mvk\"\r\n"
                     b"Content-Length: 20\r\n\r\nproxy login required")
        return
    if method == "CONNECT":
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    else:
        rest = target.split("://", 1)[1]
        authority, path = (rest.split("/", 1) + [""])[:2]
        host, port = (authority.rsplit(":", 1) + ["80"])[:2] if ":" in authority else (authority, "80")
        upstream = socket.create_connection((host, int(port)))
        upstream.sendall(head.replace(target.encode(), b"/" + path.encode(), 1) + buffered)
    back = threading.Thread(target=relay, args=(upstream, conn), daemon=True)
    back.start()
    relay(conn, upstream)
    back.join()
    upstream.close()


def serve(conn, args, context):
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        (forward_proxy if args.get("proxy") else origin)(conn, args)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    argv = sys.argv[1:]
    args = {}
    while argv:
        name = argv.pop(0)
        if name == "--record":
            args["record"] = argv.pop(0)
        elif name == "--tls":
            args["tls"] = (argv.pop(0), argv.pop(0))
        elif name == "--pac":
            args["pac"] = argv.pop(0)
        elif name == "--answers":
            args["answers"] = argv.pop(0)
        elif name == "--proxy":
            args["proxy"] = True
        elif name == "--auth":
            args["auth"] = argv.pop(0)
        else:
            sys.exit("unknown argument " + name)
    context = None
    if "tls" in args:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args["tls"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("port %d" % listener.getsockname()[1], flush=True)
    # Ends with the test that started it: its standard input closes.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            break
        threading.Thread(target=serve, args=(conn, args, context), daemon=True).start()


if __name__ == "__main__":
    main()
