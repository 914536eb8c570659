#!/usr/bin/python3
"""tessily-dask as a user first meets it, on a cluster inside the process:
every refusal is one plain line, in tessily-cli's words and with its exit
status, before any cluster starts; pipes and FIFOs are sources as standard
input is; -q leaves Dask nothing to say.

    test_command_line.py [SUITE...]
"""

import os
import socket
import threading

from daskcase import CLI, DASK, Folder, main, one_run, read, run, write_urls


def cli_said(args):
    """What tessily-cli says for `args`, as tessily-dask is to say it: the
    same words, a usage error in its one line without the pointer to the
    help."""
    r = run([CLI] + args)
    words = r.stderr.decode().replace("tessily-cli", "tessily-dask")
    if r.returncode == 2:
        words = "".join(l for l in words.splitlines(True) if not l.startswith("Try '"))
    return r.returncode, words


class RefusedBeforeAnyCluster(Folder):
    def test_refusals(self):
        a, dst, removed = self.path("a"), self.path("dst"), self.path("rm")
        write_urls(a, 500, 1)
        missing = self.path("missing")
        cases = [
            # name, tessily-dask's words after the job, the same run of tessily-cli
            ("unknown key", ["dedup", "--key=foo", a, dst], ["dedup", "--key=foo", a, dst]),
            ("unknown option", ["dedup", "--frob", a, dst], ["dedup", "--frob", a, dst]),
            ("option of the other job", ["count", "--keep-order", a], ["count", "--keep-order", a]),
            ("bad size", ["count", "--memory=12Q", a], ["count", "--memory=12Q", a]),
            ("removed is the target", ["dedup", f"--removed={dst}", a, dst],
             ["dedup", f"--removed={dst}", a, dst]),
            ("source missing", ["dedup", missing, dst], ["dedup", missing, dst]),
            ("target in a missing folder", ["dedup", a, f"{missing}/out"], ["dedup", a, f"{missing}/out"]),
            ("removed in a missing folder", ["dedup", f"--removed={missing}/rm", a, dst],
             ["dedup", f"--removed={missing}/rm", a, dst]),
            ("removed is a source", ["dedup", f"--removed={a}", a, dst], ["dedup", f"--removed={a}", a, dst]),
            ("counts over a source", ["count", "-o", a, a], ["count", "-o", a, a]),
        ]
        for name, args, cli_args in cases:
            with self.subTest(name):
                status, words = cli_said(cli_args)
                self.assertIn(status, (1, 2))
                r = self.dask(["--local=2", "--progress"] + args)
                self.assertEqual((r.returncode, r.stderr.decode()), (status, words))
                self.assertEqual(r.stderr.decode().count("\n"), 1)
                self.assertFalse(os.path.exists(dst))
                self.assertNoRunFiles()
        own = [
            ("pieces", ["dedup", "--pieces=3", a, dst], 2,
             "tessily-dask: option --pieces needs a power of two from 1 to 4096, not '3'\n"),
            ("no target", ["dedup", a], 2, "tessily-dask: dedup needs its sources and a target\n"),
            ("no job", [], 2, "tessily-dask: no job given: dedup or count\n"),
            ("unknown job", ["-q", "--key", "host", "merge", a, dst], 2,
             "tessily-dask: unknown job 'merge' (dedup or count)\n"),
            ("workers", ["dedup", "--local=0", a, dst], 2,
             "tessily-dask: option --local needs a number of workers from 1 to 1024, not '0'\n"),
            ("local and scheduler", ["dedup", "--scheduler=tcp://127.0.0.1:1", "--local=2", a, dst], 2,
             "tessily-dask: --local and --scheduler exclude each other\n"),
            ("no value", ["dedup", a, dst, "--scheduler"], 2,
             "tessily-dask: option --scheduler needs a value (ADDRESS)\n"),
            ("work in a missing folder", ["--work", missing, "dedup", a, dst], 1,
             f"tessily-dask: Cannot create the run's folder in \"{missing}\": No such file or directory\n"),
        ]
        for name, args, status, words in own:
            with self.subTest(name):
                r = self.dask(["--progress"] + args)
                self.assertEqual((r.returncode, r.stderr.decode()), (status, words))
                self.assertFalse(os.path.exists(dst))
                self.assertNoRunFiles()

    def test_which_tessily_cli(self):
        a, dst = self.path("a"), self.path("dst")
        write_urls(a, 500, 2)
        env = {k: v for k, v in self.env().items() if k != "TESSILY_CLI"}
        # A PATH that has Dask's Python but no tessily-cli.
        env["PATH"] = "/usr/bin:/bin"
        r = run([DASK, "--work", self.work, "dedup", "--local=2", a, dst], env)
        self.assertEqual((r.returncode, r.stderr.decode()), (
            1, "tessily-dask: cannot find tessily-cli: put it on PATH, or give --cli or TESSILY_CLI\n"))
        r = run([DASK, "--cli", self.path("nowhere"), "--work", self.work, "dedup", a, dst], env)
        self.assertEqual((r.returncode, r.stderr.decode()), (
            1, f"tessily-dask: Cannot run \"{self.path('nowhere')}\": No such file or directory\n"))
        self.assertFalse(os.path.exists(dst))
        self.assertNoRunFiles()


class StreamsAsSources(Folder):
    """A pipe handed over as /dev/fd/N (a shell's <(command)) and a FIFO are
    copied once into the run's folder, as standard input is, and the target
    is what one run over the list writes."""

    def feed(self, path_or_fd, data):
        """`data` written to a FIFO or a pipe by a thread, as by a command."""
        def write_all():
            try:
                with open(path_or_fd, "wb") as f:
                    f.write(data)
            except BrokenPipeError:
                pass  # a run that never read it: the test fails on its own
        t = threading.Thread(target=write_all, daemon=True)
        t.start()

        def unblock():
            # A FIFO no run opened holds its writer at the open.
            if isinstance(path_or_fd, str) and t.is_alive():
                os.close(os.open(path_or_fd, os.O_RDONLY | os.O_NONBLOCK))
            t.join(10)
        self.addCleanup(unblock)

    def test_pipe_and_fifo(self):
        a, got = self.path("a"), self.path("got")
        write_urls(a, 20000, 3)
        data = read(a)
        want = one_run("dedup", ["--keep-order"], [a], self.path("want"))
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        self.feed(fifo, data)
        r = self.dask(["dedup", "--local=2", "--keep-order", "--maps=3", fifo, got])
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(read(got), want)
        self.assertNoRunFiles()

        read_end, write_end = os.pipe()
        self.feed(write_end, data)
        try:
            r = run([DASK, "--cli", CLI, "--work", self.work, "dedup", "--local=2", "--keep-order",
                     f"/dev/fd/{read_end}", self.path("got2")], self.env(), pass_fds=(read_end,))
        finally:
            os.close(read_end)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(read(self.path("got2")), want)
        self.assertNoRunFiles()


class QuietMeansQuiet(Folder):
    def test_quiet_leaves_dask_nothing_to_say(self):
        a = self.path("a")
        write_urls(a, 2000, 4)
        # Dask's usual dashboard port taken, as by another cluster.
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("", 8787))
            holder.listen()
        except OSError:
            pass  # taken already: all the same to the run
        self.addCleanup(holder.close)
        r = self.dask(["dedup", "-q", "--local=2", a, self.path("got")])
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertNoRunFiles()


if __name__ == "__main__":
    main()
