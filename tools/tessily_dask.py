#!/usr/bin/python3
"""tessily-dask: a tessily-cli dedup or count spread over a Dask cluster.

    tessily-dask dedup [OPTION]... SRC... DST
    tessily-dask dedup [OPTION]... -o DST SRC...
    tessily-dask count [OPTION]... [-o DST] SRC...

Dask schedules, retries and reports; tessily-cli does the work of every
task. The run is N maps (`tessily-cli map`), each cutting one share of the
sources into R pieces by key hash, R reduces (`tessily-cli reduce`), each
taking one piece of every map, and a finish (`tessily-cli finish`) that
joins the pieces into the target. The steps hand their work on through
files in a folder that every worker sees, each written under a temporary
name and renamed, so that a step that is run again (a worker lost midway)
writes the same bytes. The target is the bytes of one `tessily-cli` run
with the same options.
"""

import argparse
import ctypes
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

PROGRAM = "tessily-dask"

# Options of tessily-cli that the steps take as they are: name, whether
# it takes a value, and the jobs it belongs to.
CLI_OPTIONS = [
    ("--domains", False, ("dedup", "count")),
    ("--key", True, ("dedup", "count")),
    ("--normalize", False, ("dedup", "count")),
    ("--ignore-fragment", False, ("dedup", "count")),
    ("--keep-order", False, ("dedup",)),
    ("--top", True, ("count",)),
    ("--lf", False, ("dedup", "count")),
    ("--crlf", False, ("dedup", "count")),
    ("--encoding", True, ("dedup", "count")),
    ("--threads", True, ("dedup", "count")),
    ("--removed", True, ("dedup",)),
    ("--memory", True, ("dedup", "count")),
    ("--temp-dir", True, ("dedup", "count")),
]
# Their values that are paths: every step is given them whole, since a
# worker runs in a folder of its own.
PATH_OPTIONS = ("removed", "temp_dir")

# A map's share of the sources: large enough that starting a step costs
# nothing beside it, small enough that a lost map is soon done again.
MAP_BYTES = 2 << 30
# A reduce holds its piece in memory: the lines' text and 32 bytes a line
# of entries and records, about 1.5 times the piece's share of the sources
# for URL lists. It is given at most half of its worker's memory.
PIECE_BYTES_PER_SOURCE_BYTE = 1.5
MAX_PIECES = 4096

# The test hook: "STEP:INDEX:MARKER[,...]" kills the worker process that
# runs that step, once, while the step runs (the marker file says it was
# done).
KILL_ONCE_ENV = "TESSILY_DASK_KILL_ONCE"


class StepFailed(Exception):
    """A step that ended with a failure of its own: its message, as said."""


class Usage(Exception):
    pass


def say(text):
    for line in text.splitlines():
        print(f"{PROGRAM}: {line}", file=sys.stderr)


