"""tessily-dask: a tessily-cli dedup or count spread over a Dask cluster.

Dask schedules, retries and reports; tessily-cli does the work of every
task and decides every rule of the run. Before any cluster starts,
`tessily-cli plan` checks the command line and the files and sizes the run
(command); the run is then N maps, R reduces and a finish, each a
`tessily-cli` step run as a task (steps), in phases that each wait for the
one before (graph), on a cluster started here or reached through its
scheduler (cluster). A signal or a lost scheduler stops the steps, and the
client says whether the target was replaced from what the finish reported
(graph, signals).
"""

PROGRAM = "tessily-dask"
