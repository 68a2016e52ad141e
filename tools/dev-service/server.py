#!/usr/bin/env python3
"""Local stand-in of the Quorvane service, for development runs and the end-to-end tests.

One process serves two origins on loopback: the site (default http://127.0.0.1:47801), which
the app is built to open, and a second origin (default http://127.0.0.1:47802) that the app must
treat as foreign. See README.md for the routes.
"""

import argparse
import ipaddress
import json
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, unquote, urlsplit

import service_api
from name_proxy import NameProxy

HERE = Path(__file__).resolve().parent
STATIC_DIR = HERE / "static"
SCENARIO_DIR = HERE / "scenarios"

SCENARIO_NAME = re.compile(r"^[a-z0-9][a-z0-9-]{0,63}$")
RUN_ID = re.compile(r"^[A-Za-z0-9_-]{1,64}$")
TAG = re.compile(r"^[A-Za-z0-9_.:-]{1,64}$")
MAX_BODY = 1 << 20
# A result may carry a whole audit archive in Base64 (read_audit_zip).
MAX_RESULT = 64 << 20
CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
    ".svg": "image/svg+xml",
}


class Store:
    """What the stand-in remembers; shared by both origins' servers."""

    def __init__(self, state_dir: Path, site: str, other: str):
        self.site = site
        self.other = other
        self.results_dir = state_dir / "results"
        self.results_dir.mkdir(parents=True, exist_ok=True)
        self._lock = threading.Lock()
        self._next = None  # {"location": str, "once": bool}
        self._root_loads = 0
        self.service = service_api.ServiceState(state_dir)

    # --- results of scenario runs: one JSON line per record, so a crash loses nothing -------
    def add_result(self, run: str, record: dict) -> None:
        line = json.dumps(record, ensure_ascii=False, sort_keys=True)
        with self._lock:
            with open(self.results_dir / f"{run}.jsonl", "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def results(self, run: str) -> list:
        with self._lock:
            try:
                text = (self.results_dir / f"{run}.jsonl").read_text(encoding="utf-8")
            except FileNotFoundError:
                return []
        return [json.loads(line) for line in text.splitlines() if line]

    # --- where the site root sends the next load ---------------------------------------------
    def set_next(self, location: str, once: bool) -> None:
        with self._lock:
            self._next = {"location": location, "once": once}

    def reset_next(self) -> None:
        with self._lock:
            self._next = None

    def take_next(self):
        """Counts a load of the site root and returns where to send it (None: the console)."""
        with self._lock:
            self._root_loads += 1
            current = self._next
            if current and current["once"]:
                self._next = None
            return current["location"] if current else None

    def control_state(self) -> dict:
        with self._lock:
            return {"next": self._next, "rootLoads": self._root_loads}


def scenario_names() -> list:
    return sorted(p.stem for p in SCENARIO_DIR.glob("*.js") if SCENARIO_NAME.match(p.stem))


def script_json(value) -> str:
    # Safe inside a <script> element.
    return json.dumps(value).replace("<", "\\u003c")


class Handler(BaseHTTPRequestHandler):
    server_version = "QuorvaneDevService/1"
    # HTTP/1.0: one request per connection keeps the threads short-lived and the log readable.
    protocol_version = "HTTP/1.0"

    @property
    def role(self) -> str:
        return self.server.role  # "site" or "other"

    @property
    def store(self) -> Store:
        return self.server.store

    def log_message(self, fmt, *args):
        stamp = time.strftime("%H:%M:%S")
        sys.stderr.write(f"[{self.role} {stamp}] {self.address_string()} {fmt % args}\n")

    def log_request(self, code="-", size="-"):
        # Quiet: the app's calls to the service API and changes made through /control, not the
        # pages, their files, scenario results or the console's polling every 3 s.
        if self.server.quiet and not self.worth_telling():
            return
        super().log_request(code, size)

    def worth_telling(self) -> bool:
        path = urlsplit(self.path).path
        return path.startswith("/api/") or (self.command == "POST" and path.startswith("/control/"))

    # --- responses -------------------------------------------------------------------------
    def send_body(self, status, body: bytes, content_type: str, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        # Every page is fresh: a test must never see a previous run's copy.
        self.send_header("Cache-Control", "no-store")
        # Scenario frames post results from other origins, sandboxed ones from "null".
        self.send_header("Access-Control-Allow-Origin", "*")
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value):
        self.send_body(status, json.dumps(value, indent=1).encode(), "application/json")

    def send_error_json(self, status, message):
        self.send_json(status, {"error": message})

    def send_file(self, path: Path):
        ctype = CONTENT_TYPES.get(path.suffix)
        if ctype is None or not path.is_file():
            return self.send_error_json(HTTPStatus.NOT_FOUND, "no such file")
        self.send_body(HTTPStatus.OK, path.read_bytes(), ctype)

    def read_body(self, limit=MAX_BODY) -> bytes:
        if "100-continue" in self.headers.get("Expect", "").lower():
            # We speak HTTP/1.0, so the server class never says "go on"; without this a client
            # that asked would hold the body back for its own time-out first.
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wfile.flush()
        if self.headers.get("Transfer-Encoding", "").strip().lower() == "chunked":
            return self.read_chunked(limit)
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > limit:
            raise ValueError("missing or oversized body")
        raw = self.rfile.read(length)
        if len(raw) != length:
            raise ValueError("the body ended early")
        return raw

    def read_chunked(self, limit) -> bytes:
        chunks, total = [], 0
        while True:
            size = int(self.rfile.readline(1024).split(b";")[0].strip() or b"x", 16)
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return b"".join(chunks)
            total += size
            if total > limit:
                raise ValueError("oversized body")
            chunks.append(self.rfile.read(size))
            self.rfile.readline(1024)

    def read_json(self, limit=MAX_BODY):
        raw = self.read_body(limit)
        return json.loads(raw.decode("utf-8")) if raw.strip() else {}

    # --- routing ---------------------------------------------------------------------------
    def do_HEAD(self):
        self.do_GET()

    def do_OPTIONS(self):
        self.send_body(HTTPStatus.NO_CONTENT, b"", "text/plain", {
            "Access-Control-Allow-Methods": "GET, POST",
            "Access-Control-Allow-Headers": "Content-Type",
        })

    def do_GET(self):
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query)
        if path == "/":
            return self.get_root()
        if path == "/console" and self.role == "site":
            return self.send_file(STATIC_DIR / "console.html")
        if path == "/healthz":
            return self.send_json(HTTPStatus.OK, {
                "role": self.role, "site": self.store.site, "other": self.store.other})
        if path.startswith("/static/"):
            return self.send_named_file(STATIC_DIR, path[len("/static/"):])
        if path.startswith("/scenarios/"):
            return self.send_named_file(SCENARIO_DIR, path[len("/scenarios/"):])
        if path.startswith("/scenario/"):
            return self.get_scenario(path[len("/scenario/"):], query)
        if path.startswith("/results/"):
            run = path[len("/results/"):]
            if not RUN_ID.match(run):
                return self.send_error_json(HTTPStatus.BAD_REQUEST, "bad run id")
            return self.send_json(HTTPStatus.OK, self.store.results(run))
        if path.startswith("/control/") and self.role == "site":
            return self.get_control(path[len("/control/"):])
        if path.startswith("/api/") and self.role == "site":
            return self.service_api()
        self.send_error_json(HTTPStatus.NOT_FOUND, f"nothing at {path}")

    def do_POST(self):
        path = urlsplit(self.path).path
        if path.startswith("/results/"):
            return self.post_result(path[len("/results/"):])
        if path.startswith("/control/") and self.role == "site":
            return self.post_control(path[len("/control/"):])
        if path.startswith("/api/") and self.role == "site":
            return self.service_api()
        self.send_error_json(HTTPStatus.NOT_FOUND, f"nothing at {path}")

    # --- the site root ---------------------------------------------------------------------
    def get_root(self):
        if self.role != "site":
            links = "".join(
                f'<li><a href="/scenario/{n}">{n}</a></li>' for n in scenario_names())
            body = ("<!doctype html><meta charset=utf-8><title>Second origin</title>"
                    "<link rel=stylesheet href=/static/console.css><main>"
                    f"<h1>Second origin</h1><p>{self.store.other}: a foreign origin for the app."
                    f"</p><ul>{links}</ul></main>")
            return self.send_body(HTTPStatus.OK, body.encode(), CONTENT_TYPES[".html"])
        location = self.store.take_next()
        if location:
            return self.send_body(HTTPStatus.FOUND, b"", "text/plain", {"Location": location})
        self.send_file(STATIC_DIR / "console.html")

    def send_named_file(self, folder: Path, name: str):
        # Flat folders only: a name with a separator or a leading dot is never a file of ours.
        if not name or "/" in name or "\\" in name or name.startswith("."):
            return self.send_error_json(HTTPStatus.NOT_FOUND, "no such file")
        self.send_file(folder / name)

    # --- scenario pages ----------------------------------------------------------------------
    def get_scenario(self, name, query):
        if not SCENARIO_NAME.match(name) or not (SCENARIO_DIR / f"{name}.js").is_file():
            return self.send_error_json(HTTPStatus.NOT_FOUND, f"no scenario {name!r}")
        run = query.get("run", ["adhoc"])[0]
        tag = query.get("tag", ["top"])[0]
        if not RUN_ID.match(run) or not TAG.match(tag):
            return self.send_error_json(HTTPStatus.BAD_REQUEST, "bad run id or tag")
        config = {"name": name, "run": run, "tag": tag,
                  "site": self.store.site, "other": self.store.other}
        body = (
            "<!doctype html>\n<html><head><meta charset=utf-8>"
            f"<title>Scenario {name}</title>"
            "<link rel=stylesheet href=/static/console.css></head>\n"
            f"<body><main><h1>Scenario <code>{name}</code></h1>"
            "<ol id=steps class=steps></ol></main>\n"
            f"<script>window.__scenario = {script_json(config)};</script>\n"
            "<script src=/static/scenario.js></script>\n"
            f"<script src=/scenarios/{name}.js></script>\n"
            "</body></html>\n")
        self.send_body(HTTPStatus.OK, body.encode(), CONTENT_TYPES[".html"])

    def post_result(self, run):
        if not RUN_ID.match(run):
            return self.send_error_json(HTTPStatus.BAD_REQUEST, "bad run id")
        try:
            record = self.read_json(MAX_RESULT)
        except (ValueError, UnicodeDecodeError) as e:
            return self.send_error_json(HTTPStatus.BAD_REQUEST, f"not JSON: {e}")
        if not isinstance(record, dict):
            return self.send_error_json(HTTPStatus.BAD_REQUEST, "a result is a JSON object")
        record["receivedBy"] = self.role
        record["receivedAt"] = time.time()
        self.store.add_result(run, record)
        self.send_body(HTTPStatus.NO_CONTENT, b"", "text/plain")

    # --- control: steering the site root, the matches' answers -------------------------------
    def get_control(self, verb):
        service = self.store.service
        if verb == "next":
            return self.send_json(HTTPStatus.OK, self.store.control_state())
        if verb == "uploads":
            return self.send_json(HTTPStatus.OK, service.uploads())
        if verb == "matches":
            return self.send_json(HTTPStatus.OK, service.overview())
        match_id = match_of(verb)
        if match_id is not None:
            return self.send_json(HTTPStatus.OK, service.match_view(match_id))
        self.send_error_json(HTTPStatus.NOT_FOUND, f"no control {verb!r}")

    def post_control(self, verb):
        # JSON only: a page cannot send that cross-origin without a preflight we never grant.
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self.send_error_json(HTTPStatus.UNSUPPORTED_MEDIA_TYPE,
                                        "control takes Content-Type: application/json")
        try:
            body = self.read_json()
        except (ValueError, UnicodeDecodeError) as e:
            return self.send_error_json(HTTPStatus.BAD_REQUEST, f"not JSON: {e}")
        if verb == "reset":
            self.store.reset_next()
            return self.send_json(HTTPStatus.OK, self.store.control_state())
        if verb == "match-default" or match_of(verb) is not None:
            return self.post_match_control(verb, body)
        if verb != "next":
            return self.send_error_json(HTTPStatus.NOT_FOUND, f"no control {verb!r}")
        if not isinstance(body, dict):
            return self.send_error_json(HTTPStatus.BAD_REQUEST, "expected a JSON object")
        path, url = body.get("path"), body.get("url")
        if (path is None) == (url is None):
            return self.send_error_json(HTTPStatus.BAD_REQUEST, 'give one of "path" or "url"')
        if path is not None:
            # A path on the site itself; "//x" would be a different host.
            if not isinstance(path, str) or not path.startswith("/") or path.startswith("//"):
                return self.send_error_json(HTTPStatus.BAD_REQUEST, 'a "path" starts with one "/"')
            location = path
        else:
            # Only the stand-in's own origins: the redirect must not leave loopback.
            if not isinstance(url, str) or not any(
                    url.startswith(o + "/") for o in (self.store.site, self.store.other)):
                return self.send_error_json(
                    HTTPStatus.BAD_REQUEST,
                    f'a "url" starts with {self.store.site}/ or {self.store.other}/')
            location = url
        if re.search(r"[\x00-\x20\x7f]", location):
            return self.send_error_json(HTTPStatus.BAD_REQUEST, "no spaces or controls")
        self.store.set_next(location, bool(body.get("once", False)))
        self.send_json(HTTPStatus.OK, self.store.control_state())

    def post_match_control(self, verb, body):
        try:
            setting = service_api.parse_setting(body)
        except ValueError as e:
            return self.send_error_json(HTTPStatus.BAD_REQUEST, str(e))
        service = self.store.service
        if verb == "match-default":
            service.set_default(setting)
            return self.send_json(HTTPStatus.OK, service.overview())
        match_id = match_of(verb)
        if not match_id:
            return self.send_error_json(HTTPStatus.BAD_REQUEST, "no match id")
        service.set_match(match_id, setting)
        self.send_json(HTTPStatus.OK, service.match_view(match_id))

    # --- the service API ---------------------------------------------------------------------
    def service_api(self):
        route = service_api.match_route(urlsplit(self.path).path)
        if route is None:
            return self.send_error_json(HTTPStatus.NOT_FOUND, "no such API route")
        match_id, what = route
        self.store.service.note_request(match_id, what)
        if what == "status":
            if self.command not in ("GET", "HEAD"):
                return self.send_error_json(HTTPStatus.METHOD_NOT_ALLOWED, "GET only")
            return self.match_status(match_id)
        if self.command != "POST":
            return self.send_error_json(HTTPStatus.METHOD_NOT_ALLOWED, "POST only")
        self.audit_upload(match_id)

    def match_status(self, match_id):
        setting = self.store.service.answer_for(match_id)
        fault = setting.get("fault")
        if fault == "404":
            return self.send_error_json(HTTPStatus.NOT_FOUND, f"no match {match_id!r}")
        if fault == "stall":
            # Past the client's time-out, then hang up without a word.
            time.sleep(service_api.STALL_SECONDS)
            self.close_connection = True
            return
        if fault == "hold":
            # Left open without a word; the app must not wait for it to end.
            time.sleep(service_api.HOLD_SECONDS)
            self.close_connection = True
            return
        if fault == "malformed":
            body = service_api.status_body(match_id, "in_progress")[:-7]  # cut off mid-object
            return self.send_body(HTTPStatus.OK, body, "application/json")
        self.send_body(HTTPStatus.OK, service_api.status_body(match_id, setting["status"]),
                       "application/json")

    def audit_upload(self, match_id):
        try:
            body = self.read_body(service_api.MAX_UPLOAD)
        except ValueError as e:
            return self.send_error_json(HTTPStatus.BAD_REQUEST, str(e))
        service = self.store.service
        record = service.add_upload(match_id, self.headers.get("Content-Type", ""), body)
        upload = service_api.upload_setting(service.setting_for(match_id))
        if upload == "hold":
            time.sleep(service_api.HOLD_SECONDS)
            self.close_connection = True
            return
        if upload == "slow":
            time.sleep(service_api.SLOW_SECONDS)
        self.log_message("audit upload %d for %r: %s", record["n"], match_id,
                         "ok" if record["parts_ok"] else record["reason"])
        if not record["parts_ok"]:
            return self.send_error_json(HTTPStatus.BAD_REQUEST, record["reason"])
        self.send_json(HTTPStatus.CREATED, {"received": record["n"]})


