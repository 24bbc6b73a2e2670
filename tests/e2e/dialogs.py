"""GTK's file choosers driven as a person would: find the chooser by its title,
focus it, type a location, press Return.

    call = PageCall(shell, "return await orvaneDesktop.openDialog()")
    Chooser(shell, "Open File").open(path)
    call.result()                           # ['/…/path']

The chooser gives no sign on the X server of what it is doing, so its habits
are handled by watching what a person would see:

- A Return typed within about 0.1 s of a location is lost while the location
  field loads that folder for its completions, and an Escape may only close the
  completions. `accept` presses Return again until the chooser has closed or a
  question has come up in front of it (so a second press never answers a
  question nobody saw); `cancel` does the same with Escape.
- A folder's list fills in after the chooser has gone there, and then its
  first row is selected. `open_all` waits for that row to show selected before
  selecting every row, and for every row to show selected before accepting:
  selected rows are drawn across the list in the theme's selection colour.
- A folder chooser takes a typed location only once it has left its Recent
  list (`choose_folder`)."""

import itertools
import os
import subprocess

from desktop import WaitTimeout, wait_until
from harness import PageError

# How long one press of Return gets to close the chooser before it is pressed again.
PATIENCE = 1.0
# The default GTK 3 theme's background of selected rows in a focused window.
SELECTED = bytes.fromhex("3584e4")
# More lines than the outline of a focused field, fewer than half a row.
MIN_RUN = 5

_ids = itertools.count(1)


class PageCall:
    """A snippet left running in the page (an async function body, like
    `shell.eval`'s) while the test works a dialog; `result()` awaits it."""

    def __init__(self, shell, js, args=None, window="main"):
        self.shell = shell
        self.window = window
        self.slot = f"__ovPendingCall{next(_ids)}"
        shell.eval(f"""
          const run = async (args) => {{ {js} }};
          window[{self.slot!r}] = run(args).then(
            (value) => ({{ ok: true, value: value === undefined ? null : value }}),
            (error) => ({{ ok: false, name: error && error.name, code: error && error.code,
                          message: error && typeof error.message === 'string' ? error.message : String(error) }}));
          return null;""", window=window, args=args)

    def result(self, timeout=10.0):
        """The snippet's value; PageError (with .code) when it threw or rejected."""
        outcome = self.shell.eval(f"const r = await window[{self.slot!r}]; delete window[{self.slot!r}]; return r;",
                                  window=self.window, timeout=timeout)
        if outcome["ok"]:
            return outcome["value"]
        error = PageError(outcome["message"], outcome.get("name"), window=self.window)
        error.code = outcome.get("code")
        raise error


