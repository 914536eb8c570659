#!/usr/bin/env bash
# Times tessily-cli beside the tools a user would reach for instead, on
# generated URL lists, and checks that every output it writes is right.
# Builds nothing: give it a build folder that holds cli/tessily-cli and
# bench/tessily-genurls and bench/tessily-peakmem.
#
#   bench/run.sh [options] [BUILD_DIR]      (default BUILD_DIR: <repo>/build-bench)
#
# Options:
#   --runs N          runs of every command (default 3; 1 with --scale and
#                     --huge; at least 9 for merge and split, which take well
#                     under a second, and 3 for the cost per byte)
#   --size SIZE       size of the dedup and split source (default 1G)
#   --part-size SIZE  size of each of the four merge sources (default 256M)
#   --dup RATE        share of repeated lines in the generated lists (default 0.2)
#   --seed N          generator seed (default 1)
#   --lines N         lines per part for split (default 500000)
#   --scale           scale runs instead: 100 million short lines, and a dozen
#                     lines of several MiB each
#   --scale-lines N   lines of the short-line list (default 100000000)
#   --huge            runs past memory caps instead: dedup of a 1 GiB and a 6 GiB
#                     list (cost per byte), and of a 4 GiB list with --memory 512M
#                     beside sort -u -S 512M on the same temporary folder
#   --awk / --no-awk  with or without the awk baselines (default: with, but
#                     without for --scale)
#   --dir DIR         scratch folder (default $TESSILY_BENCH_DIR, else
#                     /tmp/tessily-bench); never inside the repository
#   --peers DIR       also time the peer tools found in DIR: rling, duplicut
#                     and duckdb-distinct, each where present (see bench/README.md)
#   --list-others N   lines of the subtract list that are not in the source
#                     (default 500000)
#   --subtract-memory SIZE  the cap of the capped subtract run (default 256M)
#   --dask            also time tessily-dask on a local Dask cluster beside one
#                     tessily-cli run, and 1, 2, 4, ... workers of one core each
#                     up to more workers than cores, with the serial and parallel
#                     parts fitted and the goals of the cluster run judged; check
#                     that it writes the same bytes (needs python3-distributed)
#   --only JOBS       time only these of the default runs, a comma list of
#                     dedup, subtract, count, merge, lists (dedup of several
#                     lists) and split; the lists are generated as usual. With
#                     --goals: short (the short lines' dedup), dedup, subtract,
#                     count, countline and merge, and only their lists made
#   --dask-only       the tessily-dask runs alone: only the dedup source is
#                     generated, and no other job is timed
#   --goals           the engine's goals and nothing else, each printed with its
#                     figure and PASS or MISS: dedup of 100 million short lines
#                     (LF) and of the 1 GiB list (LF) beside DuckDB, sort -u,
#                     rling and duplicut; subtract beside rling; count beside the
#                     sort | uniq -c | sort -rn pipeline; count --key line on a
#                     mostly distinct list beside its dedup; merge beside an
#                     atomic cat, 9 pairs; the memory rule of every tessily-cli run
#   --baseline CLI    with --goals: a tessily-cli whose outputs every timed
#                     tessily-cli output must equal byte for byte (today's build)
#   --distinct-lines N  lines of the mostly distinct list of --goals (default
#                     4650000, 30% repeats)
#   --results FILE    also keep every run's figures there, tab-separated
#   --keep            keep the generated data and outputs
#   --cache-as-written  leave each generated list cached as it was written
#                     (through a pipe, in pages of 4 KiB) instead of reading
#                     it anew from the disk, as a list on disk is cached
#
# The subtract and count jobs join the default runs when the tessily-cli
# timed has those commands.
# Exit status: 0 when every check passed (and, with --goals or --dask,
# every goal was met), 1 when a check or a run failed, 2 on a usage error,
# 3 when every check passed but a goal was missed.
# Every run starts with a warm page cache and after a sync, so no run pays
# for the previous one's dirty pages.
# The awk programs are single-quoted on purpose: awk expands them, not the shell.
# shellcheck disable=SC2016
set -euo pipefail
export LC_ALL=C

REPO=$(cd "$(dirname "$0")/.." && pwd -P)
BUILD="$REPO/build-bench"
RUNS=""
SIZE=1G
PART_SIZE=256M
DUP=0.2
SEED=1
SPLIT_LINES=500000
SCALE=0
HUGE=0
SCALE_LINES=100000000
AWK=""
SCRATCH=${TESSILY_BENCH_DIR:-/tmp/tessily-bench}
PEERS=""
LIST_OTHERS=500000
SUB_MEMORY=256M
RESULTS_COPY=""
KEEP=0
CACHE_AS_WRITTEN=0
DASK=0
DASK_ONLY=0
ONLY=""
GOALS=0
BASELINE=""
DISTINCT_LINES=4650000

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 && !/awk programs|shellcheck/ { sub(/^# ?/, ""); print }' "$0"; }
die() {
    echo "run.sh: $*" >&2
    exit 2
}

while [[ $# -gt 0 ]]; do
    case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --size) SIZE=$2; shift 2 ;;
    --part-size) PART_SIZE=$2; shift 2 ;;
    --dup) DUP=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --lines) SPLIT_LINES=$2; shift 2 ;;
    --scale) SCALE=1; shift ;;
    --huge) HUGE=1; shift ;;
    --scale-lines) SCALE_LINES=$2; shift 2 ;;
    --awk) AWK=1; shift ;;
    --no-awk) AWK=0; shift ;;
    --dir) SCRATCH=$2; shift 2 ;;
    --peers) PEERS=$2; shift 2 ;;
    --list-others) LIST_OTHERS=$2; shift 2 ;;
    --subtract-memory) SUB_MEMORY=$2; shift 2 ;;
    --results) RESULTS_COPY=$2; shift 2 ;;
    --dask) DASK=1; shift ;;
    --only) ONLY=$2; shift 2 ;;
    --dask-only) DASK=1; DASK_ONLY=1; shift ;;
    --goals) GOALS=1; shift ;;
    --baseline) BASELINE=$2; shift 2 ;;
    --distinct-lines) DISTINCT_LINES=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --cache-as-written) CACHE_AS_WRITTEN=1; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) die "unknown option '$1' (try --help)" ;;
    *) BUILD=$1; shift ;;
    esac
