#!/usr/bin/env bash
# Every command and option that `PROGRAM --help` prints has a paragraph
# of its own in the manual page and is offered by the bash completion, so
# the three cannot drift apart when an option is added. PROGRAM is
# tessily-cli or tessily-dask.
#   docs_match_help.sh PROGRAM MAN_PAGE_SOURCE COMPLETION_FILE
set -euo pipefail
cli=$1 man_page=$2 completion=$3
program=$(basename "$cli")

help=$("$cli" --help)
# Commands: the word after the program's name on a usage line. Options: a
# dash or two and a letter, at the start of a word or after `[`, `|`, `(`
# or `,` (so "Windows-1252" and a bare `--` are not options).
mapfile -t commands < <(sed -n "s/^[[:space:]]*$program[[:space:]]\{1,\}\([a-z][a-z0-9-]*\).*/\1/p" <<<"$help" | sort -u)
mapfile -t options < <(grep -oE '(^|[][[:space:]|(,])--?[A-Za-z][A-Za-z0-9-]*' <<<"$help" | sed 's/^[^-]*//' | sort -u)
echo "commands in --help: ${commands[*]}"
echo "options in --help: ${options[*]}"
if ((${#commands[@]} == 0 || ${#options[@]} == 0)); then
    echo "FAIL: no command or no option read from --help; has its layout changed?"
    exit 1
fi

# The tag line of every tagged paragraph (.TP) of the page, as plain text.
mapfile -t tags < <(awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$man_page" |
    sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/^\.[A-Z]* //' -e 's/"//g')

has_tag() { # whole word, so that -l is not found inside --lines
    local tag
    for tag in "${tags[@]}"; do
        [[ " $tag " =~ [^A-Za-z0-9-]$1[^A-Za-z0-9-] ]] && return 0
    done
    return 1
}

# shellcheck source=/dev/null
source "$completion"
# shellcheck source=completion_lib.sh
source "$(dirname "$0")/completion_lib.sh"
offered=$(
    complete_line "$program" ""
    complete_line "$program" -
    for c in "${commands[@]}"; do
        complete_line "$program" "$c" -
        # A command that takes a word before its options, as plan takes
        # its job: each word offered there, then its options.
        for word in $(complete_line "$program" "$c" ""); do
            if [[ $word =~ ^[a-z]+$ && ! -e $word ]]; then
                complete_line "$program" "$c" "$word" -
            fi
        done
    done
)

status=0
for word in "${commands[@]}" "${options[@]}"; do
    if ! has_tag "$word"; then
        echo "FAIL: $word has no paragraph (.TP) in $man_page"
        status=1
    fi
    if ! grep -qxF -- "$word" <<<"$offered"; then
        echo "FAIL: the completion never offers $word"
        status=1
    fi
done
exit $status
