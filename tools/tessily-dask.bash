# bash completion for tessily-dask                         -*- shell-script -*-
#
# tessily-dask takes options of its own (where the cluster is, where the
# run's files go, which tessily-cli to run) and hands every other word to
# `tessily-cli plan JOB`: those are completed by tessily-cli's completion,
# as for that plan, loaded from beside this file (or from the source tree)
# when it is not loaded yet. A test checks that every option
# `tessily-dask --help` prints is offered here.

if ! declare -F _tessily_cli >/dev/null; then
    for _tessily_dask_with in "${BASH_SOURCE[0]%/*}/tessily-cli" "${BASH_SOURCE[0]%/*}/../cli/tessily-cli.bash"; do
        if [[ -r $_tessily_dask_with ]]; then
            # shellcheck source=/dev/null
            source "$_tessily_dask_with"
            break
        fi
    done
    unset _tessily_dask_with
fi

_tessily_dask() {
    local own="--local --scheduler --work --cli" cur prev
    COMPREPLY=()
    declare -F _tessily_cli >/dev/null || return 0
    _tessily_cli_words
    case "$prev" in
    --local | --scheduler) return 0 ;; # a number or an address is the user's to type
    --work)
        compopt -o filenames 2>/dev/null || true # fails only outside completion
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
        ;;
    --cli)
        compopt -o filenames 2>/dev/null || true
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
        ;;
    esac

    # The words as tessily-cli's completion is to see them: `tessily-cli
    # plan`, then every word before the cursor but this program's own
    # options and their values, then the word under the cursor.
    local words=(tessily-cli plan) i=1 word job="" ended=""
    while ((i < COMP_CWORD)); do
        word=${COMP_WORDS[i]}
        if [[ -z $ended && " $own " == *" $word "* ]]; then
            # the option, then `=` and its value, or its value
            if [[ ${COMP_WORDS[i + 1]} == "=" ]]; then ((i += 3)); else ((i += 2)); fi
            continue
        fi
        [[ $word == "--" ]] && ended=1
        [[ -z $job ]] && job=$word
        words+=("$word")
        ((i++))
    done
    if [[ -z $job ]]; then
        # The job, offered right after this program's own options.
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$own -h --help" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "dedup count" -- "$cur")
        fi
        return 0
    fi
    local saved_words=("${COMP_WORDS[@]}") saved_cword=$COMP_CWORD
    COMP_WORDS=("${words[@]}" "${COMP_WORDS[COMP_CWORD]}")
    COMP_CWORD=${#words[@]}
    _tessily_cli tessily-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    COMP_WORDS=("${saved_words[@]}")
    COMP_CWORD=$saved_cword
    # The plan's own words on the cluster are this program's to give.
    if [[ $cur == -* && -z $ended ]] && ! _tessily_cli_file_after "$prev"; then
        local offered=() w
        for w in "${COMPREPLY[@]}"; do
            [[ $w == --workers || $w == --worker-memory || $w == --work || $w == --local ]] || offered+=("$w")
        done
        mapfile -t COMPREPLY < <(
            ((${#offered[@]} == 0)) || printf '%s\n' "${offered[@]}"
            compgen -W "$own" -- "$cur"
        )
    fi
    return 0
}

complete -F _tessily_dask tessily-dask