def match_of(verb: str):
    """The match id of a "match/<id>" control route (percent-decoded), else None."""
    prefix = "match/"
    if not verb.startswith(prefix) or "/" in verb[len(prefix):]:
        return None
    return unquote(verb[len(prefix):], errors="replace")


def loopback(host: str) -> bool:
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def serve(role, bind, port, store, quiet):
    try:
        server = ThreadingHTTPServer((bind, port), Handler)
    except OSError as e:
        sys.exit(f"dev-service: cannot listen on {bind}:{port} ({role}): {e.strerror}")
    server.daemon_threads = True
    server.role = role
    server.store = store
    server.quiet = quiet
    return server


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--site-port", type=int, default=47801)
    ap.add_argument("--other-port", type=int, default=47802)
    ap.add_argument("--bind", default="127.0.0.1", help="a loopback address")
    ap.add_argument("--name-proxy-port", type=int,
                    help="also run a forward proxy that sends any host name to these two "
                         "origins' ports (for tests of lookalike hosts; see name_proxy.py)")
    ap.add_argument("--state-dir", type=Path,
                    help="where results are kept (default: a temporary folder, removed at exit)")
    ap.add_argument("--quiet", action="store_true",
                    help="log only the service API's requests and changes made through /control "
                         "(not pages, files, results or the console's polling)")
    args = ap.parse_args(argv)
    if not loopback(args.bind) or ":" in args.bind:
        ap.error("--bind takes an IPv4 loopback address (127.x.x.x): the stand-in is local only")
    if args.site_port == args.other_port:
        ap.error("the site and the second origin need different ports")

    owned_state = args.state_dir is None
    state_dir = Path(tempfile.mkdtemp(prefix="quorvane-dev-service-")) if owned_state \
        else args.state_dir
    state_dir.mkdir(parents=True, exist_ok=True)
    site = f"http://{args.bind}:{args.site_port}"
    other = f"http://{args.bind}:{args.other_port}"
    store = Store(state_dir, site, other)

    servers = [serve("site", args.bind, args.site_port, store, args.quiet),
               serve("other", args.bind, args.other_port, store, args.quiet)]
    if args.name_proxy_port:
        try:
            servers.append(NameProxy(args.bind, args.name_proxy_port,
                                     (args.site_port, args.other_port)))
        except OSError as e:
            sys.exit(f"dev-service: cannot listen on {args.bind}:{args.name_proxy_port} "
                     f"(name proxy): {e.strerror}")
    threads = [threading.Thread(target=s.serve_forever, name=s.role, daemon=True)
               for s in servers]
    for t in threads:
        t.start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print(f"dev-service: site {site}  second origin {other}  state {state_dir}", flush=True)
    try:
        while not stop.wait(0.5):
            pass
    finally:
        for s in servers:
            s.shutdown()
            s.server_close()
        if owned_state:
            shutil.rmtree(state_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
