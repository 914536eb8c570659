"""The Dask cluster a run goes on: one of workers inside this process, or
a running one reached through its scheduler; and what its workers offer,
in the words `tessily-cli plan` takes."""

import logging
import os
import time
import warnings

# How long a scheduler may take to answer before the run gives up on it.
CONNECT_SECONDS = 10


class ClusterFailed(Exception):
    """The cluster could not be started or reached: why, in one line."""


def settle_dask(quiet):
    """Dask's own words: its word on a lost worker is a warning, and the run
    says what failed itself; with -q none of its warnings (a port taken, a
    slow event loop) either."""
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "critical" if quiet else "error")
    if quiet:
        warnings.simplefilter("ignore")
    # Dask sets its loggers up as it is imported: the levels below come after.
    import dask
    import distributed  # noqa: F401

    # The work of every task is in tessily-cli, where Dask's sampling
    # profiler sees nothing but a wait; in a cluster inside this process it
    # would take a good share of a core.
    dask.config.set({"distributed.worker.profile.enabled": False})
    logging.getLogger("distributed").setLevel(logging.CRITICAL if quiet else logging.ERROR)
    # The client says itself that it lost its scheduler, in one line.
    logging.getLogger("distributed.client").setLevel(logging.CRITICAL)
    # A connection that closes as the client leaves is no news either.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)


def start_local(workers, scratch, quiet):
    """A cluster of `workers` workers inside this process, one task each,
    with its files in `scratch`."""
    import dask
    from dask.distributed import Client, LocalCluster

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
    # The workers are threads of this process: each task runs tessily-cli
    # as a process of its own anyway, and a cluster of threads is up in a
    # fraction of the time one of processes takes.
    cluster = LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=False,
        # Its scheduler serves HTTP all the same: on a port of its own
        # choosing, not the usual one that another cluster may hold.
        dashboard_address=":0",
        local_directory=scratch,
        silence_logs=logging.CRITICAL if quiet else logging.ERROR,
    )
    return Client(cluster), cluster


def connect(address):
    from dask.distributed import Client

    try:
        return Client(address, timeout=f"{CONNECT_SECONDS}s")
    except (OSError, ValueError, TypeError) as e:
        raise ClusterFailed(f"Cannot connect to the scheduler {address}: {e}") from None


def wait_for_workers(client, address, signalled):
    """The workers once there is one. A run on none would wait forever
    without a word."""
    while True:
        try:
            workers = list(client.scheduler_info()["workers"].values())
        except (OSError, KeyError) as e:
            raise ClusterFailed(f"Lost the scheduler {address}: {e}") from None
        if workers or signalled() is not None:
            return workers
        if client.status not in ("running", "newly-created"):
            raise ClusterFailed(f"Lost the scheduler {address}")
        time.sleep(0.2)


def plan_options(workers):
    """The cluster as `tessily-cli plan` takes it: the tasks it runs at
    once, and the least memory any of them may take, where the workers say."""
    slots = sum(max(1, int(w.get("nthreads") or 1)) for w in workers) or 1
    options = [f"--workers={slots}"]
    limits = [
        int(w["memory_limit"]) // max(1, int(w.get("nthreads") or 1))
        for w in workers
        if w.get("memory_limit")
    ]
    if limits and min(limits) > 0:
        options.append(f"--worker-memory={min(limits)}")
    return options
