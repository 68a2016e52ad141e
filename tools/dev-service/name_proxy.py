"""A forward HTTP proxy that gives the stand-in any host name.

A page cannot reach a host name that resolves nowhere, yet the end-to-end tests need pages
whose origins only look like the site's: its host followed by more labels, or its address
with one more digit. With this proxy as the app's `http_proxy`, every plain-HTTP request is
sent to the stand-in's own loopback address on the port it names; the host name stays what the
page asked for, so the document's origin is the lookalike one. Only the stand-in's own ports
are reachable through it, and HTTPS tunnels are refused.
"""

import socket
import socketserver
import threading
from urllib.parse import urlsplit

HEAD_LIMIT = 64 * 1024


def _pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(65536)
            if not data or len(head) > HEAD_LIMIT:
                return
            head += data
        request_line, rest = head.split(b"\r\n", 1)
        try:
            method, target, version = request_line.decode("ascii").split(" ")
            url = urlsplit(target)
            port = url.port or 80
        except ValueError:
            return self.refuse(client, "400 Bad Request")
        if url.scheme != "http" or port not in self.server.ports:
            return self.refuse(client, "403 Forbidden")
        path = (url.path or "/") + (f"?{url.query}" if url.query else "")
        try:
            upstream = socket.create_connection((self.server.bind, port), timeout=10)
        except OSError:
            return self.refuse(client, "502 Bad Gateway")
        with upstream:
            upstream.settimeout(None)
            upstream.sendall(f"{method} {path} {version}\r\n".encode("ascii") + rest)
            back = threading.Thread(target=_pipe, args=(upstream, client), daemon=True)
            back.start()
            _pipe(client, upstream)
            back.join()

    @staticmethod
    def refuse(client, status):
        client.sendall(f"HTTP/1.0 {status}\r\nContent-Length: 0\r\n\r\n".encode("ascii"))


class NameProxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, bind, port, upstream_ports):
        super().__init__((bind, port), _Handler)
        self.bind = bind
        self.ports = set(upstream_ports)
        self.role = "name proxy"
