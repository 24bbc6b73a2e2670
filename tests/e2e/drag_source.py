"""A real GTK drag source, as a file manager is: a small window at the top left
of the screen that offers the file addresses given as arguments as
text/uri-list when dragged from. Prints "ready" once shown and "given" each
time a drop target takes the list.

    /usr/bin/python3 drag_source.py file:///home/me/plan.dxf …
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

SIZE = 160


def main():
    uris = sys.argv[1:]
    window = Gtk.Window(title="drag source")
    window.set_default_size(SIZE, SIZE)
    window.set_keep_above(True)
    window.move(0, 0)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="files"))
    window.add(area)
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                         Gdk.DragAction.COPY)

    def give(_widget, _context, data, _info, _time):
        data.set_uris(uris)
        print("given", flush=True)

    area.connect("drag-data-get", give)
    window.connect("destroy", Gtk.main_quit)
    window.connect("map-event", lambda *_: GLib.idle_add(lambda: print("ready", flush=True)))
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
