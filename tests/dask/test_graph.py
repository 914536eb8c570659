#!/usr/bin/python3
"""The task graph of a run and its wait, with a client of the test's own
in place of Dask's (no cluster): which task waits for which, what each is
given, how the wait ends, and what a stopped run says of its target; and
the task that runs a step, over a stand-in for tessily-cli.

    test_graph.py [SUITE...]
"""

import json
import os
import shutil
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from tessily_dask import graph, steps  # noqa: E402


class FakeFuture:
    def __init__(self, key, fn, args):
        self.key = key
        self.fn = fn
        self.args = args
        self.status = "pending"
        self.value = None
        self.error = None
        self.callbacks = []

    def add_done_callback(self, fn):
        if self.status == "pending":
            self.callbacks.append(fn)
        else:
            fn(self)

    def end(self, status, value=None, error=None):
        self.status, self.value, self.error = status, value, error
        for fn in self.callbacks:
            fn(self)

    def exception(self):
        return self.error

    def result(self):
        return self.value

    def waits_for(self):
        return [a for a in self.args if isinstance(a, FakeFuture)]


class FakeClient:
    def __init__(self):
        self.status = "running"
        self.submitted = []

    def submit(self, fn, *args, key, pure):
        assert pure is False, "every step runs, even when a lost worker's result looks the same"
        f = FakeFuture(key, fn, args)
        self.submitted.append(f)
        return f


def phases(*counts):
    names = ["map", "reduce", "place"][: len(counts) - 1] + ["finish"]
    return [graph.Phase(n, c, [f"--{n}-args"], indexed=n != "finish") for n, c in zip(names, counts)]


