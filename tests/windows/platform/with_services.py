#!/usr/bin/env python3
"""Runs a Windows test program beside the servers it talks to on 127.0.0.1.

    with_services.py -- COMMAND...      (e.g. -- scripts/wine-run.sh build/windows/x.exe)

Starts, on the Linux side and on free ports:
  - the stand-in service (tools/dev-service/server.py), the site the service client is tested on;
  - three HTTPS servers with throwaway self-signed certificates made by the openssl tool, made
    out to localhost ("name"), to 127.0.0.1 ("ip") and to another host name ("dns"), and one
    plain HTTP server. Each answers a match status, takes an upload, and on the match id
    "trickle" sends its body one byte per 100 ms.
Their addresses and certificates reach the test through environment variables (Wine passes the
environment on): QUORVANE_TEST_SITE, QUORVANE_TEST_PLAIN, QUORVANE_TEST_TLS_{NAME,IP,DNS}, and
QUORVANE_TEST_TLS_{NAME,IP,DNS}_CERT as Windows paths (Z:\\...).
The test, not this script, decides pass or fail: its exit code is ours. Wine could start these
servers itself, but it loses a Unix program's exit code and cannot stop it; so they live here.
"""

import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
STATUS = re.compile(r"^/api/kelvarne/match/([^/]+)/status$")
AUDIT = re.compile(r"^/api/kelvarne/match/([^/]+)/audit$")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path: Path) -> str:
    # Wine shows the Unix root as drive Z:.
    return "Z:" + str(path).replace("/", "\\")


def make_certificate(folder: Path, name: str, alt_name: str) -> tuple:
    cert, key = folder / f"{name}.pem", folder / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=quorvane-test", "-addext", f"subjectAltName={alt_name}",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        match = STATUS.match(self.path)
        if not match:
            self.send_error(404)
            return
        body = json.dumps({"id": match.group(1), "game": "g", "status": "in_progress",
                           "mode": "5v5", "team_a_id": "a", "team_b_id": "b"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if match.group(1) != "trickle":
            self.wfile.write(body)
            return
        try:
            for byte in body.ljust(300):
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass

    def do_POST(self):
        if not AUDIT.match(self.path):
            self.send_error(404)
            return
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()


def start_server(cert=None, key=None) -> tuple:
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


def start_stand_in(state: Path):
    for _ in range(5):
        site, other = free_port(), free_port()
        process = subprocess.Popen(
            [sys.executable, str(REPO / "tools/dev-service/server.py"), "--site-port", str(site),
             "--other-port", str(other), "--state-dir", str(state)],
            stdout=subprocess.PIPE, text=True)
        line = process.stdout.readline()
        if line.startswith("dev-service:"):
            return process, site
        process.wait()  # a port was taken meanwhile: try others
    sys.exit("with_services: the stand-in service did not start")


def main(argv) -> int:
    if "--" not in argv:
        sys.exit(__doc__)
    command = argv[argv.index("--") + 1:]
    with tempfile.TemporaryDirectory(prefix="quorvane-win-services-") as temp:
        folder = Path(temp)
        ip_cert, ip_key = make_certificate(folder, "ip", "IP:127.0.0.1")
        dns_cert, dns_key = make_certificate(folder, "dns", "DNS:elsewhere.invalid")
        name_cert, name_key = make_certificate(folder, "name", "DNS:localhost")
        servers = [start_server(ip_cert, ip_key), start_server(dns_cert, dns_key), start_server(),
                   start_server(name_cert, name_key)]
        (_, ip_port), (_, dns_port), (_, plain_port), (_, name_port) = servers
        stand_in, site_port = start_stand_in(folder / "stand-in")
        env = dict(os.environ,
                   QUORVANE_TEST_SITE=f"http://127.0.0.1:{site_port}",
                   QUORVANE_TEST_TLS_IP=f"https://127.0.0.1:{ip_port}",
                   QUORVANE_TEST_TLS_DNS=f"https://127.0.0.1:{dns_port}",
                   QUORVANE_TEST_PLAIN=f"http://127.0.0.1:{plain_port}",
                   QUORVANE_TEST_TLS_NAME=f"https://localhost:{name_port}",
                   QUORVANE_TEST_TLS_NAME_CERT=windows_path(name_cert),
                   QUORVANE_TEST_TLS_IP_CERT=windows_path(ip_cert),
                   QUORVANE_TEST_TLS_DNS_CERT=windows_path(dns_cert))
        try:
            return subprocess.call(command, env=env)
        finally:
            stand_in.terminate()
            stand_in.wait()
            for server, _ in servers:
                server.shutdown()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
