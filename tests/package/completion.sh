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
    "common|count|dedup|finish|map|merge|place|reduce|split|subtract :: tessily-cli ''"
    "subtract|split          :: tessily-cli s"
    "split                   :: tessily-cli sp"
    "--help|--version|-h     :: tessily-cli -"
    "--|--crlf|--domains|--encoding|--help|--ignore-fragment|--keep-order|--key|--lf|--memory|--normalize|--output|--progress|--quiet|--removed|--temp-dir|--threads :: tessily-cli dedup --"
    "--|--crlf|--encoding|--help|--lf|--output|--progress|--quiet|-h|-o|-q :: tessily-cli merge -"
    "--|--crlf|--encoding|--help|--lf|--lines|--progress|--quiet|-h|-l|-q :: tessily-cli split -"
    "--temp-dir|--threads    :: tessily-cli dedup --t"
    "--temp-dir|--threads|--top :: tessily-cli count --t"
    "--removed               :: tessily-cli subtract --r"
    "--encoding              :: tessily-cli count --e"
    "utf-8|windows-1252      :: tessily-cli common --encoding ''"
    "host|line|origin|site   :: tessily-cli common --key ''"
    "count|dedup             :: tessily-cli map --job ''"
    "--ignore-fragment|--index :: tessily-cli reduce --i"
    "--output                :: tessily-cli finish --o"
    "--domains               :: tessily-cli dedup -o out.txt --d"
    "-o                      :: tessily-cli merge -o"
    "--lf|--lines            :: tessily-cli split --l"
    "-x.txt|a.txt|b c.txt|d  :: tessily-cli dedup ''"
    "b c.txt                 :: tessily-cli merge -o out.txt b"
    "-x.txt|a.txt|b c.txt|d  :: tessily-cli merge -o ''"
    "-x.txt                  :: tessily-cli merge -o -"
    "-x.txt                  :: tessily-cli dedup --output = -"
    "--keep-order|--key      :: tessily-cli dedup --ke"
    "-x.txt                  :: tessily-cli dedup --removed -"
    "-x.txt|a.txt|b c.txt|d  :: tessily-cli dedup --removed = ''"
    "-x.txt|a.txt|b c.txt|d  :: tessily-cli merge --output ="
    "-x.txt|a.txt|b c.txt|d  :: tessily-cli merge --output = ''"
    "a.txt                   :: tessily-cli merge --output = a"
    "                        :: tessily-cli dedup --threads ''"
    "                        :: tessily-cli dedup --memory ''"
    "                        :: tessily-cli dedup --memory = 5"
    "                        :: tessily-cli split -l ''"
    "                        :: tessily-cli split --lines ="
    "                        :: tessily-cli split --lines = 1"
    "utf-8|windows-1252      :: tessily-cli merge --encoding ''"
    "utf-8|windows-1252      :: tessily-cli split --encoding ="
    "utf-8                   :: tessily-cli split --encoding = u"
    "host|line|origin|site   :: tessily-cli dedup --key ''"
    "site                    :: tessily-cli dedup --key = s"
    "d                       :: tessily-cli dedup --temp-dir ''"
    "d                       :: tessily-cli dedup --temp-dir ="
    "-x.txt                  :: tessily-cli dedup -- -"
    "a.txt                   :: tessily-cli dedup -- --threads a"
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
