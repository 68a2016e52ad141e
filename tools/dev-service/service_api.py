"""The service API of the stand-in: the match status query and the audit upload receiver.

    GET  /api/kelvarne/match/<id>/status   answers what a test or the console set for that match
    POST /api/kelvarne/match/<id>/audit    takes the multipart upload of an audit archive

The match id is one percent-encoded path segment. Standard library only.
"""

import hashlib
import io
import json
import re
import threading
import time
import zipfile
from pathlib import Path
from urllib.parse import unquote

FAULTS = ("404", "stall", "malformed", "hold")
STALL_SECONDS = 15      # past the app's 10-second limit for a status query
HOLD_SECONDS = 120      # "hold": the request is kept open, unanswered, for this long
SLOW_SECONDS = 12       # "slow": the upload is answered this late (past the web engine's 10 s idle)
UPLOAD_SETTINGS = ("hold", "slow")
DEFAULT_STATUS = "in_progress"
MAX_UPLOAD = 1 << 30    # a long match's screenshots add up

API_PATH = re.compile(r"^/api/kelvarne/match/([^/]+)/(status|audit)$")


def match_route(raw_path: str):
    """(match id, "status" | "audit") for an API path, else None. `raw_path` is still encoded,
    so an id holding an encoded "/" stays one segment."""
    m = API_PATH.match(raw_path)
    if not m:
        return None
    return unquote(m.group(1), errors="replace"), m.group(2)


def parse_setting(body) -> dict:
    """A match behaviour from a control request: {"status": text} or {"fault": one of FAULTS},
    optionally with {"upload": "hold"} (the upload is read, then left unanswered) or
    {"upload": "slow"} (the upload is read, then answered SLOW_SECONDS later). An empty
    object means "no setting of its own". Raises ValueError with the reason."""
    if not isinstance(body, dict):
        raise ValueError("expected a JSON object")
    unknown = set(body) - {"status", "fault", "upload"}
    if unknown:
        raise ValueError(f"unknown keys {sorted(unknown)}")
    if "status" in body and "fault" in body:
        raise ValueError('give "status" or "fault", not both')
    setting = {}
    if "upload" in body:
        if body["upload"] not in UPLOAD_SETTINGS:
            raise ValueError(f'"upload" is one of {", ".join(UPLOAD_SETTINGS)}')
        setting["upload"] = body["upload"]
    if "status" in body:
        if not isinstance(body["status"], str):
            raise ValueError('"status" is a string')
        setting["status"] = body["status"]
    elif "fault" in body:
        if body["fault"] not in FAULTS:
            raise ValueError(f'"fault" is one of {", ".join(FAULTS)}')
        setting["fault"] = body["fault"]
    elif setting:
        setting["status"] = DEFAULT_STATUS
    return setting


def describe(setting: dict) -> str:
    return f"fault {setting['fault']}" if "fault" in setting else f"status {setting['status']!r}"


def upload_setting(setting: dict):
    return setting.get("upload")


# --- multipart/form-data (RFC 7578), parsed strictly enough to see what the app really sent ----

class MultipartError(ValueError):
    pass


_TOKEN = r"[!#$%&'*+.^_`|~0-9A-Za-z-]+"
_PARAM = re.compile(rf'\s*;\s*({_TOKEN})\s*=\s*("(?:[^"\\]|\\.)*"|[^;\s]*)\s*')


def header_params(value: str):
    """'form-data; name="a"; filename="b.zip"' -> ("form-data", {"name": "a", ...})."""
    head, sep, rest = value.partition(";")
    params, pos, rest = {}, 0, sep + rest
    while pos < len(rest):
        m = _PARAM.match(rest, pos)
        if not m:
            raise MultipartError(f"cannot read the parameters of {value!r}")
        key, raw = m.group(1).lower(), m.group(2)
        if key in params:
            raise MultipartError(f"parameter {key!r} given twice in {value!r}")
        params[key] = re.sub(r"\\(.)", r"\1", raw[1:-1]) if raw.startswith('"') else raw
        pos = m.end()
    return head.strip().lower(), params


