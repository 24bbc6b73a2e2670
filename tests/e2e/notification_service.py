"""A recording desktop notification service for the end-to-end tests.

Owns org.freedesktop.Notifications on the session bus it is started on and
writes every Notify call as one JSON line to the file named as its argument:
{"app_name", "summary", "body", "hints": [names], "id"}. Prints "ready" once
it owns the name.

    /usr/bin/python3 notification_service.py RECORD_FILE
"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


def main():
    record = sys.argv[1]
    loop = GLib.MainLoop()
    next_id = [0]

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app_name, replaces, _icon, summary, body, _actions, hints, _timeout = params.unpack()
            next_id[0] += 1
            with open(record, "a", encoding="utf-8") as f:
                f.write(json.dumps({"app_name": app_name, "summary": summary, "body": body,
                                    "hints": sorted(hints), "id": next_id[0]}) + "\n")
            invocation.return_value(GLib.Variant("(u)", (replaces or next_id[0],)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("recorder", "orvane-tests", "1", "1.2")))
        else:
            invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                                   acquired, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