done
for job in ${ONLY//,/ }; do
    if ((GOALS)); then
        [[ $job =~ ^(short|dedup|subtract|count|countline|merge)$ ]] ||
            die "--only with --goals: no job '$job' (short, dedup, subtract, count, countline, merge)"
    else
        [[ $job =~ ^(dedup|subtract|count|merge|lists|split)$ ]] ||
            die "--only: no job '$job' (dedup, subtract, count, merge, lists, split)"
    fi
done
# Whether the default runs time job $1.
wanted() { [[ -z $ONLY || ",$ONLY," == *",$1,"* ]]; }
((GOALS && (SCALE || HUGE || DASK))) && die "--goals runs alone (not with --scale, --huge or --dask)"
[[ -z $BASELINE || $GOALS == 1 ]] || die "--baseline goes with --goals"
[[ $DISTINCT_LINES =~ ^[1-9][0-9]*$ ]] || die "--distinct-lines wants a positive number"
[[ -z $RUNS ]] && RUNS=$((SCALE || HUGE ? 1 : 3))
# The goals' checks compute what subtract must write without awk's timing.
[[ -z $AWK ]] && AWK=$((SCALE || HUGE || GOALS ? 0 : 1))
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive number"
# Jobs of well under a second (merge, split) vary between runs by more than
# the difference they measure: they get at least 9 runs.
SHORT_RUNS=$((RUNS < 9 ? 9 : RUNS))
# The cost per byte compares two single figures: at least 3 runs of each.
PER_BYTE_RUNS=$((RUNS < 3 ? 3 : RUNS))
[[ $SPLIT_LINES =~ ^[1-9][0-9]*$ ]] || die "--lines wants a positive number"
[[ $SCALE_LINES =~ ^[1-9][0-9]*$ ]] || die "--scale-lines wants a positive number"
[[ $LIST_OTHERS =~ ^[0-9]+$ ]] || die "--list-others wants a number"
[[ $SUB_MEMORY =~ ^[1-9][0-9]*[KMGT]?$ ]] || die "--subtract-memory wants a size such as 256M"

CLI="$BUILD/cli/tessily-cli"
GEN="$BUILD/bench/tessily-genurls"
PEAKMEM="$BUILD/bench/tessily-peakmem"
for b in "$CLI" "$GEN" "$PEAKMEM"; do
    [[ -x $b ]] || die "$b is missing: build it first (see bench/README.md)"
done
if [[ -n $BASELINE ]]; then
    [[ -x $BASELINE && ! -d $BASELINE ]] || die "--baseline: $BASELINE is no program"
    BASELINE=$(cd "$(dirname "$BASELINE")" && pwd -P)/$(basename "$BASELINE")
fi

# Peer tools: dedicated programs a user would compare against, built apart
# (never by this script). Each runs where its program is in --peers.
RLING="" DUPLICUT="" DUCKDB=""
if [[ -n $PEERS ]]; then
    [[ -d $PEERS ]] || die "--peers: no folder $PEERS"
    PEERS=$(cd "$PEERS" && pwd -P)
    [[ -x $PEERS/rling ]] && RLING="$PEERS/rling"
    [[ -x $PEERS/duplicut ]] && DUPLICUT="$PEERS/duplicut"
    [[ -x $PEERS/duckdb-distinct ]] && DUCKDB="$PEERS/duckdb-distinct"
    [[ -n $RLING$DUPLICUT$DUCKDB ]] ||
        die "--peers: $PEERS holds none of rling, duplicut, duckdb-distinct"
fi

# tessily-dask runs on Debian's Dask, for the system's python3 (the first
# python3 on PATH may be another).
DASK_PY=/usr/bin/python3
DASK_SCRIPT="$REPO/tools/tessily-dask"
if [[ $DASK == 1 ]]; then
    [[ $SCALE == 0 && $HUGE == 0 ]] || die "--dask runs with the default lists only"
    "$DASK_PY" -c "import distributed" 2>/dev/null ||
        die "--dask: $DASK_PY cannot import Dask's distributed (scripts/deps.sh test installs it)"
fi

# The list algebra rows run only when the tessily-cli being timed has the
# command, so the script serves builds from before and after it.
has_command() {
    "$CLI" "$1" --help >/dev/null 2>&1 && return 0
    local help
    help=$("$CLI" --help 2>/dev/null) || true
    grep -Eq "^ +tessily-cli $1( |\$)" <<<"$help"
}
HAS_SUBTRACT=0 HAS_COUNT=0
if [[ $SCALE == 0 && $HUGE == 0 && $DASK_ONLY == 0 ]]; then
    has_command subtract && HAS_SUBTRACT=1
    has_command count && HAS_COUNT=1
fi
if ((GOALS && !(HAS_SUBTRACT && HAS_COUNT))); then
    die "--goals: this tessily-cli lacks subtract or count"
fi

# Generated lists are gigabytes: they must never land in the work tree.
mkdir -p "$SCRATCH"
SCRATCH=$(cd "$SCRATCH" && pwd -P)
case "$SCRATCH/" in
"$REPO"/*) die "the scratch folder $SCRATCH is inside the repository" ;;
esac
WORK=$(mktemp -d "$SCRATCH/run.XXXXXX")
DATA="$WORK/data"
OUT="$WORK/out"
mkdir -p "$DATA" "$OUT"
cleanup() {
    if [[ $KEEP == 1 ]]; then
        echo "Kept the data and outputs in $WORK"
    else
        rm -rf "$WORK"
        rmdir "$SCRATCH" 2>/dev/null || true
    fi
}
trap cleanup EXIT

bytes_of() {
    local v=${1%B}
    numfmt --from=iec "${v%i}"
}

if [[ $HUGE == 1 ]]; then
    need=$((32 * 1024 * 1024 * 1024))
elif [[ $GOALS == 1 ]]; then
    # The short list (27 bytes a line) and its outputs and sort's scratch,
    # the 1 GiB list and five outputs, the merge's four sources and outputs.
    need=$((SCALE_LINES * 27 * 5 + 8 * $(bytes_of "$SIZE") + 9 * $(bytes_of "$PART_SIZE")))
elif [[ $SCALE == 1 ]]; then
    need=$((24 * 1024 * 1024 * 1024))
else
    need=$((6 * $(bytes_of "$SIZE") + 9 * $(bytes_of "$PART_SIZE")))
    # The subtract list: a quarter of the source and LIST_OTHERS more lines.
    ((HAS_SUBTRACT)) && need=$((need + $(bytes_of "$SIZE") / 2 + LIST_OTHERS * 100))
fi
avail=$(($(df --output=avail -k "$WORK" | tail -1) * 1024))
if ((avail < need)); then
    die "$WORK has $(numfmt --to=iec $avail)B free, the runs need about $(numfmt --to=iec $need)B"
fi

RESULTS="$WORK/results.tsv"
: >"$RESULTS"
CHECKS_FAILED=0

say() { printf '%s\n' "$*"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

check() { # check NAME DETAIL COMMAND...: passes when COMMAND succeeds
    local name=$1 detail=$2
    shift 2
    if "$@"; then
        say "  PASS  $name ($detail)"
    else
        say "  FAIL  $name ($detail)"
        CHECKS_FAILED=$((CHECKS_FAILED + 1))
    fi
}

warm() { cat "$@" >/dev/null; }

# Every run writes a new file: replacing the last run's output would add the
# deletion of a file of gigabytes to some tools' times and not to others'
# (a redirection truncates before the clock starts).
fresh_outputs() {
    rm -f "$OUT"/*
    sync
}

# Files that the next measured command's own previous run left,
# removed right before its clock starts, after the sync. On a virtual
# machine that hands freed memory back to its host, a command that writes
# into memory freed seconds earlier pays less for its page cache than one
# that writes into memory freed long ago: each command of a job is given
# the memory of its own last output, so that neither gains by its place in
# the order.
REPLACE=()

# Set for a command that is a shell pipeline: tessily-peakmem watches the
# process it starts, not those it forks, so the memory would be the shell's.
PIPELINE=0

# measure JOB TOOL LINES STDOUT-FILE CMD...: one timed run, appended to $RESULTS.
measure() {
    local job=$1 tool=$2 lines=$3 stdout=$4
    shift 4
    local rep="$WORK/report" err="$WORK/stderr"
    local args=(-r "$rep" -e "$err")
    [[ -n $stdout ]] && args+=(-o "$stdout")
    rm -f "$rep"
    sync
    if ((${#REPLACE[@]} > 0)); then
        rm -f "${REPLACE[@]}"
        REPLACE=()
    fi
    local rc=0
    "$PEAKMEM" "${args[@]}" -- "$@" || rc=$?
    if [[ $rc != 0 ]]; then
        say "  $job / $tool exited with status $rc:"
        sed 's/^/    /' "$err"
        CHECKS_FAILED=$((CHECKS_FAILED + 1))
    fi
    [[ -f $rep ]] || return 0
    awk -F= -v job="$job" -v tool="$tool" -v lines="$lines" -v pipeline="$PIPELINE" '
        { v[$1] = $2 }
        END { if (pipeline) v["hwm_kb"] = v["anon_max_kb"] = "-"
              printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", job, tool, v["wall_s"],
              v["user_s"] + v["sys_s"], v["hwm_kb"], v["anon_max_kb"], lines }' "$rep" >>"$RESULTS"
    LAST_STDERR=$(cat "$err")
}

# Exactly the key the domain mode uses: everything before the first "/"
# after the first "//" (or before the first "/"), the whole line without one.
KEY_AWK='{ sub(/\r$/, ""); p = index($0, "//"); from = p ? p + 2 : 1
           q = index(substr($0, from), "/")
           print (q ? substr($0, 1, from + q - 2) : $0) }'

phase_label() {
    case $1 in
    url) echo "dedup" ;;
    url1) echo "dedup --threads 1" ;;
    dom) echo "dedup --domains" ;;
    dom1) echo "dedup --domains --threads 1" ;;
    norm) echo "dedup --normalize" ;;
    ord) echo "dedup --keep-order" ;;
    site) echo "dedup --key site" ;;
    esac
}

# The time each phase took, from the phase lines that tessily-peakmem
# stamped with the seconds since the start.
phase_times() {
    awk '{ sub(/\r$/, "") } $1 ~ /^[0-9.]+$/ { t[++n] = $1 }
         END { for (i = 2; i <= n; i++) printf "%s%.2f", (i > 2 ? "  " : ""), t[i] - t[i - 1]; print "" }' "$1"
}

# Which peers can dedup SRC: duplicut drops the lines longer than its line
# size (1024 bytes unless told) and DuckDB's CSV reader refuses those of
# 2,000,000 bytes or more (with the CR), so either is left out, and said
# so, where SRC holds such a line.
DEDUP_PEERS=()
choose_dedup_peers() {
    local longest
    longest=$(wc -L <"$1")
    DEDUP_PEERS=()
    [[ -n $RLING ]] && DEDUP_PEERS+=(rling)
    if [[ -n $DUPLICUT ]]; then
        if ((longest <= 1024)); then
            DEDUP_PEERS+=(duplicut)
        else
            say "  duplicut left out: the longest line has $longest bytes, duplicut keeps 1024"
        fi
    fi
    if [[ -n $DUCKDB ]]; then
        if ((longest + 1 < 2000000)); then
            DEDUP_PEERS+=(duckdb)
        else
            say "  duckdb-distinct left out: the longest line has $longest bytes, DuckDB reads lines under 2000000 bytes, CR included"
        fi
    fi
}

# One timed dedup of SRC by each chosen peer, into $OUT/p-PEER.txt.
dedup_peers() { # JOB SRC LINES
    local p
    for p in "${DEDUP_PEERS[@]}"; do
        case $p in
        rling) measure "$1" "rling SRC DST" "$3" "" "$RLING" "$2" "$OUT/p-rling.txt" ;;
        duplicut) measure "$1" "duplicut SRC -o DST" "$3" "" "$DUPLICUT" "$2" -o "$OUT/p-duplicut.txt" ;;
        duckdb) measure "$1" "duckdb-distinct SRC DST" "$3" "" "$DUCKDB" "$2" "$OUT/p-duckdb.txt" ;;
        esac
    done
}

# Each peer's output against sort -u of the source ($OUT/chk-s: CR stripped,
# sorted): the same lines, each once. The peers end their lines in LF (rling
# and duplicut take CR LF in and write LF), so CR is stripped on both sides.
# DuckDB reads the CR LF after a file's last line as one more, empty, row:
# its empty lines are left out, and counted (a generated list holds none).
dedup_peer_checks() {
    local p f empty detail
    for p in "${DEDUP_PEERS[@]}"; do
        f="$OUT/p-$p.txt"
        if [[ ! -f $f ]]; then
            check "$p: the lines of sort -u of the source, each once" "no output written" false
            continue
        fi
        detail="sorted, CR stripped, cmp"
        if [[ $p == duckdb ]]; then
            empty=$(tr -d '\r' <"$f" | grep -c '^$' || true)
            tr -d '\r' <"$f" | grep -v '^$' | sort >"$OUT/chk-p" || true
            detail="sorted, CR and $empty empty line(s) stripped, cmp"
        else
            tr -d '\r' <"$f" | sort >"$OUT/chk-p"
        fi
        check "$p: the lines of sort -u of the source, each once" "$detail" \
            cmp -s "$OUT/chk-p" "$OUT/chk-s"
    done
}

# Dedup in both modes beside sort -u (and awk, and the peers), then the checks.
job_dedup() {
    local name=$1 src=$2 lines
    lines=$(wc -l <"$src")
    say ""
    say "== dedup: $name ($(numfmt --to=iec "$(stat -c %s "$src")")B, $lines lines; load $(load))"
    choose_dedup_peers "$src"
    warm "$src"
    local r
    for ((r = 1; r <= RUNS; r++)); do
        fresh_outputs
        measure "dedup $name" "tessily-cli dedup" "$lines" "" \
            "$CLI" dedup --progress "$src" "$OUT/t-url.txt"
        printf '%s\n' "$LAST_STDERR" >"$WORK/phases-url"
        measure "dedup $name" "tessily-cli dedup --threads 1" "$lines" "" \
            "$CLI" dedup --progress --threads 1 "$src" "$OUT/t-url1.txt"
        printf '%s\n' "$LAST_STDERR" >"$WORK/phases-url1"
        # A key built from each line: its price beside the plain key.
        measure "dedup $name" "tessily-cli dedup --normalize" "$lines" "" \
            "$CLI" dedup --progress --normalize "$src" "$OUT/t-norm.txt"
        printf '%s\n' "$LAST_STDERR" >"$WORK/phases-norm"
        # The same lines in source order: awk's order, from one more pass.
        measure "dedup $name" "tessily-cli dedup --keep-order" "$lines" "" \
            "$CLI" dedup --progress --keep-order "$src" "$OUT/t-ord.txt"
        printf '%s\n' "$LAST_STDERR" >"$WORK/phases-ord"
        measure "dedup $name" "sort -u" "$lines" "" sort -u -o "$OUT/s-url.txt" "$src"
        if [[ $AWK == 1 ]]; then
            measure "dedup $name" "awk '!seen[\$0]++'" "$lines" "$OUT/a-url.txt" awk '!seen[$0]++' "$src"
        fi
        dedup_peers "dedup $name" "$src" "$lines"
        measure "dedup --domains $name" "tessily-cli dedup --domains" "$lines" "" \
            "$CLI" dedup --progress --domains "$src" "$OUT/t-dom.txt"
        printf '%s\n' "$LAST_STDERR" >"$WORK/phases-dom"
        measure "dedup --domains $name" "tessily-cli dedup --domains --threads 1" "$lines" "" \
            "$CLI" dedup --progress --domains --threads 1 "$src" "$OUT/t-dom1.txt"
        printf '%s\n' "$LAST_STDERR" >"$WORK/phases-dom1"
        measure "dedup --domains $name" "tessily-cli dedup --key site" "$lines" "" \
            "$CLI" dedup --progress --key site "$src" "$OUT/t-site.txt"
        printf '%s\n' "$LAST_STDERR" >"$WORK/phases-site"
        measure "dedup --domains $name" "sort -u -t/ -k1,3" "$lines" "" \
            sort -u -t/ -k1,3 -o "$OUT/s-dom.txt" "$src"
        if [[ $AWK == 1 ]]; then
            measure "dedup --domains $name" "awk -F/ '!seen[\$1\"//\"\$3]++'" "$lines" \
                "$OUT/a-dom.txt" awk -F/ '!seen[$1"//"$3]++' "$src"
        fi
    done
    say "  phases of the last runs, seconds each (read, sort, remove, write):"
    local f
    for f in url url1 ord dom dom1 norm site; do
        printf '    %-28s %s\n' "$(phase_label $f)" "$(phase_times "$WORK/phases-$f")"
    done

    say "  checks:"
    local t s
    t=$(wc -l <"$OUT/t-url.txt")
    s=$(wc -l <"$OUT/s-url.txt")
    check "url mode: line count equals sort -u's" "$t vs $s" test "$t" = "$s"
    # Only CR ends a line for tessily, so lines are compared without it.
    tr -d '\r' <"$OUT/t-url.txt" | sort >"$OUT/chk-t"
    tr -d '\r' <"$OUT/s-url.txt" | sort -u >"$OUT/chk-s"
    check "url mode: set of lines equals sort -u of the source" "sorted, CR stripped, cmp" \
        cmp -s "$OUT/chk-t" "$OUT/chk-s"
    dedup_peer_checks
    local crlf
    crlf=$(grep -c $'\r$' "$OUT/t-url.txt" || true)
    local last
    last=$(tail -c 2 "$OUT/t-url.txt" | od -An -tx1 | tr -d ' ')
    check "url mode: every line ends in CR LF" "$crlf of $t" test "$crlf" = "$t" -a "$last" = 0d0a
    check "url mode: one thread writes the same bytes as every core" "cmp" \
        cmp -s "$OUT/t-url.txt" "$OUT/t-url1.txt"
    check "domain mode: one thread writes the same bytes as every core" "cmp" \
        cmp -s "$OUT/t-dom.txt" "$OUT/t-dom1.txt"
    tr -d '\r' <"$OUT/t-ord.txt" | sort >"$OUT/chk-o"
    check "--keep-order: the same lines as hash order" "sorted, CR stripped, cmp" \
        cmp -s "$OUT/chk-o" "$OUT/chk-t"
    if [[ $AWK == 1 ]]; then
        check "--keep-order: the same bytes as awk '!seen[\$0]++'" "cmp" \
            cmp -s "$OUT/t-ord.txt" "$OUT/a-url.txt"
    fi
    local n
    n=$(wc -l <"$OUT/t-norm.txt")
    check "--normalize: no more lines than the whole-line key" "$n vs $t" test "$n" -le "$t"
    n=$(wc -l <"$OUT/t-site.txt")
    s=$(wc -l <"$OUT/t-dom.txt")
    check "--key site: no more lines than the origin key" "$n vs $s" test "$n" -le "$s"

    local keys_src keys_out
    awk "$KEY_AWK" "$src" | sort -u >"$OUT/keys-src"
    awk "$KEY_AWK" "$OUT/t-dom.txt" | sort >"$OUT/keys-out"
    keys_src=$(wc -l <"$OUT/keys-src")
    keys_out=$(wc -l <"$OUT/keys-out")
    check "domain mode: one line per distinct domain of the source" \
        "$keys_out lines, $keys_src domains" cmp -s "$OUT/keys-src" "$OUT/keys-out"
    local strays
    strays=$(tr -d '\r' <"$OUT/t-dom.txt" | sort -u | comm -23 - "$OUT/chk-s" | wc -l)
    check "domain mode: every line is a line of the source" "$strays not" test "$strays" = 0
    s=$(wc -l <"$OUT/s-dom.txt")
    check "domain mode: line count equals sort -u -t/ -k1,3's" "$keys_out vs $s" \
        test "$keys_out" = "$s"
    rm -f "$OUT"/*
}

# tessily-dask on a local cluster beside one tessily-cli run: the time of 2
# workers, and how the time falls as workers of one core each are added,
# measured at 1, 2, 4, ... workers up to the first count above the cores
# here (workers that share cores) and modelled past them; then the same
# bytes for each job and key the checks name.
DASK_T="tessily-cli dedup"
DASK_2="tessily-dask --local 2"
dask_workers() {
    local w=1 cores
    cores=$(nproc)
    while ((w <= cores)); do
        printf '%d ' "$w"
        w=$((w * 2))
    done
    printf '%d\n' "$w"
}
DASK_WORKERS=$(dask_workers)
job_dask() {
    local name=$1 src=$2 lines r w
    lines=$(wc -l <"$src")
    local work="$WORK/dask" cores
    cores=$(nproc)
    mkdir -p "$work"
    local dask=("$DASK_PY" "$DASK_SCRIPT" --cli "$CLI" --work "$work")
    say ""
    say "== tessily-dask: dedup $name ($(numfmt --to=iec "$(stat -c %s "$src")")B, $lines lines; load $(load))"
    warm "$src"
    fresh_outputs
    for ((r = 1; r <= RUNS; r++)); do
        # Each command replaces its own last output, as the other jobs' do.
        REPLACE=("$OUT/t-url.txt")
        measure "dask dedup $name" "$DASK_T" "$lines" "" "$CLI" dedup -q "$src" "$OUT/t-url.txt"
        REPLACE=("$OUT/d-url.txt")
        measure "dask dedup $name" "$DASK_2" "$lines" "" "${dask[@]}" dedup --local 2 "$src" "$OUT/d-url.txt"
        for w in $DASK_WORKERS; do
            REPLACE=("$OUT/d-url$w.txt")
            measure "dask dedup $name" "tessily-dask --local $w --threads 1" "$lines" "" \
                "${dask[@]}" dedup --local "$w" --threads 1 "$src" "$OUT/d-url$w.txt"
        done
    done
    say "  load after the runs: $(load) (on $cores cores)"
    say "  checks:"
    check "tessily-dask --local 2: the bytes of tessily-cli dedup" "cmp" \
        cmp -s "$OUT/d-url.txt" "$OUT/t-url.txt"
    for w in $DASK_WORKERS; do
        check "tessily-dask --local $w --threads 1: the same bytes" "cmp" \
            cmp -s "$OUT/d-url$w.txt" "$OUT/t-url.txt"
    done
    local job opts
    for opts in "dedup --key host" "dedup --keep-order" "count --key site"; do
        read -r -a job <<<"$opts"
        rm -f "$OUT"/*
        "$CLI" "${job[@]}" -q -o "$OUT/t.txt" "$src"
        "${dask[@]}" "${job[@]}" --local 2 -q -o "$OUT/d.txt" "$src" || true
        check "tessily-dask --local 2 $opts: the bytes of tessily-cli $opts" "cmp" \
            cmp -s "$OUT/d.txt" "$OUT/t.txt"
    done
    local left
    left=$(find "$work" -mindepth 1 | wc -l)
    check "tessily-dask: no file left in its work folder" "$left" test "$left" = 0
    rm -f "$OUT"/*
}

# Labels of the list algebra rows, shared by the table and the targets.
SUB_T="tessily-cli subtract"
SUB_CAP="tessily-cli subtract --memory $SUB_MEMORY"
SUB_RLING="rling SRC DST LIST"
SUB_AWK="awk 'NR==FNR{s[\$0];next}!(\$0 in s)'"
COUNT_T="tessily-cli count --key origin"
COUNT_PIPE="awk -F/ | sort | uniq -c | sort -rn"

# Subtract beside rling and the awk idiom, in memory and under a cap, then
# the checks. The lines counted are those of both lists.
job_subtract() {
    local name=$1 src=$2 list=$3 tmp="$WORK/tmp" lines r
    mkdir -p "$tmp"
    lines=$(($(wc -l <"$src") + $(wc -l <"$list")))
    say ""
    say "== subtract: $name (source $(numfmt --to=iec "$(stat -c %s "$src")")B," \
        "list $(numfmt --to=iec "$(stat -c %s "$list")")B, $lines lines in both; load $(load))"
    warm "$src" "$list"
    for ((r = 1; r <= RUNS; r++)); do
        fresh_outputs
        measure "subtract $name" "$SUB_T" "$lines" "" "$CLI" subtract "$src" "$OUT/t-sub.txt" "$list"
        # Temporary files go to $TMPDIR, here a folder of their own that
        # must be empty afterwards.
        measure "subtract $name" "$SUB_CAP" "$lines" "" \
            env TMPDIR="$tmp" "$CLI" subtract --memory "$SUB_MEMORY" "$src" "$OUT/t-subcap.txt" "$list"
        if [[ -n $RLING ]]; then
            measure "subtract $name" "$SUB_RLING" "$lines" "" "$RLING" "$src" "$OUT/r-sub.txt" "$list"
        fi
        if [[ $AWK == 1 ]]; then
            measure "subtract $name" "$SUB_AWK" "$lines" "$OUT/a-sub.txt" \
                awk 'NR==FNR{s[$0];next}!($0 in s)' "$list" "$src"
        fi
    done
    say "  checks:"
    # What subtract must write: the lines of the source in no list, in source
    # order, the first of each; as awk writes them when it drops repeats too.
    if [[ -f $OUT/a-sub.txt ]]; then
        awk '!seen[$0]++' "$OUT/a-sub.txt" >"$OUT/chk-want"
    else
        awk 'NR==FNR{s[$0];next}!($0 in s)&&!seen[$0]++' "$list" "$src" >"$OUT/chk-want"
    fi
    local t w
    t=$(wc -l <"$OUT/t-sub.txt")
    w=$(wc -l <"$OUT/chk-want")
    check "subtract: the source's lines in no list, first of each, in source order" \
        "$t lines, $w expected, cmp" cmp -s "$OUT/t-sub.txt" "$OUT/chk-want"
    tr -d '\r' <"$OUT/t-sub.txt" | sort >"$OUT/chk-t"
    if [[ -f $OUT/r-sub.txt ]]; then
        # rling writes LF ends and drops the source's repeats too.
        tr -d '\r' <"$OUT/r-sub.txt" | sort >"$OUT/chk-r"
        check "subtract: the same set of lines as rling, each once" "sorted, CR stripped, cmp" \
            cmp -s "$OUT/chk-t" "$OUT/chk-r"
    fi
    if [[ -f $OUT/a-sub.txt ]]; then
        # The awk idiom keeps the source's repeats: its set of lines.
        tr -d '\r' <"$OUT/a-sub.txt" | sort -u >"$OUT/chk-a"
        check "subtract: the same set of lines as the awk idiom" "sorted, CR stripped, cmp" \
            cmp -s "$OUT/chk-t" "$OUT/chk-a"
    fi
    check "subtract --memory $SUB_MEMORY writes the bytes of the run in memory" "cmp" \
        cmp -s "$OUT/t-subcap.txt" "$OUT/t-sub.txt"
    same_as_baseline "subtract" "$OUT/t-sub.txt" subtract -q "$src" - "$list"
    local left
    left=$(find "$tmp" -mindepth 1 | wc -l)
    check "subtract --memory $SUB_MEMORY: no temporary file left" "$left" test "$left" = 0
    rm -f "$OUT"/*
}

# The origin key's pipeline: awk prints scheme and host, sort and uniq count.
count_pipeline() { # SRC
    awk -F/ '{print $1"//"$3}' "$1" | sort | uniq -c | sort -rn
}

# Count by origin beside the sort | uniq -c pipeline, then the checks.
job_count() {
    local name=$1 src=$2 lines r
    lines=$(wc -l <"$src")
    say ""
    say "== count --key origin: $name ($(numfmt --to=iec "$(stat -c %s "$src")")B, $lines lines; load $(load))"
    say "  beside: awk -F/ '{print \$1\"//\"\$3}' SRC | sort | uniq -c | sort -rn"
    warm "$src"
    for ((r = 1; r <= RUNS; r++)); do
        fresh_outputs
        measure "count --key origin $name" "$COUNT_T" "$lines" "$OUT/t-count.txt" \
            "$CLI" count --key origin "$src"
        PIPELINE=1
        measure "count --key origin $name" "$COUNT_PIPE" "$lines" "$OUT/p-count.txt" \
            bash -c "set -o pipefail; $(declare -f count_pipeline); count_pipeline \"\$1\"" count "$src"
        PIPELINE=0
    done
    say "  checks:"
    # Both as KEY<TAB>COUNT, sorted. The pipeline's key keeps the CR of a
    # line with no "/" after its host, which the origin key does not: its
    # counts are summed per key once CR is stripped.
    tr -d '\r' <"$OUT/t-count.txt" |
        awk -F'\t' 'NF == 2 && $1 ~ /^[0-9]+$/ { print $2 "\t" $1; next } { print "malformed: " $0 }' |
        sort >"$OUT/chk-tc"
    tr -d '\r' <"$OUT/p-count.txt" |
        awk '{ n = $1; sub(/^ *[0-9]+ /, ""); c[$0] += n } END { for (k in c) print k "\t" c[k] }' |
        sort >"$OUT/chk-pc"
    local keys total
    keys=$(wc -l <"$OUT/chk-tc")
    check "count: the same count for every key as the pipeline" \
        "$keys keys, $(wc -l <"$OUT/chk-pc") from the pipeline, cmp" cmp -s "$OUT/chk-tc" "$OUT/chk-pc"
    total=$(tr -d '\r' <"$OUT/t-count.txt" | awk -F'\t' '{ s += $1 } END { print s + 0 }')
    check "count: the counts add up to the source's lines" "$total of $lines" test "$total" = "$lines"
    tr -d '\r' <"$OUT/t-count.txt" >"$OUT/chk-order"
    check "count: most frequent first, ties by key bytes" "sort -c" \
        sort -c -t $'\t' -k1,1nr -k2 "$OUT/chk-order"
    same_as_baseline "count --key origin" "$OUT/t-count.txt" count -q --key origin "$src"
    rm -f "$OUT"/*
}

# Dedup of several lists in one run beside sort -u of the same lists, then
# the check against a dedup of the lists merged first.
job_dedup_lists() {
    local name=$1
    shift
    local lines
    lines=$(cat "$@" | wc -l)
    say ""
    say "== dedup of several lists: $name ($# lists, $(du -ch "$@" | tail -1 | cut -f1), $lines lines; load $(load))"
    warm "$@"
    local r
    for ((r = 1; r <= RUNS; r++)); do
        fresh_outputs
        measure "dedup lists $name" "tessily-cli dedup -o DST SRC..." "$lines" "" \
            "$CLI" dedup --progress -o "$OUT/t-lists.txt" "$@"
        measure "dedup lists $name" "sort -u" "$lines" "" sort -u -o "$OUT/s-lists.txt" "$@"
    done
    say "  checks:"
    "$CLI" merge -q -o "$OUT/merged.txt" "$@"
    "$CLI" dedup -q "$OUT/merged.txt" "$OUT/t-merged.txt"
    check "several lists: the bytes of a dedup of the lists merged first" "cmp" \
        cmp -s "$OUT/t-lists.txt" "$OUT/t-merged.txt"
    local t s
    t=$(wc -l <"$OUT/t-lists.txt")
    s=$(wc -l <"$OUT/s-lists.txt")
    check "several lists: line count equals sort -u's" "$t vs $s" test "$t" = "$s"
    rm -f "$OUT"/*
}

# pair_ratios JOB A B: wall time of A over that of B for the runs of job
# JOB taken as pairs in order (the r-th of A with the r-th of B).
pair_ratios() {
    awk -F'\t' -v job="$1" -v a="$2" -v b="$3" '
        $1 == job && $2 == a { x[++na] = $3 }
        $1 == job && $2 == b { y[++nb] = $3 }
        END { n = na < nb ? na : nb
              for (i = 1; i <= n; i++) if (y[i] > 0) printf "%s%.3f", (i > 1 ? " " : ""), x[i] / y[i]
              print "" }' "$RESULTS"
}
median_of() { # the median of the figures given
    printf '%s\n' "$@" | awk 'NF { v[++n] = $1 }
        END { if (!n) { print "-"; exit }
              for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
              printf "%.3f\n", n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }'
}

# same_as_baseline WHAT FILE ARGS...: with --baseline, the baseline
# tessily-cli run with ARGS (writing to standard output) must write the
# bytes of FILE.
same_as_baseline() {
    [[ -n $BASELINE ]] || return 0
    local what=$1 file=$2
    shift 2
    "$BASELINE" "$@" >"$OUT/baseline.out" 2>"$WORK/baseline.err" || true
    check "$what: the bytes of the baseline tessily-cli" "cmp with $(basename "$BASELINE") $*" \
        cmp -s "$file" "$OUT/baseline.out"
    rm -f "$OUT/baseline.out"
}

# in_turn R FIRST SECOND ARGS...: runs both, FIRST first when R is odd, so
# that each goes first in every other run.
in_turn() {
    local r=$1 first=$2 second=$3
    shift 3
    if ((r % 2)); then
        "$first" "$@"
        "$second" "$@"
    else
        "$second" "$@"
        "$first" "$@"
    fi
}

merge_tessily() {
    local name=$1
    shift
    REPLACE=("$OUT/t-merge.txt")
    measure "merge $name" "tessily-cli merge" "" "" "$CLI" merge -o "$OUT/t-merge.txt" "$@"
}
# cat into a file beside the target, renamed over it once complete: the
# target appears whole, as tessily-cli's does.
MERGE_CAT="cat SRC... > tmp && mv tmp DST"
merge_cat() {
    local name=$1
    shift
    REPLACE=("$OUT/c-merge.txt")
    measure "merge $name" "$MERGE_CAT" "" "" \
        bash -c 'cat "${@:2}" >"$1.tmp" && mv "$1.tmp" "$1"' cat "$OUT/c-merge.txt" "$@"
}

# Merge of several lists beside cat, then the check.
job_merge() {
    local name=$1
    shift
    local lines
    lines=$(cat "$@" | wc -l)
    say ""
    say "== merge: $name ($# sources, $(du -ch "$@" | tail -1 | cut -f1), $lines lines; load $(load))"
    warm "$@"
    fresh_outputs
    local r
    for ((r = 1; r <= SHORT_RUNS; r++)); do
        in_turn "$r" merge_tessily merge_cat "$name" "$@"
    done
    local ratios
    ratios=$(pair_ratios "merge $name" "tessily-cli merge" "$MERGE_CAT")
    say "  tessily-cli merge over the atomic cat, pair by pair: $ratios (median $(median_of $ratios)); load $(load)"
    say "  checks:"
    check "merge output equals cat's bytes" "cmp" cmp -s "$OUT/t-merge.txt" "$OUT/c-merge.txt"
    same_as_baseline "merge" "$OUT/t-merge.txt" merge -q -o - "$@"
    rm -f "$OUT"/*
}

split_tessily() { # NAME SRC PER
    local src=$2
    REPLACE=("${src%.*}"_split_*".${src##*.}")
    measure "split $1" "tessily-cli split -l $3" "" "" "$CLI" split -l "$3" "$src"
}
split_gnu() { # NAME SRC PER
    REPLACE=("$OUT"/g-split.*)
    measure "split $1" "split -l $3" "" "" split -l "$3" "$2" "$OUT/g-split."
}

# Split beside GNU split -l, then the checks.
job_split() {
    local name=$1 src=$2 per=$3 lines
    lines=$(wc -l <"$src")
    local stem="${src%.*}" ext=".${src##*.}"
    say ""
    say "== split -l $per: $name ($(numfmt --to=iec "$(stat -c %s "$src")")B, $lines lines; load $(load))"
    warm "$src"
    rm -f "$stem"_split_*"$ext" "$OUT"/g-split.*
    local r
    for ((r = 1; r <= SHORT_RUNS; r++)); do
        in_turn "$r" split_tessily split_gnu "$name" "$src" "$per"
    done
    say "  checks:"
    local want=$(((lines + per - 1) / per)) parts=0 gparts
    while [[ -e "${stem}_split_$((parts + 1))$ext" ]]; do
        parts=$((parts + 1))
    done
    gparts=$(find "$OUT" -name 'g-split.*' | wc -l)
    local all
    all=$(find "$DATA" -name "$(basename "$stem")_split_*" | wc -l)
    check "part count" "$parts numbered from 1, $all in all, split made $gparts, $want expected" \
        test "$parts" = "$want" -a "$all" = "$want" -a "$gparts" = "$want"
    local st=0 k
    for ((k = 1; k <= parts; k++)); do
        cat "${stem}_split_$k$ext"
    done | cmp -s - "$src" || st=1
    check "parts concatenated equal the source" "cmp" test $st = 0
    st=0
    for ((k = 1; k < parts; k++)); do
        [[ $(wc -l <"${stem}_split_$k$ext") == "$per" ]] || st=1
    done
    check "every part but the last has $per lines" "$((parts > 0 ? parts - 1 : 0)) parts" test $st = 0
    rm -f "$stem"_split_*"$ext" "$OUT"/*
}

# ---- The engine's goals (--goals) ---------------------------------------------

SHORT_NAME="$SCALE_LINES short lines"
LIST_NAME="$SIZE list"
MERGE_NAME="4 x $PART_SIZE"

DEDUP_T="tessily-cli dedup"
DEDUP_SORT="sort -u"
declare -A PEER_LABEL=([rling]="rling SRC DST" [duplicut]="duplicut SRC -o DST"
    [duckdb]="duckdb-distinct SRC DST")

# One timed dedup by each peer and sort -u, each replacing its own last
# output.
goal_dedup_peers() { # JOB SRC LINES
    local p
    REPLACE=("$OUT/s-url.txt")
    measure "$1" "$DEDUP_SORT" "$3" "" sort -u -o "$OUT/s-url.txt" "$2"
    for p in "${DEDUP_PEERS[@]}"; do
        REPLACE=("$OUT/p-$p.txt")
        case $p in
        rling) measure "$1" "${PEER_LABEL[$p]}" "$3" "" "$RLING" "$2" "$OUT/p-rling.txt" ;;
        duplicut) measure "$1" "${PEER_LABEL[$p]}" "$3" "" "$DUPLICUT" "$2" -o "$OUT/p-duplicut.txt" ;;
        duckdb) measure "$1" "${PEER_LABEL[$p]}" "$3" "" "$DUCKDB" "$2" "$OUT/p-duckdb.txt" ;;
        esac
    done
}
goal_dedup_tessily() { # JOB SRC LINES TAG
    REPLACE=("$OUT/t-url.txt")
    measure "$1" "$DEDUP_T" "$3" "" "$CLI" dedup --progress "$2" "$OUT/t-url.txt"
    printf '%s\n' "$LAST_STDERR" >"$WORK/phases-$4"
}

# The time of each phase a run printed (--progress), by name.
phase_names() {
    awk '{ sub(/\r$/, "") } $1 ~ /^[0-9.]+$/ { t[++n] = $1; $1 = ""; sub(/^ +/, ""); name[n] = $0 }
         END { for (i = 1; i < n; i++) printf "%s%s %.2f s", (i > 1 ? "; " : ""), name[i], t[i + 1] - t[i]; print "" }' "$1"
}

# Dedup of SRC beside sort -u and the peers, the order turned round every
# other run, then the checks.
goal_dedup() { # NAME SRC TAG
    local name=$1 src=$2 tag=$3 lines r job
    job="dedup $name"
    lines=$(wc -l <"$src")
    say ""
    say "== $job ($(numfmt --to=iec "$(stat -c %s "$src")")B, $lines lines; load $(load))"
    choose_dedup_peers "$src"
    warm "$src"
    for ((r = 1; r <= RUNS; r++)); do
        if ((r % 2)); then
            goal_dedup_tessily "$job" "$src" "$lines" "$tag"
            goal_dedup_peers "$job" "$src" "$lines"
        else
            goal_dedup_peers "$job" "$src" "$lines"
            goal_dedup_tessily "$job" "$src" "$lines" "$tag"
        fi
    done
    say "  phases of the last tessily-cli run: $(phase_names "$WORK/phases-$tag")"
    local p label ratios=""
    for label in "$DEDUP_SORT" "${PEER_LABEL[duckdb]}" "${PEER_LABEL[rling]}" "${PEER_LABEL[duplicut]}"; do
        p=$(pair_ratios "$job" "$label" "$DEDUP_T")
        [[ -n $p ]] && ratios+="${ratios:+; }${label%% *} / tessily $(median_of $p)x"
    done
    say "  each tool's time over tessily-cli's, median of the runs: $ratios"
    say "  load after the runs: $(load)"
    say "  checks:"
    local t s
    t=$(wc -l <"$OUT/t-url.txt")
    s=$(wc -l <"$OUT/s-url.txt")
    check "$job: line count equals sort -u's" "$t vs $s" test "$t" = "$s"
    sort <"$OUT/t-url.txt" >"$OUT/chk-t"
    tr -d '\r' <"$OUT/s-url.txt" | sort -u >"$OUT/chk-s"
    check "$job: set of lines equals sort -u of the source" "sorted, cmp" cmp -s "$OUT/chk-t" "$OUT/chk-s"
    dedup_peer_checks
    local cr
    cr=$(grep -c $'\r' "$OUT/t-url.txt" || true)
    check "$job: LF ends, as the source's" "$cr lines with a CR" test "$cr" = 0
    same_as_baseline "$job" "$OUT/t-url.txt" dedup -q "$src" -
    rm -f "$OUT"/chk-*
}

# count --key line on a mostly distinct list beside a dedup of the same
# list, taken in turn, then the checks.
COUNTLINE_T="tessily-cli count --key line"
goal_count_line_run() { # JOB SRC LINES
    REPLACE=("$OUT/t-cl.txt")
    measure "$1" "$COUNTLINE_T" "$3" "" "$CLI" count --key line --progress -o "$OUT/t-cl.txt" "$2"
    printf '%s\n' "$LAST_STDERR" >"$WORK/phases-countline"
}
goal_count_dedup_run() { # JOB SRC LINES
    REPLACE=("$OUT/t-cld.txt")
    measure "$1" "$DEDUP_T" "$3" "" "$CLI" dedup --progress "$2" "$OUT/t-cld.txt"
    printf '%s\n' "$LAST_STDERR" >"$WORK/phases-countdedup"
}
goal_count_line() { # SRC
    local src=$1 lines r job="count --key line, mostly distinct"
    lines=$(wc -l <"$src")
    say ""
    say "== $job ($(numfmt --to=iec "$(stat -c %s "$src")")B, $lines lines; load $(load))"
    warm "$src"
    for ((r = 1; r <= RUNS; r++)); do
        in_turn "$r" goal_count_line_run goal_count_dedup_run "$job" "$src" "$lines"
    done
    say "  phases of the last count: $(phase_names "$WORK/phases-countline")"
    say "  phases of the last dedup: $(phase_names "$WORK/phases-countdedup")"
    say "  checks:"
    local rows keys total
    tr -d '\r' <"$OUT/t-cl.txt" >"$OUT/chk-cl"
    rows=$(wc -l <"$OUT/chk-cl")
    keys=$(wc -l <"$OUT/t-cld.txt")
    check "count --key line: one row for each line dedup keeps" "$rows rows, $keys lines" \
        test "$rows" = "$keys"
    cut -f2- "$OUT/chk-cl" | sort >"$OUT/chk-clk"
    tr -d '\r' <"$OUT/t-cld.txt" | sort >"$OUT/chk-cld"
    check "count --key line: its keys are dedup's lines" "sorted, cmp" cmp -s "$OUT/chk-clk" "$OUT/chk-cld"
    total=$(awk -F'\t' '{ s += $1 } END { print s + 0 }' "$OUT/chk-cl")
    check "count --key line: the counts add up to the source's lines" "$total of $lines" \
        test "$total" = "$lines"
    check "count --key line: most frequent first, ties by key bytes" "sort -c" \
        sort -c -t $'\t' -k1,1nr -k2 "$OUT/chk-cl"
    same_as_baseline "count --key line" "$OUT/t-cl.txt" count -q --key line -o - "$src"
    same_as_baseline "dedup of the mostly distinct list" "$OUT/t-cld.txt" dedup -q "$src" -
    rm -f "$OUT"/chk-*
}

# Each goal with its figure, PASS or MISS, from the runs in $RESULTS.
GOALS_MISSED=0 GOALS_SHOWN=0
goal_line() { # MET TEXT
    GOALS_SHOWN=$((GOALS_SHOWN + 1))
    local mark=MISS
    if [[ $1 == 1 ]]; then mark=PASS; else GOALS_MISSED=$((GOALS_MISSED + 1)); fi
    say "  $mark  $2"
}
# "x.xx" of a ratio, and whether every one of RATIOS is at least (op ge)
# or at most (le) LIMIT: all_ratios OP LIMIT RATIOS...
all_ratios() {
    local op=$1 limit=$2
    shift 2
    [[ $# -gt 0 ]] || return 1
    awk -v op="$op" -v l="$limit" 'BEGIN { for (i = 3; i < ARGC; i++) if (op == "ge" ? ARGV[i] + 0 < l : ARGV[i] + 0 > l) exit 1; exit 0 }' _ _ "$@"
}
print_goals() {
    say "Goals (load at the end $(load)):"
    local r m
    # Dedup beside DuckDB: every run of the short list, the median of the 1 GiB list.
    r=$(pair_ratios "dedup $SHORT_NAME" "${PEER_LABEL[duckdb]}" "$DEDUP_T")
    if ! wanted short; then
        :
    elif [[ -z $r ]]; then
        goal_line 0 "dedup of $SHORT_NAME at least 3x faster than DuckDB in every run: no DuckDB (--peers DIR)"
    else
        all_ratios ge 3 $r && m=1 || m=0
        goal_line $m "dedup of $SHORT_NAME at least 3x faster than DuckDB in every run: DuckDB / tessily $(sed 's/\([0-9.]*\)/\1x/g' <<<"$r")"
    fi
    r=$(pair_ratios "dedup $LIST_NAME" "${PEER_LABEL[duckdb]}" "$DEDUP_T")
    if ! wanted dedup; then
        :
    elif [[ -z $r ]]; then
        goal_line 0 "dedup of $LIST_NAME at least 3.5x faster than DuckDB: no DuckDB (--peers DIR)"
    else
        m=$(median_of $r)
        all_ratios ge 3.5 "$m" && m=1 || m=0
        goal_line $m "dedup of $LIST_NAME at least 3.5x faster than DuckDB: DuckDB / tessily $(median_of $r)x median (runs: $r)"
    fi
    r=$(pair_ratios "subtract $LIST_NAME" "$SUB_RLING" "$SUB_T")
    if ! wanted subtract; then
        :
    elif [[ -z $r ]]; then
        goal_line 0 "subtract at least 6x faster than rling: no rling (--peers DIR)"
    else
        all_ratios ge 6 "$(median_of $r)" && m=1 || m=0
        goal_line $m "subtract at least 6x faster than rling: rling / tessily $(median_of $r)x median (runs: $r)"
    fi
    r=$(pair_ratios "count --key origin $LIST_NAME" "$COUNT_PIPE" "$COUNT_T")
    all_ratios ge 10 "$(median_of $r)" && m=1 || m=0
    wanted count && goal_line $m "count at least 10x faster than the sort | uniq -c | sort -rn pipeline: pipeline / tessily $(median_of $r)x median (runs: $r)"
    r=$(pair_ratios "count --key line, mostly distinct" "$COUNTLINE_T" "$DEDUP_T")
    all_ratios le 1.5 "$(median_of $r)" && m=1 || m=0
    wanted countline && goal_line $m "count --key line on a mostly distinct list within 1.5x of its dedup: count / dedup $(median_of $r)x median (runs: $r)"
    r=$(pair_ratios "merge $MERGE_NAME" "tessily-cli merge" "$MERGE_CAT")
    all_ratios le 1.1 "$(median_of $r)" && m=1 || m=0
    wanted merge && goal_line $m "merge within 1.1x of the atomic cat: tessily / cat $(median_of $r)x, median of $(wc -w <<<"$r") pairs (pairs: $r)"
    if [[ -z $BASELINE ]]; then
        goal_line 0 "every output byte for byte what it is today: not shown, give --baseline CLI (today's tessily-cli); the checks above held the outputs against sort -u, the peers and the pipeline"
    else
        ((CHECKS_FAILED == 0)) && m=1 || m=0
        goal_line $m "every output byte for byte what it is today: $((CHECKS_FAILED == 0 ? 0 : CHECKS_FAILED)) failed check(s), each tessily-cli output compared with $BASELINE"
    fi
    # The rule: heap within 20 bytes a source line plus 64 MiB, for every
    # tessily-cli run of a job that keys lines.
    local memo
    memo=$(awk -F'\t' '$2 ~ /^tessily-cli (dedup|subtract|count)/ && $7 > 0 {
            k = $1 " / " $2; if (!(k in peak)) order[++n] = k
            if ($6 + 0 > peak[k]) peak[k] = $6; lines[k] = $7 }
        END { bad = 0
              for (i = 1; i <= n; i++) { k = order[i]; used = peak[k] * 1024; limit = 20 * lines[k] + 64 * 1048576
                  if (used > limit) bad++
                  printf "%s%s %.0f of %.0f MiB (%.1f B/line)", (i > 1 ? "; " : ""), k, used / 1048576, limit / 1048576, used / lines[k] }
              printf "\t%d\n", bad }' "$RESULTS")
    [[ ${memo##*$'\t'} == 0 ]] && m=1 || m=0
    [[ -n ${memo%$'\t'*} ]] && goal_line $m "memory within the rule (peak anonymous <= 20 B a line + 64 MiB, every run): ${memo%$'\t'*}"
    say "  $((GOALS_SHOWN - GOALS_MISSED)) of $GOALS_SHOWN goals met${ONLY:+ (only the jobs $ONLY run)}"
}

# Dedup of lists that grow past what fits a cap: the cost per byte of a
# 6 GiB list beside a 1 GiB one, and a 4 GiB list under --memory 512M beside
# sort -u with 512M of buffer, both spilling to the same folder.
job_huge() {
    local small=$1 big=$2 capped=$3 tmp="$WORK/tmp" r lines
    mkdir -p "$tmp"
    say ""
    say "== dedup cost per byte: $(numfmt --to=iec "$(stat -c %s "$small")")B and $(numfmt --to=iec "$(stat -c %s "$big")")B (load $(load))"
    # The two sizes in turn, so that a slow spell of the machine falls on
    # both; each writes where its own last output was.
    local small_lines big_lines
    small_lines=$(wc -l <"$small")
    big_lines=$(wc -l <"$big")
    fresh_outputs
    for ((r = 1; r <= PER_BYTE_RUNS; r++)); do
        for f in "$small" "$big"; do
            lines=$small_lines
            [[ $f == "$big" ]] && lines=$big_lines
            warm "$f"
            REPLACE=("$OUT/t-$(basename "$f")")
            measure "dedup $(numfmt --to=iec "$(stat -c %s "$f")")B" "tessily-cli dedup" "$lines" "" \
                "$CLI" dedup --progress "$f" "$OUT/t-$(basename "$f")"
        done
    done
    fresh_outputs
    lines=$(wc -l <"$capped")
    say ""
    say "== dedup under a 512 MiB cap: $(numfmt --to=iec "$(stat -c %s "$capped")")B, $lines lines (load $(load))"
    warm "$capped"
    for ((r = 1; r <= RUNS; r++)); do
        fresh_outputs
        measure "dedup 4G capped" "tessily-cli dedup --memory 512M" "$lines" "" \
            "$CLI" dedup --progress --memory 512M --temp-dir "$tmp" "$capped" "$OUT/t-cap.txt"
        printf '%s\n' "$LAST_STDERR" >"$WORK/phases-cap"
        measure "dedup 4G capped" "sort -u -S 512M -T" "$lines" "" \
            sort -u -S 512M -T "$tmp" -o "$OUT/s-cap.txt" "$capped"
    done
    say "  phases of the last capped run, seconds each (pass, sort, remove, write):"
    printf '    %s\n' "$(phase_times "$WORK/phases-cap")"
    say "  checks:"
    "$CLI" dedup --progress "$capped" "$OUT/t-mem.txt" 2>/dev/null
    check "capped run writes the bytes of a run in memory" "cmp" \
        cmp -s "$OUT/t-cap.txt" "$OUT/t-mem.txt"
    local t s left
    t=$(wc -l <"$OUT/t-cap.txt")
    s=$(wc -l <"$OUT/s-cap.txt")
    check "capped run: line count equals sort -u's" "$t vs $s" test "$t" = "$s"
    left=$(find "$tmp" -mindepth 1 | wc -l)
    check "no temporary file left" "$left" test "$left" = 0
    rm -f "$OUT"/*
}

# The list to subtract: every fourth line of the source and LIST_OTHERS
# lines of another seed, shuffled (the same way every time: the random bytes
# are the lists' own), so that neither list's order helps.
make_subtract_list() { # SRC LIST
    local src=$1 list=$2 others="$DATA/others.txt"
    gen "$others" --lines "$LIST_OTHERS" --dup 0 --seed $((SEED + 5))
    # The list's line ends are the source's.
    if ! head -c 65536 "$src" | grep -q $'\r'; then
        tr -d '\r' <"$others" >"$others.lf" && mv "$others.lf" "$others"
    fi
    { awk 'NR % 4 == 1' "$src"; cat "$others"; } | shuf --random-source=<(cat "$others" "$src") -o "$list"
    rm -f "$others"
    say "  $(basename "$list"): $(wc -l <"$list") lines (every fourth of $(basename "$src")," \
        "$LIST_OTHERS others, shuffled), $(stat -c %s "$list") bytes"
}

gen() { # gen FILE ARGS...: generate, and say what was made
    local f=$1
    shift
    "$GEN" -o "$f" "$@" 2>"$WORK/gen.log" || { cat "$WORK/gen.log" >&2; exit 1; }
    say "  $(basename "$f"): $(sed 's/^tessily-genurls: //' "$WORK/gen.log")"
}

say "tessily-cli benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
say "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB memory, load $(load)"
say "tools: $("$CLI" --version | head -1); $(sort --version | head -1); $(awk -W version 2>&1 | head -1)"
if [[ -n $PEERS ]]; then
    say "peers from $PEERS:${RLING:+ rling}${DUPLICUT:+ duplicut}${DUCKDB:+ duckdb-distinct}"
fi
algebra=""
((HAS_SUBTRACT)) && algebra+=" subtract"
((HAS_COUNT)) && algebra+=" count"
if [[ $SCALE == 0 && $HUGE == 0 && $DASK_ONLY == 0 ]]; then
    say "list algebra rows:${algebra:- none (this tessily-cli has neither subtract nor count)}"
fi
if [[ $HUGE == 1 ]]; then
    say "runs per command: $RUNS ($PER_BYTE_RUNS of each size for the cost per byte); scratch: $WORK"
else
    say "runs per command: $RUNS ($SHORT_RUNS for merge and split); scratch: $WORK"
fi
say ""
say "Generating (seed $SEED, repeats $DUP):"
SECONDS=0
if [[ $HUGE == 1 ]]; then
    gen "$DATA/urls-1g.txt" --size 1G --dup "$DUP" --seed "$SEED"
    gen "$DATA/urls-6g.txt" --size 6G --dup "$DUP" --seed "$SEED"
    gen "$DATA/urls-4g.txt" --size 4G --dup "$DUP" --seed $((SEED + 1))
elif [[ $SCALE == 1 ]]; then
    gen "$DATA/short.txt" --shape short --lines "$SCALE_LINES" --dup "$DUP" --seed "$SEED"
    gen "$DATA/long.txt" --shape long --lines 12 --line-bytes 6M --dup 0.25 --seed "$SEED"
elif ((DASK_ONLY)); then
    gen "$DATA/urls.txt" --size "$SIZE" --dup "$DUP" --seed "$SEED"
elif ((GOALS)); then
    # LF lists, as Linux programs write them: the generator's CRs removed.
    if wanted short; then
        gen "$DATA/short.crlf" --lines "$SCALE_LINES" --shape short --dup 0.75 --seed 7
        tr -d '\r' <"$DATA/short.crlf" >"$DATA/short.txt"
        rm -f "$DATA/short.crlf"
    fi
    if wanted dedup || wanted subtract || wanted count; then
        gen "$DATA/urls.crlf" --size "$SIZE" --dup "$DUP" --seed "$SEED"
        tr -d '\r' <"$DATA/urls.crlf" >"$DATA/urls.txt"
        rm -f "$DATA/urls.crlf"
    fi
    wanted countline && gen "$DATA/distinct.txt" --lines "$DISTINCT_LINES" --dup 0.3 --seed $((SEED + 9))
    if wanted merge; then
        for k in 1 2 3 4; do
            gen "$DATA/part$k.txt" --size "$PART_SIZE" --dup "$DUP" --seed $((SEED + k))
        done
    fi
    wanted subtract && make_subtract_list "$DATA/urls.txt" "$DATA/subtract-list.txt"
else
    gen "$DATA/urls.txt" --size "$SIZE" --dup "$DUP" --seed "$SEED"
    for k in 1 2 3 4; do
        gen "$DATA/part$k.txt" --size "$PART_SIZE" --dup "$DUP" --seed $((SEED + k))
    done
    ((HAS_SUBTRACT)) && make_subtract_list "$DATA/urls.txt" "$DATA/subtract-list.txt"
fi
# Each list cached as a list read from the disk is: a file just written
# through a pipe is cached a page (4 KiB) at a time, one read from the disk
# in folios of up to 2 MiB, which a run that reads the list all over (in
# hash order) finds much faster, with a miss of the address translation
# less for most reads. Every tool then reads the same cached lists.
if ((CACHE_AS_WRITTEN == 0)); then
    sync
    for f in "$DATA"/*; do
        [[ -f $f ]] || continue
        dd if="$f" iflag=nocache count=0 status=none
        cat "$f" >/dev/null
    done
    say "  each list dropped from the page cache and read anew, as a list on disk is cached"
else
    say "  each list left cached as it was written"
fi
say "  took ${SECONDS} s"

if [[ $HUGE == 1 ]]; then
    job_huge "$DATA/urls-1g.txt" "$DATA/urls-6g.txt" "$DATA/urls-4g.txt"
elif [[ $SCALE == 1 ]]; then
    job_dedup "$SCALE_LINES short lines" "$DATA/short.txt"
    job_dedup "lines of several MiB" "$DATA/long.txt"
    job_merge "short + long" "$DATA/short.txt" "$DATA/long.txt"
    job_split "$SCALE_LINES short lines" "$DATA/short.txt" "$SPLIT_LINES"
    job_split "lines of several MiB" "$DATA/long.txt" 5
elif ((DASK_ONLY)); then
    job_dask "$SIZE" "$DATA/urls.txt"
elif ((GOALS)); then
    wanted short && goal_dedup "$SHORT_NAME" "$DATA/short.txt" short
    wanted dedup && goal_dedup "$LIST_NAME" "$DATA/urls.txt" list
    wanted subtract && job_subtract "$LIST_NAME" "$DATA/urls.txt" "$DATA/subtract-list.txt"
    wanted count && job_count "$LIST_NAME" "$DATA/urls.txt"
    wanted countline && goal_count_line "$DATA/distinct.txt"
    wanted merge && job_merge "$MERGE_NAME" "$DATA"/part{1,2,3,4}.txt
else
    wanted dedup && job_dedup "$SIZE" "$DATA/urls.txt"
    ((HAS_SUBTRACT)) && wanted subtract &&
        job_subtract "$SIZE" "$DATA/urls.txt" "$DATA/subtract-list.txt"
    ((HAS_COUNT)) && wanted count && job_count "$SIZE" "$DATA/urls.txt"
    wanted merge && job_merge "4 x $PART_SIZE" "$DATA"/part{1,2,3,4}.txt
    wanted lists && job_dedup_lists "4 x $PART_SIZE" "$DATA"/part{1,2,3,4}.txt
    wanted split && job_split "$SIZE" "$DATA/urls.txt" "$SPLIT_LINES"
    ((DASK)) && job_dask "$SIZE" "$DATA/urls.txt"
fi

say ""
# The median of a list of figures separated by spaces, for both tables.
MEDIAN_AWK='
    function median(list, n,   a, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++)
            for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }'
say "Results (median of the runs; wall min-max in brackets; load at the end $(load)):"
say ""
awk -F'\t' "$MEDIAN_AWK"'
    {
        key = $1 SUBSEP $2
        if (!(key in wall)) { order[++n] = key; job[key] = $1; tool[key] = $2 }
        wall[key] = wall[key] " " $3; cpu[key] = cpu[key] " " $4
        if (!(key in lo) || $3 < lo[key]) lo[key] = $3
        if (!(key in hi) || $3 > hi[key]) hi[key] = $3
        if ($5 == "-") nomem[key] = 1
        if ($5 + 0 > rss[key]) rss[key] = $5
        if ($6 + 0 > anon[key]) anon[key] = $6
        lines[key] = $7
    }
    END {
        fmt = "%-36s %-42s %9s %15s %8s %7s %10s %10s %9s %5s\n"
        printf fmt, "job", "command", "wall s", "(min-max)", "cpu s", "ratio", "RSS MiB", "anon MiB", "anon B/ln", "rule"
        for (i = 1; i <= n; i++) {
            k = order[i]
            if (i == 1 || job[k] != job[order[i - 1]]) {
                if (i > 1) print ""
                first = median(wall[k])
            }
            b = lines[k] > 0 && !(k in nomem) ? anon[k] * 1024 / lines[k] : -1
            bpl = b < 0 ? "-" : sprintf(b < 1000 ? "%.1f" : "%.0f", b)
            ratio = first > 0 ? sprintf("%.2f", median(wall[k]) / first) : "-"
            # The memory rule of the jobs that key lines: heap within 20
            # bytes a source line plus 64 MiB.
            rule = "-"
            if (tool[k] ~ /^tessily-cli (dedup|subtract|count)/ && lines[k] > 0 && !(k in nomem))
                rule = anon[k] * 1024 <= 20 * lines[k] + 64 * 1048576 ? "ok" : "OVER"
            printf fmt, job[k], tool[k], sprintf("%.2f", median(wall[k])),
                   sprintf("(%.2f-%.2f)", lo[k], hi[k]), sprintf("%.2f", median(cpu[k])), ratio,
                   k in nomem ? "-" : sprintf("%.0f", rss[k] / 1024),
                   k in nomem ? "-" : sprintf("%.1f", anon[k] / 1024), bpl, rule
        }
    }' "$RESULTS"
say ""
if [[ $HUGE == 1 ]]; then
    awk -F'\t' "$MEDIAN_AWK"'
        $2 == "tessily-cli dedup" { w[$1] = w[$1] " " $3 }
        END { a = median(w["dedup 1.0GB"]) / 1; b = median(w["dedup 6.0GB"]) / 6
              if (a > 0) printf "cost per byte, 6 GiB over 1 GiB (medians): %.2f (%.2f s/GiB vs %.2f s/GiB)\n", b / a, b, a }' "$RESULTS"
    say ""
fi
if ((DASK)); then
    say "tessily-dask (medians of wall time; load at the end $(load)):"
    dask_out=$(awk -F'\t' -v one="$DASK_T" -v two="$DASK_2" -v workers="$DASK_WORKERS" \
        -v cores="$(nproc)" "$MEDIAN_AWK"'
        $1 ~ /^dask dedup / { wall[$2] = wall[$2] " " $3 }
        END {
            a = median(wall[one]); b = median(wall[two])
            if (a > 0 && b > 0)
                printf "  %s: %.2fx the time of %s (%.2f s vs %.2f s)\tlocal2\t%d\n",
                       two, b / a, one, b, a, (b <= 1.3 * a)
            # Workers of one core each: T(W) = S + P / W, S what does not
            # spread (starting, the finish, the last step of a phase), P
            # what does, fitted by least squares to every count measured.
            n = split(workers, ws, " ")
            for (i = 1; i <= n; i++) {
                w = ws[i]; t[i] = median(wall["tessily-dask --local " w " --threads 1"])
                printf "  workers of one core: %d: %.2f s (measured)%s\n", w, t[i],
                       (w > cores ? ", more workers than the " cores " cores" : "")
                x = 1 / w; sx += x; sy += t[i]; sxx += x * x; sxy += x * t[i]
            }
            if (n < 2 || t[1] <= 0 || n * sxx - sx * sx <= 0)
                exit
            p = (n * sxy - sx * sy) / (n * sxx - sx * sx); s = (sy - p * sx) / n
            printf "  fitted: T(W) = %.2f s + %.2f s / W; modelled:", s, p
            for (w = 64; w <= 1024; w *= 4)
                printf " %d: %.2f s;", w, s + p / w
            print " (one shared disk and page cache; on a cluster, add the shared storage)"
            share = s / t[1]
            printf "  serial part %.2f s, %.1f%% of one worker'"'"'s run (%.2f s)\tserial\t%d\n", s, 100 * share, t[1], (share <= 0.15)
            if (t[2] > 0)
                printf "  2 workers %.2fx as fast as 1 (%.2f s vs %.2f s)\tspeedup\t%d\n", t[1] / t[2], t[2], t[1], (t[1] / t[2] >= 1.7)
        }' "$RESULTS")
    while IFS= read -r line; do
        case $line in
        *$'\t'*) say "${line%%$'\t'*}" ;;
        *) say "$line" ;;
        esac
    done <<<"$dask_out"
    say ""
    say "Goals of the cluster run:"
    dask_goal() { # KEY TEXT
        local row
        row=$(grep -P "\t$1\t" <<<"$dask_out" || true)
        local met=0 figure=${row%%$'\t'*}
        [[ -n $row && ${row##*$'\t'} == 1 ]] && met=1
        goal_line "$met" "$2: ${figure#"${figure%%[! ]*}"}"
    }
    dask_goal serial "serial part at most 15% of one worker's run"
    dask_goal speedup "2 workers of one core at least 1.7x as fast as 1"
    dask_goal local2 "tessily-dask --local 2 within 1.3x of one tessily-cli run"
    say ""
fi
if ((!GOALS && (HAS_SUBTRACT || HAS_COUNT))); then
    say "Targets (medians of wall time; peak anonymous memory of all runs):"
    awk -F'\t' -v sub_t="$SUB_T" -v sub_rling="$SUB_RLING" -v sub_awk="$SUB_AWK" \
        -v count_t="$COUNT_T" -v count_pipe="$COUNT_PIPE" "$MEDIAN_AWK"'
        function speed(job, mine, peer, want,   a, b) {
            if (!((job, mine) in wall) || !((job, peer) in wall))
                return
            a = median(wall[job, mine]); b = median(wall[job, peer])
            if (a <= 0)
                return
            printf "  %s: %.2fx as fast as %s (%.2f s vs %.2f s); target at least %dx: %s\n",
                   mine, b / a, peer, a, b, want, (b >= want * a ? "met" : "NOT met")
        }
        function memory(job, mine, what,   used, limit) {
            if (!((job, mine) in wall) || lines[job, mine] <= 0)
                return
            used = anon[job, mine] * 1024
            limit = 20 * lines[job, mine] + 64 * 1048576
            printf "  %s: peak anonymous %.1f MiB, %.1f B per line of %s (%d lines);" \
                   " target <= 20 B per line + 64 MiB = %.1f MiB: %s\n",
                   mine, used / 1048576, used / lines[job, mine], what, lines[job, mine],
                   limit / 1048576, (used <= limit ? "met" : "NOT met")
        }
        {
            wall[$1, $2] = wall[$1, $2] " " $3
            if ($6 + 0 > anon[$1, $2]) anon[$1, $2] = $6
            lines[$1, $2] = $7
            if (!($1 in seen)) { seen[$1] = 1; jobs[++n] = $1 }
        }
        END {
            for (i = 1; i <= n; i++) {
                if (jobs[i] ~ /^subtract /) {
                    speed(jobs[i], sub_t, sub_rling, 3)
                    speed(jobs[i], sub_t, sub_awk, 10)
                    memory(jobs[i], sub_t, "both lists")
                } else if (jobs[i] ~ /^count /) {
                    speed(jobs[i], count_t, count_pipe, 5)
                    memory(jobs[i], count_t, "the source")
                }
            }
        }' "$RESULTS"
    say ""
fi
say "ratio: median wall time over that of the job's first command (tessily-cli), so"
say "a tool's ratio is how many times longer it took. RSS: peak resident set (VmHWM),"
say "mapped source pages included; anon: peak anonymous resident memory (RssAnon,"
say "sampled every 5 ms); B/ln: anon per source line (for subtract, per line of both lists);"
say "rule: for tessily-cli's jobs that key lines, anon within 20 B a line + 64 MiB."

if ((GOALS)); then
    say ""
    print_goals
fi
[[ -n $RESULTS_COPY ]] && cp "$RESULTS" "$RESULTS_COPY"
if [[ $CHECKS_FAILED != 0 ]]; then
    say "$CHECKS_FAILED check(s) or run(s) FAILED"
    exit 1
fi
say "All checks passed."
((GOALS_MISSED == 0)) || exit 3
