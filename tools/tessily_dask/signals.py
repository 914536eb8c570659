"""SIGINT, SIGTERM and SIGHUP to the client: each asks the run to stop.

The first one that comes is kept. Outside the wait for the steps it also
breaks off what the client was doing (reading standard input, starting a
cluster), as an Interrupted exception; during the wait the wait looks for it
itself, so that no exception lands inside Dask's own code. Once the run's
files are removed, the client ends as that signal ends a process, as a
shell expects of Ctrl+C. A signal that the client was started with ignored
(nohup) stays ignored.
"""

import contextlib
import os
import signal

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(BaseException):
    """A signal came while the client was doing something else than
    waiting for the steps."""

    def __init__(self, sig):
        super().__init__(sig)
        self.signal = sig


class StopSignals:
    def __init__(self):
        self.got = None
        self._breaking = True
        for sig in SIGNALS:
            if signal.getsignal(sig) is not signal.SIG_IGN:
                signal.signal(sig, self._handle)

    def _handle(self, sig, _frame):
        if self.got is not None:
            return
        self.got = sig
        if self._breaking:
            raise Interrupted(sig)

    @contextlib.contextmanager
    def looked_for(self):
        """While the caller looks for a signal itself (self.got)."""
        before = self._breaking
        self._breaking = False
        try:
            yield
        finally:
            self._breaking = before

    @contextlib.contextmanager
    def breaking(self):
        """While a signal is to break off what the caller does."""
        before = self._breaking
        self._breaking = True
        try:
            yield
        finally:
            self._breaking = before

    def held(self):
        """From now on no signal breaks off anything: the run's end is
        being made."""
        self._breaking = False

    def end(self):
        """Ends the process as the signal that came would have."""
        sig = self.got
        signal.signal(sig, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {sig})
        os.kill(os.getpid(), sig)
        os._exit(128 + sig)
