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
#   --part-size SIZE  size of each of the four merge sources (default 250M)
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
#   --results FILE    also keep every run's figures there, tab-separated
#   --keep            keep the generated data and outputs
#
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
PART_SIZE=250M
DUP=0.2
SEED=1
SPLIT_LINES=500000
SCALE=0
HUGE=0
SCALE_LINES=100000000
AWK=""
SCRATCH=${TESSILY_BENCH_DIR:-/tmp/tessily-bench}
RESULTS_COPY=""
KEEP=0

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
    --results) RESULTS_COPY=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) die "unknown option '$1' (try --help)" ;;
    *) BUILD=$1; shift ;;
    esac
done
[[ -z $RUNS ]] && RUNS=$((SCALE || HUGE ? 1 : 3))
[[ -z $AWK ]] && AWK=$((SCALE || HUGE ? 0 : 1))
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive number"
# Jobs of well under a second (merge, split) vary between runs by more than
# the difference they measure: they get at least 9 runs.
SHORT_RUNS=$((RUNS < 9 ? 9 : RUNS))
# The cost per byte compares two single figures: at least 3 runs of each.
PER_BYTE_RUNS=$((RUNS < 3 ? 3 : RUNS))
[[ $SPLIT_LINES =~ ^[1-9][0-9]*$ ]] || die "--lines wants a positive number"
[[ $SCALE_LINES =~ ^[1-9][0-9]*$ ]] || die "--scale-lines wants a positive number"

CLI="$BUILD/cli/tessily-cli"
GEN="$BUILD/bench/tessily-genurls"
PEAKMEM="$BUILD/bench/tessily-peakmem"
for b in "$CLI" "$GEN" "$PEAKMEM"; do
    [[ -x $b ]] || die "$b is missing: build it first (see bench/README.md)"
done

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
elif [[ $SCALE == 1 ]]; then
    need=$((24 * 1024 * 1024 * 1024))
else
    need=$((6 * $(bytes_of "$SIZE") + 9 * $(bytes_of "$PART_SIZE")))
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
    awk -F= -v job="$job" -v tool="$tool" -v lines="$lines" '
        { v[$1] = $2 }
        END { printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", job, tool, v["wall_s"],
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

# Dedup in both modes beside sort -u (and awk), then the checks.
job_dedup() {
    local name=$1 src=$2 lines
    lines=$(wc -l <"$src")
    say ""
    say "== dedup: $name ($(numfmt --to=iec "$(stat -c %s "$src")")B, $lines lines; load $(load))"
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
merge_cat() {
    local name=$1
    shift
    REPLACE=("$OUT/c-merge.txt")
    measure "merge $name" "cat" "" "$OUT/c-merge.txt" cat "$@"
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
    say "  checks:"
    check "merge output equals cat's bytes" "cmp" cmp -s "$OUT/t-merge.txt" "$OUT/c-merge.txt"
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

gen() { # gen FILE ARGS...: generate, and say what was made
    local f=$1
    shift
    "$GEN" -o "$f" "$@" 2>"$WORK/gen.log" || { cat "$WORK/gen.log" >&2; exit 1; }
    say "  $(basename "$f"): $(sed 's/^tessily-genurls: //' "$WORK/gen.log")"
}

say "tessily-cli benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
say "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB memory, load $(load)"
say "tools: $("$CLI" --version | head -1); $(sort --version | head -1); $(awk -W version 2>&1 | head -1)"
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
else
    gen "$DATA/urls.txt" --size "$SIZE" --dup "$DUP" --seed "$SEED"
    for k in 1 2 3 4; do
        gen "$DATA/part$k.txt" --size "$PART_SIZE" --dup "$DUP" --seed $((SEED + k))
    done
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
else
    job_dedup "$SIZE" "$DATA/urls.txt"
    job_merge "4 x $PART_SIZE" "$DATA"/part{1,2,3,4}.txt
    job_dedup_lists "4 x $PART_SIZE" "$DATA"/part{1,2,3,4}.txt
    job_split "$SIZE" "$DATA/urls.txt" "$SPLIT_LINES"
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
        if ($5 > rss[key]) rss[key] = $5
        if ($6 > anon[key]) anon[key] = $6
        lines[key] = $7
    }
    END {
        fmt = "%-36s %-42s %9s %15s %8s %7s %10s %10s %9s\n"
        printf fmt, "job", "command", "wall s", "(min-max)", "cpu s", "ratio", "RSS MiB", "anon MiB", "anon B/ln"
        for (i = 1; i <= n; i++) {
            k = order[i]
            if (i == 1 || job[k] != job[order[i - 1]]) {
                if (i > 1) print ""
                first = median(wall[k])
            }
            b = lines[k] > 0 ? anon[k] * 1024 / lines[k] : -1
            bpl = b < 0 ? "-" : sprintf(b < 1000 ? "%.1f" : "%.0f", b)
            ratio = first > 0 ? sprintf("%.2f", median(wall[k]) / first) : "-"
            printf fmt, job[k], tool[k], sprintf("%.2f", median(wall[k])),
                   sprintf("(%.2f-%.2f)", lo[k], hi[k]), sprintf("%.2f", median(cpu[k])), ratio,
                   sprintf("%.0f", rss[k] / 1024), sprintf("%.1f", anon[k] / 1024), bpl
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
say "ratio: median wall time over that of the job's first command (tessily-cli), so"
say "a tool's ratio is how many times longer it took. RSS: peak resident set (VmHWM),"
say "mapped source pages included; anon: peak anonymous resident memory (RssAnon,"
say "sampled every 5 ms); B/ln: anon per source line."

[[ -n $RESULTS_COPY ]] && cp "$RESULTS" "$RESULTS_COPY"
if [[ $CHECKS_FAILED != 0 ]]; then
    say "$CHECKS_FAILED check(s) or run(s) FAILED"
    exit 1
fi
say "All checks passed."
