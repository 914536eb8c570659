# Drives the bash completion of tessily-cli or tessily-dask as readline
# would: sourced by the completion tests after the completion file itself.

# in_scratch DIR : DIR made anew, holding a few files and a folder to be
# offered, as the current folder.
in_scratch() {
    rm -rf "$1"
    mkdir -p "$1"
    cd "$1"
    touch a.txt "b c.txt" -- -x.txt
    mkdir d
}

# complete_line PROGRAM WORD... : the words of a command line, the last one
# being the word under the cursor (empty for a fresh word). Prints the
# offered words, one a line, sorted.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    local program=$1
    "_${program//-/_}" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# run_cases CASE... : each case the expected offer (words separated by `|`,
# empty for none), then `::` and the command line, whose last word is the
# one being completed. Says each one that differs; fails if any does.
run_cases() {
    local status=0 c expected got line=()
    for c in "$@"; do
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
    ((status == 0)) && echo "$# command lines complete as expected"
    return $status
}
