"""A step of a run as a Dask task: tessily-cli run on a worker to its end.

The client ships this module to the workers by value, so that a worker
needs Dask and tessily-cli and nothing of this package: it imports the
standard library only.

The run's folder, which every worker sees, holds what the client and the
tasks tell each other without the scheduler: the client's request to stop
(STOP), and the finish's word that it began (FINISH_STARTED) and whether it
put the target in place (FINISH_OUTCOME). A task makes its own mark before
it looks for the client's, and the client makes its own before it looks
for the task's, so that one of the two always sees the other.
"""

import ctypes
import json
import os
import signal
import subprocess

STOP = "stop"
FINISH_STARTED = "finish.started"
FINISH_OUTCOME = "finish.outcome"
# How often a task looks for the request to stop while its step runs.
POLL_SECONDS = 0.1


class StepFailed(Exception):
    """A step that ended with a failure of its own: its message, as said."""


class StepStopped(Exception):
    """A step ended, or never begun, because the run was asked to stop."""


def stop_asked(run_dir):
    # A run folder that is gone was given up by its client.
    return os.path.exists(os.path.join(run_dir, STOP)) or not os.path.isdir(run_dir)


def mark(path, text=""):
    """A small file made whole or not at all."""
    part = f"{path}.{os.getpid()}.part"
    with open(part, "w") as f:
        f.write(text)
    os.replace(part, path)


def _die_with_parent():
    # A step must not outlive the worker that runs it: a lost worker's task
    # is run again elsewhere, and a step left running could write into the
    # work folder after the run has removed it.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _report(out):
    """The step's report (--report=-), or None when it wrote none."""
    try:
        report = json.loads(out)
    except ValueError:
        return None
    return report if isinstance(report, dict) else None


def run_step(cli, step, index, args, run_dir, *_after):
    """Runs `tessily-cli STEP [--index=INDEX] ARGS...` to its end and
    returns its report. Raises StepFailed with what the step said when it
    failed, StepStopped when the run was asked to stop: the step is then
    sent SIGTERM, which a finish heeds only while the old target stands.
    `_after`: the tasks this one waits for."""
    finish = step == "finish"
    if finish:
        mark(os.path.join(run_dir, FINISH_STARTED))
    if stop_asked(run_dir):
        raise StepStopped(f"{step} was not started: the run was stopped")
    argv = [cli, step] + ([] if index is None else [f"--index={index}"]) + list(args)
    proc = subprocess.Popen(
        argv,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=_die_with_parent,
    )
    asked = False
    while True:
        try:
            out, err = proc.communicate(timeout=POLL_SECONDS)
            break
        except subprocess.TimeoutExpired:
            if not asked and stop_asked(run_dir):
                proc.send_signal(signal.SIGTERM)
                asked = True
    report = _report(out)
    ok = report is not None and report.get("ok") is True
    if finish and os.path.isdir(run_dir):
        mark(os.path.join(run_dir, FINISH_OUTCOME), json.dumps({"committed": ok}))
    if ok:
        return report
    if asked or (report is not None and report.get("stopped")):
        raise StepStopped(f"{step} was stopped")
    if report is not None and report.get("error"):
        raise StepFailed(report["error"])
    text = err.decode("utf-8", "surrogateescape")
    lines = [l[len("tessily-cli: "):] if l.startswith("tessily-cli: ") else l for l in text.splitlines()]
    if proc.returncode < 0:
        lines.append(f"tessily-cli {step} was killed by signal {-proc.returncode}")
    raise StepFailed("\n".join(lines) or f"tessily-cli {step} failed")


def barrier(*_before):
    """The one task a phase waits for in place of every task of the phase
    before: N + R edges between N maps and R reduces instead of N x R."""
    return None
