"""What the tessily-dask tests share: lists to run on, the programs, a
folder per test, and a Dask cluster of separate processes (a `dask
scheduler` and two `dask worker`s) per suite.

TESSILY_CLI names the tessily-cli to run, TESSILY_DASK the program.
"""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CLI = os.environ.get("TESSILY_CLI", "tessily-cli")
DASK = os.environ.get("TESSILY_DASK", os.path.join(HERE, "..", "..", "tools", "tessily-dask"))
# The tessily-cli the runs are given: the real one, with a test's rules for
# single steps (stepcli.sh).
STEP_CLI = os.path.join(HERE, "stepcli.sh")


def write_urls(path, lines, seed, eol="\r\n", tail=""):
    """URL lines with repeats under every key: hosts in several cases,
    sites under a public suffix, fragments, bare hosts, lines no URL."""
    rng = random.Random(seed)
    out = []
    for _ in range(lines):
        host = rng.randrange(300)
        kind = rng.randrange(6)
        if kind == 0:
            out.append(f"HTTP://Www.H{host}.Example.co.uk:80/p{rng.randrange(500)}")
        elif kind == 1:
            out.append(f"h{host}.example.com/bare")
        elif kind == 2:
            out.append(f"not a url {rng.randrange(100)}")
        else:
            frag = "#f" if rng.randrange(3) == 0 else ""
            out.append(f"https://s{host % 40}.h{host}.example.com/a/../p{rng.randrange(4000)}{frag}")
    with open(path, "w", newline="") as f:
        f.write(eol.join(out) + eol + tail)


def write_odd(path, seed):
    """A CR LF list with lines the line rules read oddly: CRs without an LF
    after them, LF bytes inside lines, bytes that are not UTF-8."""
    write_urls(path, 3000, seed)
    with open(path, "ab") as f:
        f.write(b"http://lone.example/\rXhttp://after.example/\r\n")
        f.write(b"http://lf.example/a\nb\r\nhttp://bytes.example/\xff\r\n")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# Far past any run of the tests: a run that hangs fails its test instead.
RUN_SECONDS = 120


def run(args, env=None, stdin=None, **kwargs):
    kwargs.setdefault("timeout", RUN_SECONDS)
    if stdin is None:
        return subprocess.run(args, capture_output=True, env=env, stdin=subprocess.DEVNULL, **kwargs)
    return subprocess.run(args, capture_output=True, env=env, input=stdin, **kwargs)


def one_run(job, options, sources, dst):
    r = run([CLI, job, "-q"] + options + ["-o", dst] + sources)
    assert r.returncode == 0, r.stderr.decode()
    return read(dst)


def said(err, program):
    """What a run said on standard error, without its program's name, its
    time or the shape tessily-dask adds to the summary."""
    err = err.decode()
    err = re.sub(rf"^{program}: ", "", err, flags=re.M)
    err = re.sub(r" in [0-9]+\.[0-9]+ s", " in T", err)
    return re.sub(r" \([0-9]+ maps, [0-9]+ pieces\)", "", err)


def step_env(steps, marks, env=None):
    """The environment that gives stepcli.sh its rules."""
    env = dict(os.environ if env is None else env)
    env.update(
        TESSILY_TEST_REAL_CLI=CLI,
        TESSILY_TEST_STEPS=steps,
        TESSILY_TEST_MARKS=marks,
        PYTHONDONTWRITEBYTECODE="1",
    )
    return env


class Folder(unittest.TestCase):
    """A folder of the test's own, with the run's work folder in it and a
    temporary folder that the runs are given as $TMPDIR."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tessily-dask-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.work = self.path("work")
        self.tmp = self.path("tmp")
        self.marks = self.path("marks")
        for d in (self.work, self.tmp, self.marks):
            os.mkdir(d)

    def path(self, name):
        return os.path.join(self.dir, name)

    def env(self, steps=""):
        return dict(step_env(steps, self.marks), TMPDIR=self.tmp)

    def dask(self, args, env=None, stdin=None, cli=CLI):
        return run([DASK, "--cli", cli, "--work", self.work] + args, env or self.env(), stdin)

    def assertWorkEmpty(self):
        self.assertEqual(os.listdir(self.work), [])

    def assertNoRunFiles(self):
        """Nothing of the run left: not in its work folder, nor a workers'
        folder in $TMPDIR."""
        self.assertEqual(os.listdir(self.work), [])
        self.assertEqual(os.listdir(self.tmp), [])


def wait_for(predicate, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {seconds} s")
        time.sleep(0.02)


class OnCluster(Folder):
    """Every run of a suite on one cluster of separate processes, started
    once for the suite as a cluster of several machines is: a scheduler and
    two workers of one task each, with nannies that start a killed worker
    again. `steps` are the rules stepcli.sh applies on the workers."""

    steps = ""

    @classmethod
    def setUpClass(cls):
        dask = shutil.which("dask") or "/usr/bin/dask"
        cls.scratch = tempfile.mkdtemp(prefix="tessily-dask-cluster-")
        cls.cluster_marks = os.path.join(cls.scratch, "marks")
        os.mkdir(cls.cluster_marks)
        env = step_env(cls.steps, cls.cluster_marks)
        file = os.path.join(cls.scratch, "scheduler.json")
        cls.log = open(os.path.join(cls.scratch, "cluster.log"), "wb")
        cls.processes = []

        def start(args):
            # In a session of its own, so that no signal of the tests' reaches it.
            p = subprocess.Popen([dask] + args, stdin=subprocess.DEVNULL, stdout=cls.log,
                                 stderr=cls.log, env=env, cwd=cls.scratch, start_new_session=True)
            cls.processes.append(p)
            return p

        scheduler = start(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                           "--scheduler-file", file])
        write(os.path.join(cls.cluster_marks, "scheduler.pid"), str(scheduler.pid).encode())
        wait_for(lambda: os.path.exists(file) or scheduler.poll() is not None, "the scheduler's start")
        cls.address = json.loads(read(file))["address"]
        for _ in range(2):
            start(["worker", "--scheduler-file", file, "--nthreads", "1", "--no-dashboard",
                   "--local-directory", os.path.join(cls.scratch, "workers")])
        from dask.distributed import Client

        with Client(cls.address, timeout="30s") as client:
            client.wait_for_workers(2, timeout=60)

    @classmethod
    def tearDownClass(cls):
        for p in cls.processes:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in cls.processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        cls.log.close()
        shutil.rmtree(cls.scratch, True)

    def on_cluster(self, args, stdin=None):
        return self.dask(["--scheduler", self.address] + args, stdin=stdin, cli=STEP_CLI)


def main():
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("Dask distributed is not installed (python3-distributed): skipped")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
