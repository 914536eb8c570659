#!/usr/bin/env bash
# The bash completions of tessily-cli and tessily-dask, driven as readline
# would drive them, in a scratch folder holding a few files. tessily-dask's
# completes its own options, and the rest as tessily-cli's does for the
# same plan.
#   completion.sh CLI_COMPLETION_FILE DASK_COMPLETION_FILE SCRATCH_DIR
set -euo pipefail
completion=$(realpath "$1") dask_completion=$(realpath "$2") scratch=$3
lib=$(realpath "$(dirname "$0")")/completion_lib.sh

# shellcheck source=completion_lib.sh
source "$lib"
in_scratch "$scratch"
# shellcheck source=/dev/null
source "$completion"

# Each case: the expected offer (words separated by `|`, empty for none),
# then the command line; its last word is the one being completed.
cases=(
    "common|count|dedup|finish|map|merge|place|plan|reduce|split|subtract :: tessily-cli ''"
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
    "--report                :: tessily-cli map --rep"
    "count|dedup             :: tessily-cli plan ''"
    "--keep-order|--key      :: tessily-cli plan dedup --ke"
    "--key                   :: tessily-cli plan count --ke"
    "--local                 :: tessily-cli plan count --lo"
    "--work|--worker-memory|--workers :: tessily-cli plan dedup --wor"
    "                        :: tessily-cli plan dedup --workers ''"
    "-x.txt|a.txt|b c.txt|d  :: tessily-cli plan dedup --key=host ''"
    "-x.txt                  :: tessily-cli plan dedup -- -"
    "                        :: tessily-cli plan frobnicate ''"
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

# shellcheck source=/dev/null
source "$dask_completion"
dask_cases=(
    "count|dedup             :: tessily-dask ''"
    "--cli|--help|--local|--scheduler|--work|-h :: tessily-dask -"
    "count|dedup             :: tessily-dask --local 2 ''"
    "count|dedup             :: tessily-dask --work = d ''"
    "--keep-order|--key      :: tessily-dask dedup --ke"
    "--key                   :: tessily-dask count --local 2 --ke"
    "--local                 :: tessily-dask dedup --lo"
    "--maps                  :: tessily-dask dedup --ma"
    "--pieces|--progress     :: tessily-dask count --p"
    "--scheduler             :: tessily-dask dedup --sc"
    "--work                  :: tessily-dask dedup --wor"
    "--cli                   :: tessily-dask dedup --cl"
    "host|line|origin|site   :: tessily-dask dedup --scheduler tcp://a:8786 --key ''"
    "parts|sources           :: tessily-dask count --text ''"
    "d                       :: tessily-dask dedup --work ''"
    "d                       :: tessily-dask --work = ''"
    "-x.txt|a.txt|b c.txt|d  :: tessily-dask --cli ''"
    "                        :: tessily-dask dedup --local ''"
    "                        :: tessily-dask --scheduler ''"
    "-x.txt|a.txt|b c.txt|d  :: tessily-dask dedup --key=host ''"
    "b c.txt                 :: tessily-dask count -o out.txt b"
    "-x.txt                  :: tessily-dask dedup -- -"
    "-x.txt                  :: tessily-dask dedup --removed -"
    "                        :: tessily-dask frobnicate ''"
)

run_cases "${cases[@]}" && run_cases "${dask_cases[@]}"
