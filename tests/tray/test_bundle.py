#!/usr/bin/env python3
"""The bundle icons and the desktop entry: the committed icons are what the generator makes, in
the formats their names promise, and an install puts the app into a desktop's menu.

    QUORVANE_BUILD_DIR=build/dev python3 test_bundle.py
"""

import configparser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
ICONS = REPO / "icons"
APP_ID = "com.quorvane.desktop"


def png_header(data: bytes):
    """(width, height, bit depth, colour type) of a PNG, after checking its chunks' CRCs."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, header, kinds = 8, None, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC in {kind}"
        if kind == b"IHDR":
            header = struct.unpack(">IIBB", body[:10])
        kinds.append(kind)
        pos += 12 + length
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND", kinds
    return header


class Icons(unittest.TestCase):
    def test_generator_makes_the_committed_files(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, str(REPO / "scripts" / "generate-icons.py"), out],
                           check=True, capture_output=True)
            for name in ("32x32.png", "128x128.png", "128x128@2x.png", "icon.ico", "icon.icns"):
                with self.subTest(icon=name):
                    self.assertEqual((Path(out) / name).read_bytes(), (ICONS / name).read_bytes(),
                                     "run scripts/generate-icons.py and commit the result")

    def test_pngs_are_8_bit_rgba_of_their_size(self):
        for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
            with self.subTest(icon=name):
                self.assertEqual(png_header((ICONS / name).read_bytes()), (size, size, 8, 6))

    def test_ico_holds_png_images_of_the_sizes_it_lists(self):
        data = (ICONS / "icon.ico").read_bytes()
        reserved, kind, count = struct.unpack("<HHH", data[:6])
        self.assertEqual((reserved, kind), (0, 1))
        sizes = []
        for i in range(count):
            w, h, _, _, planes, bpp, length, offset = struct.unpack(
                "<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
            width, height, depth, colour = png_header(data[offset:offset + length])
            self.assertEqual((width, height), (w or 256, h or 256))
            self.assertEqual((planes, bpp, depth, colour), (1, 32, 8, 6))
            sizes.append(width)
        self.assertEqual(sizes, [16, 32, 48, 256])

    def test_icns_members_are_pngs_of_their_type_size(self):
        data = (ICONS / "icon.icns").read_bytes()
        magic, total = struct.unpack(">4sI", data[:8])
        self.assertEqual((magic, total), (b"icns", len(data)))
        expected = {b"icp4": 16, b"icp5": 32, b"ic12": 64, b"ic07": 128, b"ic13": 256,
                    b"ic08": 256, b"ic09": 512}
        seen, pos = {}, 8
        while pos < len(data):
            kind, length = struct.unpack(">4sI", data[pos:pos + 8])
            seen[kind] = png_header(data[pos + 8:pos + length])[0]
            pos += length
        self.assertEqual(seen, expected)


class Install(unittest.TestCase):
    def test_install_puts_the_app_into_the_desktop_menu(self):
        build = os.environ.get("QUORVANE_BUILD_DIR")
        if not build:
            self.fail("set QUORVANE_BUILD_DIR to a build tree of the app")
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                           capture_output=True)
            root = Path(prefix)
            self.assertTrue(os.access(root / "bin" / "quorvane", os.X_OK))
            entry_path = root / "share" / "applications" / f"{APP_ID}.desktop"
            entry = configparser.ConfigParser(interpolation=None)
            entry.optionxform = str
            entry.read(entry_path)
            section = entry["Desktop Entry"]
            self.assertEqual({k: section.get(k) for k in ("Type", "Name", "Exec", "Icon")},
                             {"Type": "Application", "Name": "Quorvane", "Exec": "quorvane",
                              "Icon": APP_ID})
            self.assertEqual(section["Comment"],
                             "Quorvane Desktop - Secure wrapper with Kelvarne match monitoring")
            for size in (32, 128, 256):
                icon = root / "share" / "icons" / "hicolor" / f"{size}x{size}" / "apps" / f"{APP_ID}.png"
                with self.subTest(size=size):
                    self.assertEqual(png_header(icon.read_bytes())[:2], (size, size))
            # desktop-file-utils comes with the test tools of scripts/install-deps.sh.
            validator = shutil.which("desktop-file-validate")
            self.assertIsNotNone(validator, "desktop-file-validate is missing")
            check = subprocess.run([validator, str(entry_path)], capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
