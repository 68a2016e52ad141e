#!/usr/bin/env python3
"""Asks the desktop portal for a screenshot as an application does, without a dialog, and
prints the answer as JSON: {"response": code, "results": {...}} once the Request answers, or
{"error": "<D-Bus error name>", "message": "..."} when the call itself is refused.

Run it in the desktop's session (its bus in DBUS_SESSION_BUS_ADDRESS); it needs PyGObject.
"""

import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PORTAL = "org.freedesktop.portal.Desktop"
ANSWER_LIMIT_S = 60  # a portal that never answers: report that rather than hang


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    token = f"quorvane_{os.getpid()}"
    # The Request's path follows from our name and the token, so the answer cannot come
    # before we listen for it.
    sender = bus.get_unique_name()[1:].replace(".", "_")
    path = f"/org/freedesktop/portal/desktop/request/{sender}/{token}"
    loop = GLib.MainLoop()
    answer = {}

    def on_response(_bus, _sender, _path, _interface, _signal, params):
        code, results = params.unpack()
        answer.update(response=code, results=results)
        loop.quit()

    bus.signal_subscribe(None, "org.freedesktop.portal.Request", "Response", path, None,
                         Gio.DBusSignalFlags.NONE, on_response)
    options = {"handle_token": GLib.Variant("s", token), "interactive": GLib.Variant("b", False)}
    try:
        reply = bus.call_sync(PORTAL, "/org/freedesktop/portal/desktop",
                              "org.freedesktop.portal.Screenshot", "Screenshot",
                              GLib.Variant("(sa{sv})", ("", options)), GLib.VariantType("(o)"),
                              Gio.DBusCallFlags.NONE, ANSWER_LIMIT_S * 1000, None)
    except GLib.Error as e:
        print(json.dumps({"error": Gio.DBusError.get_remote_error(e), "message": e.message}))
        return
    (handle,) = reply.unpack()
    if handle != path:
        print(json.dumps({"error": "unexpected request path", "message": handle}))
        return
    GLib.timeout_add_seconds(ANSWER_LIMIT_S, loop.quit)
    loop.run()
    print(json.dumps(answer or {"error": "no answer", "message": f"within {ANSWER_LIMIT_S} s"}))


if __name__ == "__main__":
    sys.exit(main())
