#!/usr/bin/python3
# A GTK window with one text entry that has the keyboard focus, for tests of
# typing and pasting into a Wayland session: whenever the entry's text
# changes, the whole text is written to the file given (replaced whole), so
# the test sees what arrived. The file "<file>.focus" appears once the
# window has the keyboard focus.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

path = sys.argv[1]


def save(text):
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".new", path)


win = Gtk.Window(title="entry")
entry = Gtk.Entry()
win.add(entry)
entry.connect("changed", lambda e: save(e.get_text()))


def focused(_w, _event):
    with open(path + ".focus", "w", encoding="utf-8") as f:
        f.write("focus")
    return False


win.connect("focus-in-event", focused)
win.connect("destroy", Gtk.main_quit)
win.show_all()
entry.grab_focus()
Gtk.main()