def parse(argv):
    p = argparse.ArgumentParser(
        prog=PROGRAM,
        description="A tessily-cli dedup or count spread over a Dask cluster.",
        epilog="The job options are tessily-cli's; see tessily-cli --help.",
    )
    p.add_argument("job", choices=["dedup", "count"])
    p.add_argument("operands", nargs="*", metavar="FILE")
    p.add_argument("-o", "--output", metavar="FILE")
    for name, value, _ in CLI_OPTIONS:
        if value:
            p.add_argument(name, metavar="VALUE")
        else:
            p.add_argument(name, action="store_true")
    where = p.add_mutually_exclusive_group()
    where.add_argument(
        "--scheduler", metavar="ADDRESS", help="the Dask scheduler to run on (tcp://host:8786)"
    )
    where.add_argument(
        "--local",
        metavar="WORKERS",
        type=int,
        help="run on a cluster of this many workers in this process, one task each (default: one a core)",
    )
    p.add_argument(
        "--work",
        metavar="DIR",
        help="where the run's files go, a folder every worker sees (default: the target's folder)",
    )
    p.add_argument(
        "--text",
        choices=["parts", "sources"],
        help="where the reduces read the lines: copied into the maps' files (parts, the "
        "default on a scheduler: each machine reads only its share of the sources) or the "
        "sources themselves (the default with --local, where every step shares one page cache)",
    )
    p.add_argument("--maps", type=int, metavar="N", help="how many maps (default: from the sources' size)")
    p.add_argument(
        "--pieces",
        type=int,
        metavar="R",
        help="how many pieces, a power of two (default: from the size and the workers' memory)",
    )
    p.add_argument(
        "--cli",
        metavar="PATH",
        help="the tessily-cli to run (default: $TESSILY_CLI, else tessily-cli on PATH)",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="errors and warnings only")
    p.add_argument("--progress", action="store_true", help="show progress even when standard error is no terminal")
    args = p.parse_intermixed_args(argv)

    if args.job == "dedup" and args.output is None:
        if len(args.operands) < 2:
            raise Usage("dedup needs its sources and a target")
        args.output = args.operands.pop()
    if not args.operands:
        raise Usage(f"{args.job} needs at least one source file")
    for name, value, jobs in CLI_OPTIONS:
        attr = name[2:].replace("-", "_")
        if getattr(args, attr) not in (None, False) and args.job not in jobs:
            raise Usage(f"{name} goes with {' and '.join(jobs)} only")
    if args.removed == "":
        raise Usage("option --removed needs a file name")
    if args.temp_dir == "":
        raise Usage("option --temp-dir needs a folder")
    if args.memory is not None and not size_in_bytes(args.memory):
        raise Usage(f"option --memory needs a size such as 512M or 4G, not '{args.memory}'")
    if args.removed is not None and args.removed == args.output:
        raise Usage("--removed needs a file other than the target")
    if args.removed in ("-", "/dev/stdout") and args.output in ("-", "/dev/stdout"):
        raise Usage("--removed and the target cannot both be standard output")
    if args.local is not None and args.local < 1:
        raise Usage("--local needs at least one worker")
    if args.maps is not None and args.maps < 1:
        raise Usage("--maps needs at least one map")
    if args.pieces is not None and (
        args.pieces < 1 or args.pieces > MAX_PIECES or args.pieces & (args.pieces - 1)
    ):
        raise Usage(f"--pieces needs a power of two from 1 to {MAX_PIECES}")
    return args


def job_options(args):
    """The options every step is given, as tessily-cli spells them."""
    out = []
    for name, value, jobs in CLI_OPTIONS:
        attr = name[2:].replace("-", "_")
        v = getattr(args, attr)
        if attr in PATH_OPTIONS and v is not None:
            v = os.path.abspath(v)
        if value and v is not None:
            out.append(f"{name}={v}")
        elif not value and v:
            out.append(name)
    return out


def find_cli(args):
    for candidate in (args.cli, os.environ.get("TESSILY_CLI")):
        if candidate:
            return os.path.abspath(candidate)
    found = shutil.which("tessily-cli")
    if found:
        return os.path.abspath(found)
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tessily-cli")
    if os.access(beside, os.X_OK):
        return beside
    raise Usage("cannot find tessily-cli: put it on PATH, or give --cli or TESSILY_CLI")


def power_of_two_at_least(n):
    return 1 << max(0, math.ceil(math.log2(max(1, n))))


def size_in_bytes(text):
    """A --memory value as tessily-cli reads it ("512M", "4G"), or None."""
    m = re.fullmatch(r"([0-9]+)([KMGTkmgt]?)", text or "")
    if not m or int(m[1]) == 0:
        return None
    return int(m[1]) << (10 * " KMGT".index(m[2].upper() or " "))


