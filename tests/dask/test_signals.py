#!/usr/bin/python3
"""tessily-dask under SIGINT, SIGTERM and SIGHUP, sent to it alone or to its
process group as Ctrl+C does: the steps stop, the run's files go (its work
folder, and the workers' folder in $TMPDIR), the program says truly whether
the target was replaced, and ends killed by the signal.

Each run holds one step where the signal is to come (stepcli.sh): a map or
a reduce before it has done anything, the finish before its commit, or the
finish after it, once the target is in place.

    test_signals.py [SUITE...]
"""

import os
import signal
import subprocess

from daskcase import CLI, DASK, STEP_CLI, Folder, main, one_run, read, wait_for, write, write_urls

LEFT = "the target was left as it was"
REPLACED = "the target was replaced"


class Signals(Folder):
    def test_signal_during_a_run(self):
        a, dst, removed = self.path("a"), self.path("dst"), self.path("rm")
        write_urls(a, 20000, 9)
        want = one_run("dedup", ["--keep-order", f"--removed={self.path('want.rm')}"], [a], self.path("want"))
        cases = [
            # what the rule holds, the signal, to the group (Ctrl+C) or not, what is said
            ("map:0:hold", signal.SIGINT, False, LEFT),
            ("reduce:1:hold", signal.SIGINT, True, LEFT),
            ("map:1:hold", signal.SIGTERM, False, LEFT),
            ("reduce:0:hold", signal.SIGHUP, True, LEFT),
            ("finish:-:hold", signal.SIGTERM, True, LEFT),
            ("finish:-:after", signal.SIGINT, False, REPLACED),
            ("finish:-:after", signal.SIGINT, True, REPLACED),
            ("finish:-:after", signal.SIGTERM, False, REPLACED),
            ("finish:-:after", signal.SIGHUP, True, REPLACED),
        ]
        for rule, sig, group, words in cases:
            with self.subTest(rule=rule, signal=sig.name, group=group):
                write(dst, b"earlier\r\n")
                write(removed, b"removed earlier\r\n")
                for m in os.listdir(self.marks):
                    os.rmdir(os.path.join(self.marks, m))
                step, index, action = rule.split(":")
                args = [DASK, "--cli", STEP_CLI, "--work", self.work, "dedup", "--local=2", "--maps=2",
                        "--pieces=2", "--keep-order", f"--removed={removed}", a, dst]
                p = subprocess.Popen(args, env=self.env(rule), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
                try:
                    wait_for(lambda: os.path.exists(os.path.join(self.marks, f"{step}{index}.{action}"))
                             or p.poll() is not None, f"{rule} in tessily-dask")
                    (os.killpg if group else os.kill)(p.pid, sig)
                    out, err = p.communicate(timeout=60)
                finally:
                    if p.poll() is None:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.communicate()
                self.assertEqual((p.returncode, err.decode()), (-sig, f"tessily-dask: interrupted; {words}\n"))
                if words == REPLACED:
                    self.assertEqual((read(dst), read(removed)), (want, read(self.path("want.rm"))))
                else:
                    self.assertEqual((read(dst), read(removed)), (b"earlier\r\n", b"removed earlier\r\n"))
                self.assertNoRunFiles()


class FinishAskedToStop(Folder):
    """The finish heeds a signal as a request to stop: one that comes before
    its commit leaves the target as it was, and the finish ends killed by
    the signal, its report saying it stopped; the client learns from that
    which side of the commit it was."""

    def test_signal_before_the_commit(self):
        a, dst = self.path("a"), self.path("dst")
        write_urls(a, 5000, 10)
        step = ["--job=dedup", f"--work={self.work}", "--maps=1", "--pieces=1", "-q"]
        for name, sources in (("map", ["--", a]), ("reduce", [])):
            r = subprocess.run([CLI, name, "--index=0"] + step + sources, capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
        write(dst, b"earlier\r\n")

        def signalled_at_start():
            # SIGTERM pending, and blocked, as the finish starts: it comes
            # before any of its work, whatever the machine's pace.
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            os.kill(os.getpid(), signal.SIGTERM)

        p = subprocess.run([CLI, "finish", "--report=-"] + step + ["-o", dst, "--", a],
                           capture_output=True, preexec_fn=signalled_at_start)
        self.assertEqual(p.returncode, -signal.SIGTERM, p.stderr.decode())
        self.assertIn(b'"ok":false', p.stdout)
        self.assertIn(b'"stopped":true', p.stdout)
        self.assertEqual(read(dst), b"earlier\r\n")
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".tsy")), [])


if __name__ == "__main__":
    main()
