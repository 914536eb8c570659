#!/usr/bin/env bash
# The bash completion of tessily-cli, driven as readline would drive it, in
# a scratch folder holding a few files.
#   completion.sh COMPLETION_FILE SCRATCH_DIR
set -euo pipefail
completion=$(realpath "$1") scratch=$2
lib=$(realpath "$(dirname "$0")")/completion_lib.sh

rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
touch a.txt "b c.txt" -- -x.txt
mkdir d

# shellcheck source=/dev/null
source "$completion"
# shellcheck source=completion_lib.sh
source "$lib"

# Each case: the expected offer (words separated by `|`, empty for none),
# then the command line; its last word is the one being completed.
cases=(
    "dedup|merge|split       :: tessily-cli ''"
    "split                   :: tessily-cli sp"
    "--help|--version        :: tessily-cli -"
    "--|--domains|--help|--threads :: tessily-cli dedup --"
    "--threads               :: tessily-cli dedup --t"
    "-o                      :: tessily-cli merge -o"
    "--lines                 :: tessily-cli split --l"
    "-x.txt|a.txt|b c.txt|d  :: tessily-cli dedup ''"
    "b c.txt                 :: tessily-cli merge -o out.txt b"
    "-x.txt|a.txt|b c.txt|d  :: tessily-cli merge -o ''"
    "-x.txt|a.txt|b c.txt|d  :: tessily-cli merge --output ="
    "-x.txt|a.txt|b c.txt|d  :: tessily-cli merge --output = ''"
    "a.txt                   :: tessily-cli merge --output = a"
    "                        :: tessily-cli dedup --threads ''"
    "                        :: tessily-cli split -l ''"
    "                        :: tessily-cli split --lines ="
    "                        :: tessily-cli split --lines = 1"
    "-x.txt                  :: tessily-cli dedup -- -"
    "                        :: tessily-cli --version ''"
    "                        :: tessily-cli frobnicate ''"
)

status=0
line=()
for c in "${cases[@]}"; do
    expected=$(sed 's/[[:space:]]*::.*//' <<<"$c" | tr '|' '\n' | LC_ALL=C sort)
    eval "line=(${c#*:: })"
    got=$(complete_line "${line[@]}")
    if [[ "$got" != "$expected" ]]; then
        echo "FAIL: ${line[*]}"
        echo "  expected: $(tr '\n' '|' <<<"$expected")"
        echo "  offered:  $(tr '\n' '|' <<<"$got")"
        status=1
    fi
done
((status == 0)) && echo "${#cases[@]} command lines complete as expected"
exit $status
