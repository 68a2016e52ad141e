#!/usr/bin/env python3
"""Reads ZIP archives with Python's own zipfile module and prints, as JSON, what the audit
archive tests check: the comment, the first entry whose CRC fails (testzip) and, per entry in
central-directory order, its name, method, host system, Unix mode, DOS time, flags, sizes, offset,
version needed, extra field and bytes.

usage: zipcheck.py [--no-data] ARCHIVE...   (one JSON list, a report per archive)

--no-data lists the entries only (no bytes, no CRC pass): for archives of many thousand entries,
or of gigabytes, whose CRCs the caller checks with `unzip -t`.
"""
import json
import sys
import zipfile


def report(path: str, with_data: bool) -> dict:
    with zipfile.ZipFile(path) as archive:
        entries = []
        for info in archive.infolist():
            entry = {
                "name": info.filename,
                "method": info.compress_type,
                "create_system": info.create_system,
                "mode": info.external_attr >> 16,
                "date_time": list(info.date_time),
                "flag_bits": info.flag_bits,
                "size": info.file_size,
                "compress_size": info.compress_size,
                "header_offset": info.header_offset,
                "extract_version": info.extract_version,
                "extra_hex": info.extra.hex(),
            }
            if with_data:
                entry["data_hex"] = archive.read(info).hex()
            entries.append(entry)
        return {
            "comment": archive.comment.hex(),
            "bad_entry": archive.testzip() if with_data else None,
            "entries": entries,
        }


def main() -> None:
    args = sys.argv[1:]
    with_data = "--no-data" not in args
    reports = [report(path, with_data) for path in args if path != "--no-data"]
    # One write: the output may be unbuffered (PYTHONUNBUFFERED), and a write per token is slow.
    sys.stdout.write(json.dumps(reports))


if __name__ == "__main__":
    main()