def _part(raw: bytes) -> dict:
    if raw.startswith(b"\r\n"):
        head, content = b"", raw[2:]  # no headers at all
    else:
        head, sep, content = raw.partition(b"\r\n\r\n")
        if not sep:
            raise MultipartError("a part without the blank line after its headers")
    headers = []
    for line in head.split(b"\r\n") if head else []:
        name, colon, value = line.partition(b":")
        if not colon or not name or name != name.strip():
            raise MultipartError(f"bad part header line {line[:80]!r}")
        headers.append((name.decode("latin-1").lower(), value.strip().decode("utf-8", "replace")))
    dispositions = [v for k, v in headers if k == "content-disposition"]
    if len(dispositions) != 1:
        raise MultipartError("a part needs exactly one Content-Disposition")
    kind, params = header_params(dispositions[0])
    if kind != "form-data" or "name" not in params:
        raise MultipartError(f"not a form-data part with a name: {dispositions[0]!r}")
    return {"name": params["name"], "filename": params.get("filename"),
            "headers": headers, "content": content}


def parse_multipart(body: bytes, content_type: str) -> list:
    """The parts of a multipart/form-data body, in order: {name, filename, headers, content}."""
    kind, params = header_params(content_type or "")
    if kind != "multipart/form-data":
        raise MultipartError(f"Content-Type is {kind or 'missing'}, not multipart/form-data")
    boundary = params.get("boundary", "")
    if not 1 <= len(boundary) <= 70:
        raise MultipartError("no usable boundary in the Content-Type")
    delimiter = b"--" + boundary.encode("latin-1")
    # A preamble before the first delimiter is allowed and ignored.
    if body.startswith(delimiter):
        pos = len(delimiter)
    else:
        first = body.find(b"\r\n" + delimiter)
        if first < 0:
            raise MultipartError("the body has no boundary delimiter")
        pos = first + 2 + len(delimiter)
    parts = []
    while True:
        if body.startswith(b"--", pos):
            return parts  # the close delimiter; an epilogue after it is ignored
        eol = body.find(b"\r\n", pos)
        if eol < 0 or body[pos:eol].strip(b" \t"):
            raise MultipartError("a boundary delimiter not followed by a line break")
        start = eol + 2
        end = body.find(b"\r\n" + delimiter, start)
        if end < 0:
            raise MultipartError("the body ends inside a part (no close delimiter)")
        parts.append(_part(body[start:end]))
        pos = end + 2 + len(delimiter)


def check_audit_parts(parts: list) -> list:
    """What is wrong with an audit upload's parts: "audit_zip" with a file name, then
    "username", and nothing else. An empty list means all is well."""
    names = [p["name"] for p in parts]
    reasons = []
    if names != ["audit_zip", "username"]:
        reasons.append(f'parts are {names}, expected ["audit_zip", "username"]')
    archive = next((p for p in parts if p["name"] == "audit_zip"), None)
    if archive is not None:
        if not archive["filename"]:
            reasons.append('"audit_zip" has no file name')
        elif re.search(r"[/\\]", archive["filename"]):
            reasons.append('the file name of "audit_zip" names a folder')
    user = next((p for p in parts if p["name"] == "username"), None)
    if user is not None and user["filename"] is not None:
        reasons.append('"username" is sent as a file')
    return reasons