class Graph(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessily-dask-graph-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.client = FakeClient()

    def submit(self, *counts):
        return graph.submit(self.client, "/bin/cli", phases(*counts), self.dir, "tok")

    def test_phases_wait_through_one_barrier(self):
        cases = [
            # maps, pieces: barriers, edges
            ((5, 3, 1), 1, 5 + 3 + 3),
            ((1, 8, 1), 0, 8 + 8),
            ((6, 1, 1), 0, 6 + 1),
            ((64, 4096, 1), 1, 64 + 4096 + 4096),
            # a step added between the reduces and the finish
            ((4, 8, 8, 1), 2, 4 + 8 + 8 + 8 + 8),
        ]
        for counts, barriers, edges in cases:
            with self.subTest(counts=counts):
                self.client = FakeClient()
                run = self.submit(*counts)
                self.assertEqual(len(run.barriers), barriers)
                self.assertEqual(sum(len(f.waits_for()) for f in self.client.submitted), edges)
                for before, after in zip(run.tasks, run.tasks[1:]):
                    waited = {w.key for f in after for w in f.waits_for()}
                    if len(before) > 1 and len(after) > 1:
                        # every task of the phase waits for one barrier, which waits for the phase before
                        (barrier,) = [b for b in run.barriers if b.key in waited]
                        self.assertEqual([w.key for w in barrier.waits_for()], [f.key for f in before])
                    else:
                        self.assertEqual(waited, {f.key for f in before})
                self.assertEqual([f.waits_for() for f in run.tasks[0]], [[]] * counts[0])

    def test_each_task_runs_its_step(self):
        run = self.submit(3, 2, 1)
        for phase, futures in zip(run.phases, run.tasks):
            for i, f in enumerate(futures):
                self.assertIs(f.fn, steps.run_step)
                cli, step, index, args, run_dir = f.args[:5]
                self.assertEqual((cli, step, args, run_dir), ("/bin/cli", phase.name, [f"--{phase.name}-args"], self.dir))
                self.assertEqual(index, None if phase.name == "finish" else i)
        self.assertEqual(len({f.key for f in self.client.submitted}), len(self.client.submitted))
        self.assertTrue(all(f.key.endswith("-tok") for f in self.client.submitted))
        self.assertEqual(run.names[run.tasks[1][1].key], "reduce 1")
        self.assertEqual(run.names[run.last().key], "finish")

    def wait(self, run, signalled=lambda: None):
        shown = []
        watch = graph.Watch(run.every())
        ended = graph.wait(self.client, run, watch, signalled, lambda p, d, c: shown.append((p.name, d, c)), poll=0.01)
        return ended, shown, watch

    def test_wait_until_every_task_ends(self):
        run = self.submit(2, 2, 1)
        for f in run.every():
            f.end("finished", {"ok": True})
        ended, shown, _ = self.wait(run)
        self.assertIsNone(ended)
        self.assertEqual(shown[0], ("map", 0, 2))
        self.assertIn(("reduce", 2, 2), shown)
        self.assertEqual(shown[-1], ("finish", 1, 1))

    def test_wait_ends_on_failure_signal_or_lost_scheduler(self):
        class Failed(Exception):
            pass

        StepFailed = type("StepFailed", (Exception,), {})
        cases = [
            ("failure", lambda run: run.tasks[1][1].end("error", error=StepFailed("bad piece")),
             lambda: None, "running", ("failed", "reduce 1 failed: bad piece", None)),
            ("other exception", lambda run: run.tasks[0][0].end("error", error=Failed("x")),
             lambda: None, "running", ("failed", "map 0 failed: Failed: x", None)),
            ("cancelled", lambda run: run.tasks[0][1].end("cancelled"),
             lambda: None, "running", ("failed", "map 1 was cancelled", None)),
            ("signal", lambda run: None, lambda: 15, "running", ("signal", None, 15)),
            ("lost", lambda run: None, lambda: None, "connecting", ("lost", None, None)),
            ("lost, tasks cancelled", lambda run: run.tasks[0][0].end("cancelled"),
             lambda: None, "connecting", ("lost", None, None)),
        ]
        for name, happen, signalled, status, want in cases:
            with self.subTest(name):
                self.client = FakeClient()
                run = self.submit(2, 2, 1)
                happen(run)
                self.client.status = status
                ended, _, _ = self.wait(run, signalled)
                self.assertEqual((ended.kind, ended.message, ended.signal), want)

    def test_stop_says_whether_the_target_was_replaced(self):
        def outcome(committed):
            steps.mark(os.path.join(self.dir, steps.FINISH_STARTED))
            if committed is not None:
                steps.mark(os.path.join(self.dir, steps.FINISH_OUTCOME), json.dumps({"committed": committed}))

        cases = [
            # how the finish ended, the client's link, the run folder's word: replaced?
            ("finish done", "finished", "running", None, True),
            ("finish stopped", "error", "running", None, False),
            ("never began, scheduler lost", "cancelled", "connecting", "none", False),
            ("lost, after its commit", "cancelled", "connecting", True, True),
            ("lost, before its commit", "cancelled", "connecting", False, False),
            ("lost, not heard of again", "cancelled", "connecting", "started", None),
        ]
        for name, finish, link, word, want in cases:
            with self.subTest(name):
                for n in os.listdir(self.dir):
                    os.unlink(os.path.join(self.dir, n))
                self.client = FakeClient()
                run = self.submit(2, 2, 1)
                watch = graph.Watch(run.every())
                for f in run.every()[:-1]:
                    f.end("finished")
                run.last().end(finish)
                self.client.status = link
                if word == "started":
                    steps.mark(os.path.join(self.dir, steps.FINISH_STARTED))
                elif word in (True, False):
                    outcome(word)
                self.assertEqual(graph.stop(self.dir, self.client, run, watch, timeout=0.2), want)
                self.assertTrue(os.path.exists(os.path.join(self.dir, steps.STOP)))


class RunStep(unittest.TestCase):
    """The task over a stand-in for tessily-cli that answers as the steps do."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessily-dask-step-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cli = os.path.join(self.dir, "cli")
        with open(self.cli, "w") as f:
            f.write(textwrap.dedent("""\
                #!/bin/sh
                echo "$@" > "$(dirname "$0")/args"
                for what; do :; done
                case $what in
                ok) echo '{"ok":true,"summary":"done","warnings":[]}' ;;
                fail) echo '{"ok":false,"error":"Cannot read \\"x\\"","stopped":false}'; exit 1 ;;
                noreport) echo "tessily-cli: something" >&2; exit 1 ;;
                wait) trap 'kill $!; echo "{\\"ok\\":false,\\"stopped\\":true}"; trap - TERM; kill -TERM $$' TERM
                      sleep 30 </dev/null >/dev/null 2>&1 &
                      wait ;;
                esac
                """))
        os.chmod(self.cli, 0o755)

    def test_outcomes(self):
        self.assertEqual(steps.run_step(self.cli, "map", 3, ["ok"], self.dir)["summary"], "done")
        with open(os.path.join(self.dir, "args")) as f:
            self.assertEqual(f.read(), "map --index=3 ok\n")
        with self.assertRaisesRegex(steps.StepFailed, r'^Cannot read "x"$'):
            steps.run_step(self.cli, "reduce", 0, ["fail"], self.dir)
        with self.assertRaisesRegex(steps.StepFailed, "^something$"):
            steps.run_step(self.cli, "reduce", 0, ["noreport"], self.dir)

    def test_stop_request(self):
        # The step runs until the run's folder asks it to stop.
        import threading

        timer = threading.Timer(0.3, steps.mark, [os.path.join(self.dir, steps.STOP)])
        timer.start()
        self.addCleanup(timer.cancel)
        with self.assertRaises(steps.StepStopped):
            steps.run_step(self.cli, "finish", None, ["wait"], self.dir)
        with open(os.path.join(self.dir, "args")) as f:
            self.assertEqual(f.read(), "finish wait\n")
        with open(os.path.join(self.dir, steps.FINISH_OUTCOME)) as f:
            self.assertEqual(json.load(f), {"committed": False})
        # Asked before it began, a step does not begin.
        os.unlink(os.path.join(self.dir, "args"))
        with self.assertRaises(steps.StepStopped):
            steps.run_step(self.cli, "map", 0, ["ok"], self.dir)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "args")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
