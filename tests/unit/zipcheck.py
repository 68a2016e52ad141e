#!/usr/bin/env python3
"""Reads ZIP archives with Python's own zipfile module and prints, as JSON, what the audit
archive tests check: the comment, the first entry whose CRC fails (testzip) and, per entry in
central-directory order, its name, method, host system, Unix mode, DOS time, flags, sizes, CRC,
offset, version needed, extra field and bytes.

usage: zipcheck.py [--no-data | --crc] ARCHIVE...   (one JSON list, a report per archive)

--no-data lists the entries only (no bytes, no CRC pass): for archives of many thousand entries,
or of gigabytes, whose CRCs the caller checks with `unzip -t`.
--crc lists the entries and inflates each for the CRC pass, without printing the bytes: for
archives of tens of megabytes that only need to be whole. An archive that does not open reports
{"error": reason} instead, so one run can judge many.
"""
import json
import sys
import zipfile


def report(path: str, with_data: bool, with_crc: bool) -> dict:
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
                "crc": info.CRC,
                "header_offset": info.header_offset,
                "extract_version": info.extract_version,
                "extra_hex": info.extra.hex(),
            }
            if with_data:
                entry["data_hex"] = archive.read(info).hex()
            entries.append(entry)
        return {
            "comment": archive.comment.hex(),
            "bad_entry": archive.testzip() if with_crc else None,
            "entries": entries,
        }


def checked(path: str) -> dict:
    try:
        return report(path, False, True)
    except Exception as error:  # a cut-off archive fails in many ways, each its own answer
        return {"error": f"{type(error).__name__}: {error}"}


def main() -> None:
    args = sys.argv[1:]
    modes = {"--no-data", "--crc"}
    with_data = not modes.intersection(args)
    with_crc = "--no-data" not in args
    paths = [path for path in args if path not in modes]
    if "--crc" in args:
        reports = [checked(path) for path in paths]
    else:
        reports = [report(path, with_data, with_crc) for path in paths]
    # One write: the output may be unbuffered (PYTHONUNBUFFERED), and a write per token is slow.
    sys.stdout.write(json.dumps(reports))


if __name__ == "__main__":
    main()