def plan(total_bytes, workers, cap=None, one_machine=False):
    """N maps and R pieces from the sources' size and the workers: every
    worker busy in both phases, no map beyond MAP_BYTES, and no piece beyond
    half the memory of a worker's task (or of the steps' --memory cap).
    `one_machine`: the steps share one machine's cores and memory, and a
    reduce runs on all the cores its workers share, so the pieces are only
    as many as the memory needs: one reduce on two cores costs less than two
    side by side on one each (they read the sources here and there at
    once)."""
    slots = sum(w["nthreads"] for w in workers) or 1
    maps = max(min(slots, max(1, total_bytes // (4 << 20))), math.ceil(total_bytes / MAP_BYTES))
    per_task = min(
        (w["memory_limit"] or physical_memory()) / max(1, w["nthreads"]) for w in workers
    )
    if cap:
        per_task = min(per_task, cap)
    piece_bytes = total_bytes * PIECE_BYTES_PER_SOURCE_BYTE
    if one_machine:
        per_task = min(physical_memory(), cap or physical_memory())
    spread = 1 if one_machine else min(slots, max(1, total_bytes // (4 << 20)))
    pieces = max(spread, math.ceil(piece_bytes / (per_task / 2)))
    return int(maps), min(MAX_PIECES, power_of_two_at_least(int(pieces)))


def physical_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def _die_with_parent():
    # A step must not outlive the worker that runs it: a lost worker's task
    # is run again elsewhere, and a step left running could write into the
    # work folder after the run has removed it.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def run_step(cli, step, index, argv, *_after):
    """A step as a task: tessily-cli run to its end on the worker. Its
    failure raises StepFailed with what it said."""
    proc = subprocess.Popen(
        [cli, step] + argv,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        preexec_fn=_die_with_parent,
    )
    for hook in filter(None, os.environ.get(KILL_ONCE_ENV, "").split(",")):
        want_step, want_index, marker = hook.split(":", 2)
        if want_step == step and int(want_index) == index:
            try:
                os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
            except FileExistsError:
                pass
            else:
                # The worker dies while its step runs, as a machine lost
                # midway would; the step dies with it.
                time.sleep(0.05)
                os.kill(os.getpid(), signal.SIGKILL)
    _, err = proc.communicate()
    text = err.decode("utf-8", "replace")
    if proc.returncode != 0:
        lines = [l[len("tessily-cli: "):] if l.startswith("tessily-cli: ") else l for l in text.splitlines()]
        if proc.returncode < 0:
            lines.append(f"tessily-cli {step} was killed by signal {-proc.returncode}")
        raise StepFailed("\n".join(lines) or f"tessily-cli {step} failed")
    return text


class Display:
    """Progress on standard error: one line rewritten in place on a
    terminal, a line per phase done elsewhere (with --progress)."""

    def __init__(self, quiet, progress):
        self.live = not quiet and sys.stderr.isatty()
        self.lines = not quiet and progress and not self.live
        self.shown = ""

    def show(self, text, phase_done=False):
        if self.live:
            sys.stderr.write("\r" + text.ljust(len(self.shown)))
            sys.stderr.flush()
            self.shown = text
        elif self.lines and phase_done:
            say(text)

    def end(self):
        if self.live and self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.shown = ""


def connect(args, scratch):
    import logging

    import dask
    from dask.distributed import Client, LocalCluster

    # Dask's own word on a lost worker is a warning; the run says what
    # failed itself.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
    # The work of every task is in tessily-cli, where Dask's sampling
    # profiler sees nothing but a wait; in a cluster inside this process it
    # would take a good share of a core.
    dask.config.set({"logging.distributed": "error", "distributed.worker.profile.enabled": False})
    logging.getLogger("distributed").setLevel(logging.ERROR)
    # A connection that closes as the client leaves is no news either.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    if args.scheduler:
        return Client(args.scheduler), None
    # A cluster inside this process has no dashboard to feed, no machines
    # to balance tasks across and no one to tell of a slow event loop: the
    # periodic work for those would take CPU from the steps.
    dask.config.set(
        {
            "distributed.admin.tick.interval": "1s",
            "distributed.admin.system-monitor.interval": "60s",
            "distributed.scheduler.work-stealing": False,
        }
    )
    # The workers of a local cluster are threads of this process: each task
    # runs tessily-cli as a process of its own anyway, and a cluster of
    # threads is up in a fraction of the time one of processes takes.
    workers = args.local or os.cpu_count() or 1
    cluster = LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=False,
        dashboard_address=None,
        local_directory=scratch,
        silence_logs=logging.ERROR,
    )
    return Client(cluster), cluster


def remove_tree(path):
    # A step lost with its worker may still be on its way out.
    for _ in range(20):
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.exists(path):
            return
        time.sleep(0.1)


STDOUT_NAMES = ("-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1")


def file_id(path):
    """What tells a file from another whatever its name: its device and
    inode, or for a file not there yet its folder's and its name."""
    try:
        st = os.stat(path)
        return (st.st_dev, st.st_ino)
    except OSError:
        pass
    folder, name = os.path.split(os.path.abspath(path))
    try:
        st = os.stat(folder)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, name)


def removed_clash(removed, target, sources):
    """The refusal one run gives of a removed-lines file that is the
    target or a source, before anything is read; None when it is neither."""
    mine = file_id(removed)
    if mine is None:
        return None
    for what, other in [("target", target)] + [("source", s) for s in sources]:
        if other is not None and file_id(other) == mine:
            return f'Cannot write the removed lines to "{removed}": it is the same file as the {what} "{other}"'
    return None


def copy_standard_input(work):
    """Standard input, once, into the work folder, where every worker reads
    it by name."""
    path = os.path.join(work, "standard-input")
    with open(path, "wb") as f:
        shutil.copyfileobj(sys.stdin.buffer, f, 1 << 20)
    return path


def run(args):
    start = time.monotonic()
    cli = find_cli(args)
    to_stdout = args.output is None or args.output in STDOUT_NAMES
    target = None if to_stdout else os.path.abspath(args.output)
    removed_to_stdout = args.removed in STDOUT_NAMES
    removed = None if args.removed is None or removed_to_stdout else os.path.abspath(args.removed)
    operands = [s for s in args.operands if s != "-"]
    if removed is not None:
        clash = removed_clash(args.removed, None if to_stdout else args.output, operands)
        if clash:
            raise StepFailed(clash)
    for s in operands:
        try:
            os.stat(s)
        except OSError as e:
            raise StepFailed(f'Cannot read "{s}": {e.strerror}')
    base = os.path.abspath(args.work) if args.work else (os.path.dirname(target) if target else os.getcwd())
    work = tempfile.mkdtemp(prefix=".tessily-dask-", dir=base)
    scratch = tempfile.mkdtemp(prefix="tessily-dask-workers-")
    client = cluster = None
    display = Display(args.quiet, args.progress)
    # The steps name files by the paths they were given: messages name them
    # as the user did.
    names = {}
    try:
        stdin_copy = None
        sources = []
        for given in args.operands:
            if given == "-":
                if stdin_copy is None:
                    stdin_copy = copy_standard_input(work)
                    names[stdin_copy] = "standard input"
                sources.append(stdin_copy)
            else:
                sources.append(os.path.abspath(given))
                names.setdefault(sources[-1], f'"{given}"')
        if target is not None:
            names.setdefault(target, f'"{args.output}"')
        if removed is not None:
            names.setdefault(removed, f'"{args.removed}"')

        def shown(text):
            for path, name in sorted(names.items(), key=lambda kv: -len(kv[0])):
                text = text.replace(f'"{path}"', name)
            return text

        total = sum(os.stat(s).st_size for s in sources)
        display.show("Starting the cluster...")
        client, cluster = connect(args, scratch)
        workers = list(client.scheduler_info()["workers"].values())
        if not workers:
            client.wait_for_workers(1)
            workers = list(client.scheduler_info()["workers"].values())
        # A local cluster's reduces take every core when each step is not
        # told how many to take.
        one_machine = cluster is not None and args.threads is None
        maps, pieces = plan(total, workers, size_in_bytes(args.memory), one_machine)
        maps = args.maps or maps
        pieces = args.pieces or pieces
        options = job_options(args)
        text = args.text or ("sources" if cluster is not None else "parts")
        options.append(f"--text={text}")
        common = [f"--job={args.job}", f"--work={work}", f"--maps={maps}", f"--pieces={pieces}", "-q"] + options
        # The maps and reduces of a local cluster share its cores, as many
        # at once as there are workers; the finish runs alone, on all of them.
        map_threads = reduce_threads = []
        if one_machine:
            cores = os.cpu_count() or 1
            map_threads = [f"--threads={max(1, cores // min(len(workers), maps))}"]
            reduce_threads = [f"--threads={max(1, cores // min(len(workers), pieces))}"]
        out = os.path.join(work, "output") if to_stdout else target
        removed_out = os.path.join(work, "removed") if removed_to_stdout else removed
        if args.removed is not None:
            common = [a for a in common if not a.startswith("--removed=")] + [f"--removed={removed_out}"]
        token = uuid.uuid4().hex[:12]
        map_tasks = [
            client.submit(run_step, cli, "map", k, common + map_threads + [f"--index={k}", "--"] + sources,
                          key=f"tessily-map-{k}-{token}", pure=False)
            for k in range(maps)
        ]
        reduce_tasks = [
            client.submit(run_step, cli, "reduce", r,
                          common + reduce_threads + [f"--index={r}"]
                          + (["--"] + sources if text == "sources" else []),
                          *map_tasks,
                          key=f"tessily-reduce-{r}-{token}", pure=False)
            for r in range(pieces)
        ]
        finish_argv = [a for a in common if a != "-q"] + ["-o", out, "--"] + sources
        finish = client.submit(run_step, cli, "finish", 0, finish_argv, *reduce_tasks,
                               key=f"tessily-finish-{token}", pure=False)
        try:
            wait_for(client, map_tasks, reduce_tasks, finish, display)
        except StepFailed as e:
            raise StepFailed(shown(str(e)))
        summary = shown(finish.result())
        display.end()
        for path in (out if to_stdout else None, removed_out if removed_to_stdout else None):
            if path is not None:
                with open(path, "rb") as f:
                    shutil.copyfileobj(f, sys.stdout.buffer)
                sys.stdout.buffer.flush()
        elapsed = time.monotonic() - start
        for line in summary.splitlines():
            line = line[len("tessily-cli: "):] if line.startswith("tessily-cli: ") else line
            # The finish's summary, timed over the whole run.
            m = re.match(r"(.* read, .*) in ([0-9]+\.[0-9]+ s|[0-9]+ min [0-9]{2} s)(.*)$", line)
            if m:
                line = f"{m[1]} in {elapsed:.2f} s{m[3]} ({maps} maps, {pieces} pieces)"
            if line.startswith("warning: ") or not args.quiet:
                say(line)
    finally:
        display.end()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        remove_tree(work)
        remove_tree(scratch)


def wait_for(client, map_tasks, reduce_tasks, finish, display):
    from dask.distributed import as_completed

    names = {}
    for i, f in enumerate(map_tasks):
        names[f.key] = f"map {i}"
    for i, f in enumerate(reduce_tasks):
        names[f.key] = f"reduce {i}"
    names[finish.key] = "finish"
    done = {"map": 0, "reduce": 0, "finish": 0}
    counts = {"map": len(map_tasks), "reduce": len(reduce_tasks), "finish": 1}
    everything = map_tasks + reduce_tasks + [finish]
    display.show(f"Maps 0/{counts['map']}")
    for f in as_completed(everything):
        if f.status == "error":
            failure = f.exception()
            client.cancel(everything)
            # A step's failure comes back from another process, where this
            # class was made anew: told by its name.
            if type(failure).__name__ == "StepFailed" and failure.args:
                message = str(failure.args[0])
            else:
                message = f"{type(failure).__name__}: {failure}"
            raise StepFailed(f"{names[f.key]} failed: {message}")
        if f.status == "cancelled":
            client.cancel(everything)
            raise StepFailed(f"{names[f.key]} was cancelled")
        phase = names[f.key].split(" ")[0]
        done[phase] += 1
        finished = done[phase] == counts[phase]
        if phase == "map":
            display.show(f"Maps {done['map']}/{counts['map']}", finished)
        elif phase == "reduce":
            display.show(f"Reduces {done['reduce']}/{counts['reduce']}", finished)
        else:
            display.show("Finished", True)


def main(argv=None):
    try:
        args = parse(sys.argv[1:] if argv is None else argv)
    except Usage as e:
        say(str(e))
        say(f"Try '{PROGRAM} --help' for more information.")
        return 2
    try:
        run(args)
    except StepFailed as e:
        say(str(e))
        return 1
    except KeyboardInterrupt:
        say("interrupted; the target was left as it was")
        return 130
    return 0


if __name__ == "__main__":
    status = main()
    # Everything is written, committed and removed: the interpreter's own
    # teardown of Dask's threads and loops would only add most of a second.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)
