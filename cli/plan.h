// How a dedup or count spread over a cluster is sized. The plan step (RunPlan
// in cli.h), which the cluster driver asks before any cluster starts so that
// the run's options, its files and its size are judged by tessily-cli's own
// rules, sizes every run through ShapeRun.
//
// `tessily-cli plan JOB ...` takes the job's command line (a dedup may name
// several sources before its target), the run's shape (--maps, --pieces,
// --text) and the cluster it is for (--local, or --workers and
// --worker-memory). It refuses what one run of the job would refuse, in that
// run's words and with its exit status, and prints one JSON object: the
// files, the maps and pieces, the arguments to plan the run again once its
// streams are copied, and (with --work, the run's folder) the arguments of
// each step.
#pragma once

#include <cstdint>

namespace tessily::cli {

// The cluster a run is planned for.
struct TClusterShape {
    uint32_t local = 0;        // workers on this machine, one task each; 0: not local
    uint32_t workers = 0;      // elsewhere: the tasks the cluster runs at once
    uint64_t workerMemory = 0; // bytes each of those tasks may take; 0: the physical memory
};

// How a run is cut, and how its steps run.
struct TRunShape {
    uint32_t maps = 1;
    uint32_t pieces = 1;
    // Every step shares this machine's cores and page cache: as many pieces
    // as the memory needs, and each map and reduce on the cores its workers
    // share.
    bool oneMachine = false;
    unsigned mapThreads = 0, reduceThreads = 0; // 0: as the job's options say
};

// What the run's command line asks of its shape.
struct TRunAsked {
    uint64_t sourceBytes = 0;
    uint64_t cap = 0; // the steps' --memory; 0: none given
    bool threadsGiven = false;
    uint32_t maps = 0, pieces = 0; // 0: the plan's choice
};

// How a run is cut on `cluster`, on a machine of `physicalMemory` bytes and
// `cores` cores. Every front end sizes a spread run through this one
// function.
TRunShape ShapeRun(const TRunAsked& asked, const TClusterShape& cluster, uint64_t physicalMemory,
                   unsigned cores);

} // namespace tessily::cli
