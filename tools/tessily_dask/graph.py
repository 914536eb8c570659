"""The run's task graph, the wait for it, and how its steps are stopped.

A run is a list of phases (map, reduce, place, finish), each of tasks
that run a step; a phase waits for the whole phase before it. Between two
phases of several tasks each stands one barrier task, so that N maps and R
reduces are joined by N + R edges rather than N x R: the scheduler's work
grows with the tasks, not with their product. A step added between two
phases is one more Phase in the list.

Nothing here imports Dask: the client and its futures are handed in, so
that the graph and the wait are tested with a client of the tests' own.
"""

import json
import os
import queue
import time

from . import steps


class Phase:
    """`count` tasks of step `name`, each given `args` (and --index, when
    `indexed`)."""

    def __init__(self, name, count, args, indexed=True):
        self.name = name
        self.count = count
        self.args = list(args)
        self.indexed = indexed


class Run:
    """The futures of a submitted run, phase by phase, with the name each
    task is told by in messages."""

    def __init__(self, phases, tasks, barriers):
        self.phases = phases
        self.tasks = tasks  # one list of futures per phase
        self.barriers = barriers
        self.names = {}
        for phase, futures in zip(phases, tasks):
            for i, f in enumerate(futures):
                self.names[f.key] = f"{phase.name} {i}" if phase.indexed else phase.name
        for b in barriers:
            self.names[b.key] = "the wait between phases"

    def every(self):
        return [f for futures in self.tasks for f in futures] + list(self.barriers)

    def last(self):
        """The task that puts the target in place."""
        return self.tasks[-1][-1]


def submit(client, cli, phases, run_dir, token, run_step=steps.run_step, barrier=steps.barrier):
    """Every phase's tasks on `client`, keyed by `token`."""
    tasks, barriers = [], []
    before = []
    for phase in phases:
        if len(before) > 1 and phase.count > 1:
            before = [
                client.submit(barrier, *before, key=f"tessily-{phase.name}-wait-{token}", pure=False)
            ]
            barriers.append(before[0])
        futures = [
            client.submit(
                run_step,
                cli,
                phase.name,
                i if phase.indexed else None,
                phase.args,
                run_dir,
                *before,
                key=f"tessily-{phase.name}-{i}-{token}",
                pure=False,
            )
            for i in range(phase.count)
        ]
        tasks.append(futures)
        before = futures
    return Run(phases, tasks, barriers)


class Ended:
    """Why a run's wait ended before its last task: "failed" (a task's
    failure, `message`), "signal" (`signal` came) or "lost" (the
    scheduler)."""

    def __init__(self, kind, message=None, signal=None):
        self.kind = kind
        self.message = message
        self.signal = signal


class Watch:
    """The tasks of a run as they end, in the order they end."""

    def __init__(self, futures):
        self.ended = queue.SimpleQueue()
        for f in futures:
            f.add_done_callback(self.ended.put)

    def next(self, timeout):
        try:
            return self.ended.get(timeout=timeout)
        except queue.Empty:
            return None


def failure_of(future):
    """What a failed task said."""
    failure = future.exception()
    # A step's failure comes back from another process, where its class was
    # made anew: told by its name.
    if type(failure).__name__ in ("StepFailed", "StepStopped") and failure.args:
        return str(failure.args[0])
    return f"{type(failure).__name__}: {failure}"


def scheduler_lost(client):
    return client.status not in ("running", "newly-created")


def wait(client, run, watch, signalled, progress, poll=0.1):
    """Until every task of `run` has ended: None then, else Ended. Looks
    at `signalled()` (the signal that came, or None) and the client's link
    to its scheduler at least every `poll` seconds. `progress(phase, done,
    count)` hears of every phase's tasks as they end."""
    done = {phase.name: 0 for phase in run.phases}
    left = len(run.every())
    phase_of = {f.key: phase for phase, futures in zip(run.phases, run.tasks) for f in futures}
    for phase in run.phases[:1]:
        progress(phase, 0, phase.count)
    while left:
        sig = signalled()
        if sig is not None:
            return Ended("signal", signal=sig)
        if scheduler_lost(client):
            return Ended("lost")
        f = watch.next(poll)
        if f is None:
            continue
        left -= 1
        if f.status == "finished":
            phase = phase_of.get(f.key)
            if phase is not None:
                done[phase.name] += 1
                progress(phase, done[phase.name], phase.count)
            continue
        # A signal or a lost scheduler cancels tasks too: said as such.
        sig = signalled()
        if sig is not None:
            return Ended("signal", signal=sig)
        if scheduler_lost(client) or f.status == "lost":
            return Ended("lost")
        if f.status == "cancelled":
            return Ended("failed", f"{run.names.get(f.key, f.key)} was cancelled")
        return Ended("failed", f"{run.names.get(f.key, f.key)} failed: {failure_of(f)}")
    return None


ENDED = ("finished", "error", "cancelled", "lost")


def stop(run_dir, client, run, watch, timeout):
    """Asks every step of `run` to stop and waits, up to `timeout` seconds,
    for them to end. Returns whether the target was put in place: True,
    False, or None where nothing says (the finish began and was not heard of
    again)."""
    steps.mark(os.path.join(run_dir, steps.STOP))
    finish = run.last()
    deadline = time.monotonic() + timeout
    if not scheduler_lost(client):
        running = [f for f in run.every() if f.status not in ENDED]
        while running and time.monotonic() < deadline and not scheduler_lost(client):
            watch.next(min(0.1, max(0.0, deadline - time.monotonic())))
            running = [f for f in running if f.status not in ENDED]
        if finish.status == "finished":
            return True
        if finish.status == "error":
            return False
    elif finish.status == "finished":
        return True
    # The scheduler is gone, or the finish did not end in time: its task's
    # own word in the run's folder.
    if not os.path.exists(os.path.join(run_dir, steps.FINISH_STARTED)):
        return False
    outcome = os.path.join(run_dir, steps.FINISH_OUTCOME)
    while not os.path.exists(outcome) and time.monotonic() < deadline:
        time.sleep(0.05)
    try:
        with open(outcome) as f:
            return bool(json.load(f)["committed"])
    except (OSError, ValueError, KeyError, TypeError):
        return None
