#!/usr/bin/python3
"""Window facts from the accessibility tree, for the Wayland session where X
tools see nothing. Run inside the program's session (its D-Bus session bus):

    atspi.py windows PID    JSON list of the program's top-level windows,
                            {"title", "role"}, oldest first
    atspi.py texts PID      JSON list of the texts of the labels in all the
                            program's windows, in tree order (a message box
                            is named for its kind, "Information", not its title)
    atspi.py menu PID       JSON list of the names of the menu items the
                            program shows now (its open context menu)"""

import json
import sys

import pyatspi


def app_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application that went away meanwhile
            continue
    return None


def top_levels(pid):
    app = app_of(pid)
    if app is None:
        return []
    windows = (app.getChildAtIndex(i) for i in range(app.childCount))
    return [w for w in windows if w is not None]


def label_texts(node):
    found = [node.name] if node.getRoleName() == "label" and node.name else []
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            found += label_texts(child)
    return found


def shown_menu_items(node, found, depth=0):
    if node is None or depth > 12:
        return
    role = node.getRoleName()
    if role in ("menu item", "check menu item", "radio menu item") and \
            node.getState().contains(pyatspi.STATE_SHOWING):
        found.append(node.name)
    for i in range(node.childCount):
        shown_menu_items(node.getChildAtIndex(i), found, depth + 1)


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
    if command == "windows":
        print(json.dumps([{"title": w.name, "role": w.getRoleName()} for w in top_levels(pid)]))
    elif command == "texts":
        print(json.dumps([text for w in top_levels(pid) for text in label_texts(w)]))
    elif command == "menu":
        found = []
        for window in top_levels(pid):
            shown_menu_items(window, found)
        print(json.dumps(found))
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
