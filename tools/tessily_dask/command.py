"""The command line of tessily-dask, and a run from its first word to its
last.

tessily-dask knows its own options only (where the cluster is, where the
run's files go, which tessily-cli to run); every other word goes to
`tessily-cli plan`, which judges the options and files as one run of the job
would and sizes the run. A refusal is said as tessily-cli says it, before any
cluster starts: a usage error with exit status 2, a file that cannot be read
or written with 1.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

from . import PROGRAM, graph, steps
from .cluster import ClusterFailed
from .display import Display, say
from .signals import Interrupted, StopSignals

USAGE = f"""Usage:
  {PROGRAM} dedup [OPTION]... SRC... DST
  {PROGRAM} dedup [OPTION]... -o DST SRC...
  {PROGRAM} count [OPTION]... [-o DST] SRC...
                 a dedup or count of tessily-cli spread over a Dask cluster;
                 the target is the bytes one tessily-cli run writes

Options of the cluster:
      --local=N          a cluster of N workers inside this process, one task
                         each (the default, with one worker a core)
      --scheduler=ADDRESS
                         the scheduler of a running cluster, tcp://host:8786
      --work=DIR         where the run's files go, a folder every worker sees
                         under the same name (default: the target's folder)
      --cli=PATH         the tessily-cli to run (default: $TESSILY_CLI, else
                         the one on PATH, else the one beside this program)
  -h, --help             show this help and exit

Every other option is tessily-cli's, passed to each step: the options of
tessily-cli dedup and count (tessily-cli --help), -q and --progress, and how
the run is cut, --maps, --pieces and --text. tessily-cli plan judges them and
the files before any cluster starts.
A source '-' (or a pipe, as <(command) gives) is copied once into the run's
folder, where every worker reads it.
Exit status: 0 success, 1 the run failed or was refused, 2 usage error.
SIGINT, SIGTERM and SIGHUP stop the steps and remove the run's files; the
program then says whether the target was replaced, and ends killed by the
signal.
"""

# tessily-dask's own options, and the name of each one's value.
OWN_OPTIONS = {"--local": "N", "--scheduler": "ADDRESS", "--work": "DIR", "--cli": "PATH"}

# How long the steps have to end once they are asked to stop: a finish
# stops within seconds even in a call that does not return.
STOP_SECONDS = 15


class Usage(Exception):
    """A usage error: exit status 2."""


class Failure(Exception):
    """A failed or refused run: exit status 1."""


def split_options(argv):
    """This program's own options, and every other word in its order.
    Returns (own, rest, help)."""
    own, rest, wants_help = {}, [], False
    i = 0
    while i < len(argv):
        word = argv[i]
        if word == "--":
            rest += argv[i:]
            break
        if word in ("-h", "--help"):
            wants_help = True
            i += 1
            continue
        name, eq, value = word.partition("=")
        if name in OWN_OPTIONS:
            if not eq:
                if i + 1 == len(argv):
                    raise Usage(f"option {name} needs a value ({OWN_OPTIONS[name]})")
                i += 1
                value = argv[i]
            if value == "":
                raise Usage(f"option {name} needs a value ({OWN_OPTIONS[name]})")
            own[name[2:]] = value
        else:
            rest.append(word)
        i += 1
    if "local" in own and "scheduler" in own:
        raise Usage("--local and --scheduler exclude each other")
    return own, rest, wants_help


def find_cli(given):
    for candidate in (given, os.environ.get("TESSILY_CLI")):
        if candidate:
            return os.path.abspath(candidate)
    found = shutil.which("tessily-cli")
    if found:
        return os.path.abspath(found)
    # Installed, tessily-cli is beside this program.
    beside = os.path.join(os.path.dirname(os.path.realpath(sys.argv[0])), "tessily-cli")
    if os.access(beside, os.X_OK):
        return beside
    raise Failure("cannot find tessily-cli: put it on PATH, or give --cli or TESSILY_CLI")


def ask_plan(cli, args):
    """`tessily-cli plan ARGS...` as JSON, or its refusal raised. It sees this
    process's descriptors, for the pipes a shell names as /dev/fd/N, and
    reads none of them."""
    try:
        done = subprocess.run([cli, "plan"] + args, capture_output=True, close_fds=False)
    except OSError as e:
        raise Failure(f'Cannot run "{cli}": {e.strerror}') from None
    said = [
        line[len("tessily-cli: "):] if line.startswith("tessily-cli: ") else line
        for line in done.stderr.decode("utf-8", "surrogateescape").splitlines()
        if not line.startswith("Try 'tessily-cli --help'")
    ]
    if done.returncode == 2:
        raise Usage("\n".join(said))
    if done.returncode != 0:
        raise Failure("\n".join(said) or f"tessily-cli plan ended with status {done.returncode}")
    try:
        return json.loads(done.stdout.decode("utf-8", "surrogateescape"))
    except ValueError:
        raise Failure(f'"{cli}" gave no plan: is it a tessily-cli of this version?') from None


class Names:
    """The files of the run by the names the user gave them: the steps are
    given whole paths, the user's words are said back."""

    def __init__(self, plan):
        self.names = {}
        self.learn(plan)

    def learn(self, plan):
        for s in plan["sources"]:
            if not s["stream"]:
                self.names.setdefault(s["path"], f'"{s["name"]}"')
        for what in ("target", "removed"):
            f = plan.get(what)
            if f and f["path"]:
                self.names.setdefault(
                    f["path"], "standard output" if f["standard_output"] else f'"{f["name"]}"'
                )

    def add(self, path, name):
        self.names[path] = name

    def shown(self, text):
        for path, name in sorted(self.names.items(), key=lambda kv: -len(kv[0])):
            text = text.replace(f'"{path}"', name)
        return text


def duration_text(seconds):
    """A run's time in the words tessily-cli times one in."""
    if seconds < 10:
        return f"{seconds:.2f} s"
    if seconds < 60:
        return f"{seconds:.1f} s"
    whole = round(seconds)
    return f"{whole // 60} min {whole % 60:02d} s"


def make_run_folder(base):
    try:
        return tempfile.mkdtemp(prefix=".tessily-dask-", dir=base)
    except OSError as e:
        raise Failure(f'Cannot create the run\'s folder in "{base}": {e.strerror}') from None


def copy_streams(plan, args, run_dir, names):
    """Standard input and the pipes among the sources, each once, into the
    run's folder, where every worker reads them by name; `args` then names
    the copies."""
    copies = {}
    for s in plan["sources"]:
        if not s["stream"]:
            continue
        given = s["name"]
        if given not in copies:
            path = os.path.join(run_dir, "standard-input" if given == "-" else f"stream-{len(copies)}")
            what = "standard input" if given == "-" else f'"{given}"'
            try:
                with open(path, "wb") as out:
                    if given == "-":
                        shutil.copyfileobj(sys.stdin.buffer, out, 1 << 20)
                    else:
                        with open(given, "rb") as src:
                            shutil.copyfileobj(src, out, 1 << 20)
            except OSError as e:
                raise Failure(f'Cannot copy {what} to "{path}": {e.strerror}') from None
            copies[given] = path
            names.add(path, what)
        args[s["arg"]] = copies[given]


def target_words(plan, committed):
    """What became of the target, for a run that stopped before its end."""
    target = plan["target"]
    if target["standard_output"]:
        return "nothing was written to standard output"
    if committed is None:
        return "whether the target was replaced is not known: its finish was not heard of again"
    return "the target was replaced" if committed else "the target was left as it was"


def remove_tree(path):
    # A step lost with its worker may still be on its way out.
    for _ in range(20):
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.exists(path):
            return
        time.sleep(0.1)


def write_out(path):
    with open(path, "rb") as f:
        shutil.copyfileobj(f, sys.stdout.buffer, 1 << 20)
    sys.stdout.buffer.flush()


def run(argv, stop):
    """The whole run; returns the exit status, or raises Usage, Failure or
    Interrupted."""
    start = time.monotonic()
    own, rest, wants_help = split_options(argv)
    if wants_help:
        sys.stdout.write(USAGE)
        return 0
    cli = find_cli(own.get("cli"))
    local = "scheduler" not in own
    # The plan finds the job among the words, wherever it stands.
    shape = [f"--local={own['local']}"] if "local" in own else []
    plan = ask_plan(cli, shape + rest)
    names = Names(plan)
    display = Display(plan["quiet"], plan["progress"])
    target = plan["target"]
    base = own.get("work") or (os.getcwd() if target["standard_output"] else os.path.dirname(target["path"]))
    run_dir = make_run_folder(base)
    scratch = client = cluster = run_graph = watch = None
    lost = False
    try:
        work = os.path.join(run_dir, "work")
        os.mkdir(work)
        args = list(plan["argv"])
        copy_streams(plan, args, run_dir, names)

        from . import cluster as dask_cluster

        dask_cluster.settle_dask(plan["quiet"])
        if local:
            display.show(f"Starting a local cluster of {plan['local']} workers...", True)
            scratch = tempfile.mkdtemp(prefix="tessily-dask-workers-")
            client, cluster = dask_cluster.start_local(plan["local"], scratch, plan["quiet"])
            shape = [f"--local={plan['local']}"]
        else:
            display.show(f"Connecting to {own['scheduler']}...", True)
            client = dask_cluster.connect(own["scheduler"])
            with stop.looked_for():
                workers = dask_cluster.wait_for_workers(client, own["scheduler"], lambda: stop.got)
            if stop.got is not None:
                raise Interrupted(stop.got)
            shape = dask_cluster.plan_options(workers)
        plan = ask_plan(cli, shape + [f"--work={work}"] + args)
        names.learn(plan)
        target = plan["target"]

        import cloudpickle

        # The workers need Dask and tessily-cli, not this package.
        cloudpickle.register_pickle_by_value(steps)
        phases = [
            graph.Phase("map", plan["maps"], plan["steps"]["map"]),
            graph.Phase("reduce", plan["pieces"], plan["steps"]["reduce"]),
            graph.Phase("place", plan["pieces"], plan["steps"]["place"]),
            graph.Phase("finish", 1, plan["steps"]["finish"], indexed=False),
        ]
        run_graph = graph.submit(client, cli, phases, run_dir, uuid.uuid4().hex[:12])
        watch = graph.Watch(run_graph.every())
        with stop.looked_for():
            ended = graph.wait(client, run_graph, watch, lambda: stop.got, display.phase)
        display.end()
        if ended is not None:
            stop.held()
            lost = ended.kind == "lost"
            committed = graph.stop(run_dir, client, run_graph, watch, STOP_SECONDS)
            if ended.kind == "signal":
                raise Interrupted(ended.signal) from TargetWords(target_words(plan, committed))
            if lost:
                raise Failure(f"lost the scheduler {own['scheduler']}; {target_words(plan, committed)}")
            raise Failure(names.shown(ended.message))
        # The target is in place: a signal from here on ends the program
        # once the run's end is made, and says so.
        stop.held()
        if stop.got is not None:
            raise Interrupted(stop.got) from TargetWords(target_words(plan, True))
        report = run_graph.last().result()
        outputs = [f["path"] for f in (target, plan.get("removed")) if f and f["standard_output"]]
        if outputs:
            # A copy that a slow reader holds up is still broken off.
            try:
                with stop.breaking():
                    for path in outputs:
                        write_out(path)
            except Interrupted:
                raise Interrupted(stop.got) from TargetWords("standard output holds part of the output")
            except BrokenPipeError:
                raise Failure("Cannot write standard output: Broken pipe") from None
        for line in report["warnings"]:
            say("warning: " + names.shown(line))
        if not plan["quiet"]:
            say(
                f"{names.shown(report['summary'])} in {duration_text(time.monotonic() - start)}"
                f"{names.shown(report['note'])} ({plan['maps']} maps, {plan['pieces']} pieces)"
            )
        if stop.got is not None:
            raise Interrupted(stop.got) from TargetWords(
                "the output was written to standard output" if outputs else target_words(plan, True))
        return 0
    except Interrupted as e:
        if isinstance(e.__cause__, TargetWords):
            raise
        stop.held()
        display.end()
        committed = False
        if run_graph is not None and not lost:
            # A signal while the steps were being handed out, or after.
            if watch is None:
                watch = graph.Watch(run_graph.every())
            committed = graph.stop(run_dir, client, run_graph, watch, STOP_SECONDS)
        raise Interrupted(stop.got) from TargetWords(target_words(plan, committed))
    finally:
        display.end()
        if not lost:
            try:
                if client is not None:
                    client.close()
                if cluster is not None:
                    cluster.close()
            except Exception:  # noqa: BLE001 - the run's end is said already
                pass
        remove_tree(run_dir)
        if scratch is not None:
            remove_tree(scratch)


class TargetWords(Exception):
    """What an interrupted run says of its target."""


def main(argv=None):
    stop = StopSignals()
    try:
        status = run(sys.argv[1:] if argv is None else argv, stop)
    except Usage as e:
        stop.held()
        # One plain line: the words of tessily-cli, without its pointer to
        # the help, which the manual page and --help carry.
        say(str(e))
        status = 2
    except (Failure, ClusterFailed) as e:
        stop.held()
        say(str(e))
        status = 1
    except Interrupted as e:
        stop.held()
        words = e.__cause__ if isinstance(e.__cause__, TargetWords) else None
        say(f"interrupted; {words or 'the target was left as it was'}")
        sys.stdout.flush()
        sys.stderr.flush()
        stop.end()
    except Exception as e:  # noqa: BLE001 - a fault of this program, said in one line too
        stop.held()
        say(f"internal error: {type(e).__name__}: {e}")
        status = 1
    if stop.got is not None:
        # A signal that came while a failure was being made: it ends the
        # program all the same.
        stop.end()
    # Everything is written, committed and removed: the interpreter's own
    # teardown of Dask's threads and loops would only add most of a second.
    try:
        sys.stdout.flush()
    except OSError:
        pass
    sys.stderr.flush()
    os._exit(status)
