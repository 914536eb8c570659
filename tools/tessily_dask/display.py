"""What the client shows on standard error while the run goes on."""

import sys

from . import PROGRAM


def say(text):
    """Every line of `text` as this program's. A standard error that is gone
    (the terminal closed on SIGHUP) takes nothing, and says nothing."""
    try:
        for line in text.splitlines():
            print(f"{PROGRAM}: {line}", file=sys.stderr)
        sys.stderr.flush()
    except OSError:
        pass


class Display:
    """Progress: one line rewritten in place on a terminal, and with
    --progress elsewhere a line for each phase as it starts or ends."""

    def __init__(self, quiet, progress):
        self.live = not quiet and sys.stderr.isatty()
        self.lines = not quiet and progress and not self.live
        self.shown = ""

    def show(self, text, line=False):
        try:
            if self.live:
                sys.stderr.write("\r" + text.ljust(len(self.shown)))
                sys.stderr.flush()
                self.shown = text
            elif self.lines and line:
                say(text)
        except OSError:
            pass

    def phase(self, phase, done, count):
        if phase.indexed:
            self.show(f"{phase.name.capitalize()}s {done}/{count}", done == count)
        elif done == count:
            self.show("Finished", True)

    def end(self):
        try:
            if self.live and self.shown:
                sys.stderr.write("\n")
                sys.stderr.flush()
        except OSError:
            pass
        self.shown = ""