class Chooser:
    """The shell's file chooser titled `title`, once it is on screen."""

    def __init__(self, shell, title, timeout=10.0):
        self.shell = shell
        self.desktop = shell.desktop
        self.title = title
        self.info = shell.window(title, timeout=timeout)
        self.id = self.info.id
        self._others = {w.id for w in shell.windows()} - {self.id}

    def _xdo(self, *argv):
        return self.desktop.run("xdotool", *argv)

    def _focus(self, wid=None):
        self._xdo("windowfocus", "--sync", str(wid or self.id))

    def is_open(self):
        return any(w.id == self.id for w in self.shell.windows())

    def wait_closed(self, timeout=10.0):
        wait_until(lambda: not self.is_open(), timeout, what=f"the chooser {self.title!r} to close")

    def question(self):
        """A window of the shell's that came up while the chooser was open (its
        overwrite confirmation), or None."""
        for w in self.shell.windows():
            if w.id != self.id and w.id not in self._others:
                return w
        return None

    def press(self, *keys):
        """Focuses the chooser and presses `keys` (xdotool names: ctrl+a, Home…)."""
        self._focus()
        self._xdo("key", *keys)

    def type(self, text):
        """Focuses the chooser and types `text` where its focus is."""
        self._focus()
        self._xdo("type", "--", text)

    def type_location(self, text):
        """Opens the location field (ctrl+l) and types `text` into it."""
        self.press("ctrl+l")
        self._xdo("type", "--", text)

    def _press_again(self, key):
        """Presses `key` in the chooser unless it has closed meanwhile, as a slow
        machine may close it just after the wait gave up; False when closed."""
        if not self.is_open():
            return False
        try:
            self.press(key)
        except RuntimeError:  # gone between the look and the press
            if self.is_open():
                raise
            return False
        return True

    def accept(self, tries=5):
        """Presses Return until the chooser closes; returns a question window
        (the overwrite confirmation) if one comes up in front of it instead,
        else None."""
        for attempt in range(tries):
            if attempt and (question := self.question()):
                return question
            if not self._press_again("Return"):
                return None
            try:
                done = wait_until(lambda: (not self.is_open() and "closed") or self.question(), PATIENCE,
                                  what="the chooser to close")
            except WaitTimeout:
                continue
            return None if done == "closed" else done
        raise WaitTimeout(f"the chooser {self.title!r} stayed open after {tries} presses of Return")

    def replace(self, question):
        """Answers the overwrite question with its default, Replace."""
        self._focus(question.id)
        self._xdo("key", "Return")
        self.wait_closed()

    def open(self, path):
        """Picks the file at `path`: its full path in the location field."""
        self.type_location(path)
        assert self.accept() is None, "the chooser asked a question"

    def choose_folder(self, path):
        """Picks the folder at `path` in a folder chooser.

        The chooser starts in its Recent list, where a folder chooser takes no
        typed location: it goes to the home folder first (alt+Home). The path
        is typed with a final "/", which names the folder itself; the location
        field completes it inline with the common start of its subfolders'
        names, so `path` must not hold exactly one subfolder (nor several that
        share a first letter)."""
        self.press("alt+Home")
        self.type_location(path.rstrip("/") + "/")
        assert self.accept() is None, "the chooser asked a question"

    def save_as(self, path):
        """Replaces the name field's text with `path` and accepts; the overwrite
        question if one came up (left open), else None."""
        self.press("ctrl+a")
        self._xdo("type", "--", path)
        return self.accept()

    def cancel(self, tries=5):
        """Presses Escape until the chooser closes (the first may only close the
        location field's completions)."""
        for _ in range(tries):
            if not self._press_again("Escape"):
                return None
            try:
                return self.wait_closed(PATIENCE)
            except WaitTimeout:
                continue
        raise WaitTimeout(f"the chooser {self.title!r} stayed open after {tries} presses of Escape")

    def open_all(self, folder, count):
        """Goes to `folder`, selects all the `count` rows it lists (those its
        file-type filter lets through) and accepts."""
        self.type_location(folder.rstrip("/") + "/")
        # Return in the location field goes to the folder (a dropped Return is
        # pressed again); the list then fills in and its first row shows selected.
        one_row = 0
        for _ in range(5):
            self.press("Return")
            try:
                one_row = self._wait_for_rows(folder, PATIENCE)
                break
            except WaitTimeout:
                continue
        if not one_row:
            raise WaitTimeout(f"the chooser did not show the folder {folder}")

        # All rows selected: a band `count` rows high; ctrl+a again until it shows.
        def all_selected():
            self.press("ctrl+a")
            return self._selected_band() >= (count - 0.5) * one_row
        wait_until(all_selected, 10.0, interval=0.1, what=f"{count} rows to show selected")
        assert self.accept() is None, "the chooser asked a question"

    def _wait_for_rows(self, what, timeout=10.0):
        """Waits until the list shows a selected row; how many pixel lines it takes."""
        return wait_until(self._selected_band, timeout, interval=0.05, what=f"the list of {what} to show")

    def _selected_band(self):
        """How many pixel lines of the chooser show selected rows; 0 when none do."""
        env = dict(os.environ)
        env.update(self.desktop.env())
        done = subprocess.run(["import", "-window", str(self.id), "-depth", "8", "ppm:-"], env=env,
                              capture_output=True, timeout=20)
        if done.returncode != 0:
            return 0
        # Binary PPM: "P6", width and height, maximum value, then RGB rows.
        _magic, size, _maximum, pixels = done.stdout.split(b"\n", 3)
        width, height = map(int, size.split())
        stride = width * 3
        total = run = 0
        for y in range(height + 1):
            # A selected row spans the list, most of the chooser's width.
            if y < height and pixels[y * stride:(y + 1) * stride].count(SELECTED) > 0.7 * width:
                run += 1
                continue
            # The focused location field's outline is a line or two of the same
            # colour; a row is many more. (A line of text across a row can
            # break it in two.)
            if run >= MIN_RUN:
                total += run
            run = 0
        return total