def zip_entries(data: bytes):
    """(entry names in order, error text or None)."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            bad = z.testzip()
            return z.namelist(), (f"bad CRC in {bad}" if bad else None)
    except (zipfile.BadZipFile, OSError, EOFError, ValueError) as e:
        return None, f"not a readable ZIP archive: {e}"


class ServiceState:
    """Per-match behaviour, the status queries seen and the uploads received."""

    def __init__(self, state_dir: Path):
        self.uploads_dir = state_dir / "uploads"
        self.uploads_dir.mkdir(parents=True, exist_ok=True)
        self._lock = threading.Lock()
        self._default = {"status": DEFAULT_STATUS}
        self._settings = {}   # match id -> setting
        self._queries = {}    # match id -> [{at, answer}]
        self._uploads = []
        self._requests = {}   # match id -> [{at, what}]: when each API request began

    def set_match(self, match_id: str, setting: dict) -> None:
        with self._lock:
            if setting:
                self._settings[match_id] = setting
            else:
                self._settings.pop(match_id, None)

    def set_default(self, setting: dict) -> None:
        with self._lock:
            self._default = setting or {"status": DEFAULT_STATUS}

    def note_request(self, match_id: str, what: str) -> None:
        with self._lock:
            self._requests.setdefault(match_id, []).append({"at": time.time(), "what": what})

    def setting_for(self, match_id: str) -> dict:
        with self._lock:
            return dict(self._settings.get(match_id, self._default))

    def answer_for(self, match_id: str) -> dict:
        """The setting in force for a status query, which is recorded as it is answered."""
        with self._lock:
            setting = self._settings.get(match_id, self._default)
            self._queries.setdefault(match_id, []).append(
                {"at": time.time(), "answer": describe(setting)})
            return dict(setting)

    def add_upload(self, match_id: str, content_type: str, body: bytes) -> dict:
        record = {"match_id": match_id, "at": time.time(), "size": None, "sha256": None,
                  "filename": None, "username": None, "entries": None, "zip_error": None,
                  "parts": [], "parts_ok": False, "reason": None, "path": None}
        try:
            parts = parse_multipart(body, content_type)
        except MultipartError as e:
            parts, reasons = [], [str(e)]
        else:
            reasons = check_audit_parts(parts)
        record["parts"] = [{"name": p["name"], "filename": p["filename"],
                            "headers": p["headers"], "size": len(p["content"])} for p in parts]
        archive = next((p for p in parts if p["name"] == "audit_zip"), None)
        user = next((p for p in parts if p["name"] == "username"), None)
        if user is not None:
            record["username"] = user["content"].decode("utf-8", "replace")
        with self._lock:
            n = len(self._uploads) + 1
            if archive is not None:
                data = archive["content"]
                record["filename"] = archive["filename"]
                record["size"] = len(data)
                record["sha256"] = hashlib.sha256(data).hexdigest()
                record["entries"], record["zip_error"] = zip_entries(data)
                safe = re.sub(r"[^A-Za-z0-9._()-]", "_", archive["filename"] or "archive")[-120:]
                path = self.uploads_dir / f"{n}-{safe}"
                path.write_bytes(data)
                record["path"] = str(path)
            record["n"] = n
            record["parts_ok"] = not reasons
            record["reason"] = "; ".join(reasons) or None
            self._uploads.append(record)
        return record

    def uploads(self, match_id=None) -> list:
        with self._lock:
            return [dict(u) for u in self._uploads
                    if match_id is None or u["match_id"] == match_id]

    def match_view(self, match_id: str) -> dict:
        with self._lock:
            own = self._settings.get(match_id)
            queries = list(self._queries.get(match_id, []))
            requests = list(self._requests.get(match_id, []))
        return {"match_id": match_id, "setting": own or self._default, "own": own is not None,
                "queries": queries, "requests": requests, "uploads": self.uploads(match_id)}

    def overview(self) -> dict:
        with self._lock:
            ids = sorted(set(self._settings) | set(self._queries)
                         | {u["match_id"] for u in self._uploads})
            default = dict(self._default)
        matches = []
        for i in ids:
            v = self.match_view(i)
            matches.append({"match_id": i, "setting": v["setting"], "own": v["own"],
                            "queries": len(v["queries"]),
                            "lastQuery": v["queries"][-1] if v["queries"] else None,
                            "uploads": len(v["uploads"])})
        return {"default": default, "matches": matches}


def status_body(match_id: str, status: str) -> bytes:
    return json.dumps({"id": match_id, "game": "cs2", "status": status, "mode": "5v5",
                       "team_a_id": "team-alpha", "team_b_id": "team-bravo"}).encode()
