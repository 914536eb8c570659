#!/usr/bin/python3
"""tessily-dask on a Dask cluster of separate processes, a scheduler and two
workers, as a cluster of several machines is: the target is the bytes of
one tessily-cli run, a worker lost midway changes nothing, a failing step
leaves the target as it was, a scheduler lost midway is a clear failure,
and no run leaves a file in its work folder.

    test_tessily_dask.py [SUITE...]

Exits 77 (skipped) where Dask is not installed.
"""

import os
import re

from daskcase import CLI, OnCluster, main, one_run, read, run, said, write, write_odd, write_urls


class SameBytesAsOneRun(OnCluster):
    def test_jobs_and_options(self):
        a, b = self.path("a"), self.path("b")
        write_urls(a, 40000, 1)  # about 2 MiB
        write_urls(b, 3000, 2, tail="https://last.example/unterminated")
        cases = [
            ("dedup", [], [a], []),
            ("dedup", ["--key=host"], [a], ["--maps=3", "--pieces=4"]),
            ("dedup", ["--keep-order", "--normalize"], [b, a, b], ["--maps=5", "--pieces=2"]),
            ("count", ["--key=site"], [a], ["--maps=2", "--pieces=8", "--text=sources"]),
            ("count", ["--key=host", "--top=25"], [a, b], ["--maps=4", "--pieces=2"]),
        ]
        for job, options, sources, shape in cases:
            with self.subTest(job=job, options=options, sources=len(sources), shape=shape):
                want = one_run(job, options, sources, self.path("want"))
                if job == "dedup":
                    args = [job] + options + shape + sources + [self.path("got")]
                else:
                    args = [job] + options + shape + ["-o", self.path("got")] + sources
                r = self.on_cluster(args)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(read(self.path("got")), want)
                self.assertIn(" read, ", r.stderr.decode())
                self.assertWorkEmpty()

    def test_local_cluster(self):
        a = self.path("a")
        write_urls(a, 5000, 6)
        want = one_run("dedup", ["--key=site", "--keep-order"], [a], self.path("want"))
        r = self.dask(["dedup", "--local=2", "--key=site", "--keep-order", a, self.path("got")])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(read(self.path("got")), want)
        self.assertWorkEmpty()
        # The options before the job, as tessily-cli plan finds it among them.
        r = self.dask(["--local=2", "--key", "site", "-q", "dedup", "--keep-order", a, self.path("got2")])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(read(self.path("got2")), want)
        self.assertWorkEmpty()

    def test_count_to_standard_output(self):
        a = self.path("a")
        write_urls(a, 5000, 3, eol="\n")
        want = one_run("count", ["--key=origin", "--top=10"], [a], self.path("want"))
        r = self.on_cluster(["count", "-q", "--key=origin", "--top=10", "--pieces=4", a])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout, want)
        self.assertEqual(r.stderr, b"")
        self.assertWorkEmpty()

    def test_failing_step_leaves_the_target(self):
        a, utf16, dst = self.path("a"), self.path("utf16"), self.path("dst")
        write_urls(a, 2000, 4)
        with open(utf16, "wb") as f:
            f.write("\ufeffhttp://a.example/\r\n".encode("utf-16-le"))
        with open(dst, "wb") as f:
            f.write(b"earlier\r\n")
        r = self.on_cluster(["dedup", "--maps=3", a, utf16, dst])
        self.assertEqual(r.returncode, 1)
        err = r.stderr.decode()
        self.assertRegex(
            err,
            f'^tessily-dask: map [0-2] failed: Cannot read "{re.escape(utf16)}": it is UTF-16 text, '
            "and only ANSI or UTF-8 lists are read here\n$",
        )
        self.assertEqual(read(dst), b"earlier\r\n")
        self.assertWorkEmpty()

    def test_refused_before_the_run(self):
        dst = self.path("dst")
        cases = [
            (["dedup", self.path("missing"), dst], 1, f'Cannot open "{self.path("missing")}"'),
            (["dedup", "--pieces=3", "x", dst], 2, "--pieces needs a power of two"),
            (["count", "--keep-order", "x"], 2, "unknown option '--keep-order' for count"),
            (["dedup", "--memory=12Q", "x", dst], 2, "option --memory needs a size such as 512M or 4G, not '12Q'"),
            (["dedup", "--removed=/dev/stdout", "-o", "-", "x"], 2, "--removed and the target cannot both be standard output"),
            (["dedup", "x"], 2, "dedup needs its sources and a target"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = self.dask(args)
                self.assertEqual(r.returncode, status, r.stderr.decode())
                self.assertIn(message, r.stderr.decode())
                self.assertFalse(os.path.exists(dst))
                self.assertWorkEmpty()

    def test_progress_names_the_cluster(self):
        a = self.path("a")
        write_urls(a, 2000, 7)
        cases = [
            (self.on_cluster, [], f"tessily-dask: Connecting to {self.address}...\n"),
            (self.dask, ["--local=2"], "tessily-dask: Starting a local cluster of 2 workers...\n"),
        ]
        for how, where, first in cases:
            with self.subTest(where=where or "scheduler"):
                r = how(["dedup", "--progress"] + where + [a, self.path("got")])
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                err = r.stderr.decode()
                self.assertTrue(err.startswith(first), err)
                self.assertIn("tessily-dask: Maps 1/1\n", err)
                self.assertWorkEmpty()


class OptionsOfOneRun(OnCluster):
    """--removed, --memory, --temp-dir and standard input as a source: the
    target and the removed lines are the bytes of one tessily-cli run with
    the same options, its warnings what that run says, and no file is left
    in the work or temporary folder."""

    def test_options(self):
        a, b = self.path("a"), self.path("b")
        write_odd(a, 11)
        write_urls(b, 2000, 12, eol="\n")
        temp = self.path("temp")
        os.mkdir(temp)
        cases = [
            ("dedup", ["--removed=@R"], [a], ["--maps=3", "--pieces=2"], None),
            ("dedup", ["--removed=@R", "--keep-order"], [a, b], ["--maps=4", "--pieces=4"], None),
            ("dedup", ["--removed=@R", "--key=host", "--memory=16K", "--temp-dir=@T"], [a],
             ["--maps=2", "--pieces=2", "--text=sources"], None),
            ("dedup", ["--keep-order", "--memory=16K", "--temp-dir=@T"], [b, a], ["--maps=3"], None),
            ("dedup", ["--removed=@R", "--encoding=utf-8"], ["-"], ["--maps=2", "--pieces=2"], a),
            ("dedup", ["--keep-order"], [b, "-", b], ["--maps=5"], a),
            ("count", ["--key=site", "--memory=16K", "--temp-dir=@T"], [a, b], ["--pieces=2"], None),
            ("count", ["--top=5"], ["-"], ["--maps=2"], b),
        ]
        for job, options, sources, shape, stdin_from in cases:
            with self.subTest(job=job, options=options, sources=sources, shape=shape):
                stdin = read(stdin_from) if stdin_from else None
                def filled(removed):
                    return [o.replace("@R", removed).replace("@T", temp) for o in options]
                want = run([CLI, job] + filled(self.path("want.rm")) + ["-o", self.path("want")] + sources,
                           stdin=stdin)
                self.assertEqual(want.returncode, 0, want.stderr.decode())
                got = self.on_cluster([job] + filled(self.path("got.rm")) + shape + ["-o", self.path("got")]
                                      + sources, stdin=stdin)
                self.assertEqual(got.returncode, 0, got.stderr.decode())
                self.assertEqual(read(self.path("got")), read(self.path("want")))
                if "--removed=@R" in options:
                    self.assertEqual(read(self.path("got.rm")), read(self.path("want.rm")))
                self.assertEqual(said(got.stderr, "tessily-dask"), said(want.stderr, "tessily-cli"))
                self.assertWorkEmpty()
                self.assertEqual(os.listdir(temp), [])

    def test_failures_leave_target_and_removed_lines(self):
        a, utf16, dst, removed = self.path("a"), self.path("utf16"), self.path("dst"), self.path("rm")
        write_urls(a, 2000, 13)
        with open(utf16, "wb") as f:
            f.write("\ufeffhttp://a.example/\r\n".encode("utf-16-le"))
        for path, text in ((dst, b"earlier\r\n"), (removed, b"removed earlier\r\n")):
            with open(path, "wb") as f:
                f.write(text)
        cases = [
            (["dedup", f"--removed={removed}", "--maps=2", a, utf16, dst], 1,
             f'^tessily-dask: map [01] failed: Cannot read "{re.escape(utf16)}": it is UTF-16 text'),
            (["dedup", f"--removed={a}", a, dst], 1,
             f'^tessily-dask: Cannot write the removed lines to "{re.escape(a)}": it is the same file '
             f'as the source "{re.escape(a)}"\n$'),
            (["dedup", f"--removed={dst}", a, dst], 2, "^tessily-dask: --removed needs a file other than the target\n"),
            (["count", f"--removed={removed}", a], 2, f"^tessily-dask: unknown option '--removed={re.escape(removed)}' for count\n"),
            (["dedup", "--memory=16K", f"--temp-dir={self.path('missing')}", "--pieces=1", a, dst], 1,
             f'^tessily-dask: reduce 0 failed: Cannot create a temporary file in "{re.escape(self.path("missing"))}"'),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = self.on_cluster(args)
                self.assertEqual(r.returncode, status, r.stderr.decode())
                self.assertRegex(r.stderr.decode(), message)
                self.assertEqual(read(dst), b"earlier\r\n")
                self.assertEqual(read(removed), b"removed earlier\r\n")
                self.assertWorkEmpty()


class WorkerLost(OnCluster):
    """The worker process that runs each map and each reduce is killed while
    it runs it, once per step: Dask runs those steps again, on the other
    worker or on the one its nanny started again, and the target is the
    same bytes."""

    kills = [("map", 0), ("map", 1), ("map", 2), ("reduce", 0), ("reduce", 1)]
    steps = ",".join(f"{step}:{index}:kill-worker" for step, index in kills)

    def test_worker_killed_during_each_map_and_reduce(self):
        a = self.path("a")
        write_urls(a, 30000, 5)
        want = one_run("dedup", ["--keep-order"], [a], self.path("want"))
        r = self.on_cluster(["dedup", "--maps=3", "--pieces=2", "--keep-order", a, self.path("got")])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        # Every kill was done, those in restarted workers too: each step ran again.
        done = os.listdir(self.cluster_marks)
        self.assertEqual([f"{s}{i}" for s, i in self.kills if f"{s}{i}.kill-worker" not in done], [])
        self.assertEqual(read(self.path("got")), want)
        self.assertWorkEmpty()


class SchedulerLost(OnCluster):
    """The scheduler is killed while a map runs: the run ends at once with
    one line and exit status 1, the target and the removed lines as they
    were, and nothing left in the work folder."""

    steps = "map:1:kill-scheduler"

    def test_scheduler_killed_during_a_map(self):
        a, dst, removed = self.path("a"), self.path("dst"), self.path("rm")
        write_urls(a, 30000, 8)
        write(dst, b"earlier\r\n")
        write(removed, b"removed earlier\r\n")
        r = self.on_cluster(["dedup", "--maps=3", "--pieces=2", f"--removed={removed}", a, dst])
        self.assertIn("map1.kill-scheduler", os.listdir(self.cluster_marks))
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertEqual(
            r.stderr.decode(),
            f"tessily-dask: lost the scheduler {self.address}; the target was left as it was\n",
        )
        self.assertEqual(read(dst), b"earlier\r\n")
        self.assertEqual(read(removed), b"removed earlier\r\n")
        self.assertWorkEmpty()


if __name__ == "__main__":
    main()
