# bash completion for tessily-cli                          -*- shell-script -*-
#
# Self-contained (no bash-completion helpers needed), so it also works when
# sourced by hand. The command is always the first argument; after it come
# that command's options and file names. A test checks that every command
# and option `tessily-cli --help` prints is offered here.

# Whether the word after option $1 is a file name, whatever it begins with
# (`-` is standard output).
_tessily_cli_file_after() {
    [[ $1 == -o || $1 == --output || $1 == --removed || $1 == --skipped || $1 == --report ]]
}

# Sets the caller's `cur` and `prev`: the word under the cursor and the one
# before. bash splits `--opt=value` into `--opt`, `=` and `value`: the value
# is completed as if it were the word after the option.
_tessily_cli_words() {
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev=""
    ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
        prev="${COMP_WORDS[COMP_CWORD - 2]}"
    fi
    return 0
}

_tessily_cli() {
    local cur prev
    _tessily_cli_words

    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "-h --help --version" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "dedup merge split subtract common count map reduce place finish plan" -- "$cur")
        fi
        return 0
    fi

    # Options every command takes, then each command's own; a plan takes
    # its job's, after the job.
    local options="--lf --crlf --encoding -q --quiet --progress -h --help"
    local keyed="-o --output --domains --key --normalize --ignore-fragment --threads --memory --temp-dir"
    local command=${COMP_WORDS[1]} first=2
    if [[ $command == plan ]]; then
        if ((COMP_CWORD == 2)); then
            mapfile -t COMPREPLY < <(compgen -W "dedup count" -- "$cur")
            return 0
        fi
        command=${COMP_WORDS[2]} first=3
        options+=" --maps --pieces --text --work --local --workers --worker-memory"
        [[ $command == dedup || $command == count ]] || return 0
    fi
    case "$command" in
    dedup) options+=" $keyed --keep-order --removed" ;;
    subtract | common) options+=" $keyed --removed --skipped" ;;
    count) options+=" $keyed --top" ;;
    map | reduce | place | finish)
        options+=" --job --work --maps --pieces --text --report --domains --key --normalize"
        options+=" --ignore-fragment --keep-order --top --threads --removed --memory --temp-dir"
        case "$command" in
        finish) options+=" -o --output" ;;
        place) options+=" -o --output --index" ;;
        *) options+=" --index" ;;
        esac
        ;;
    merge) options+=" -o --output" ;;
    split) options+=" -l --lines" ;;
    *) return 0 ;; # --help, --version or an unknown command: nothing follows
    esac

    # After `--` every word is a file name, even one that looks like an
    # option (the word before the cursor included).
    local i
    for ((i = first; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == "--" ]]; then
            options=""
            break
        fi
    done

    if [[ -n $options ]]; then
        case "$prev" in
        --threads | --memory | --top | -l | --lines | --maps | --pieces | --index | --local | --workers | --worker-memory)
            return 0 # numbers are the user's to type
            ;;
        --job)
            mapfile -t COMPREPLY < <(compgen -W "dedup count" -- "$cur")
            return 0
            ;;
        --text)
            mapfile -t COMPREPLY < <(compgen -W "parts sources" -- "$cur")
            return 0
            ;;
        --encoding)
            mapfile -t COMPREPLY < <(compgen -W "utf-8 windows-1252" -- "$cur")
            return 0
            ;;
        --key)
            mapfile -t COMPREPLY < <(compgen -W "line origin host site" -- "$cur")
            return 0
            ;;
        --temp-dir | --work)
            compopt -o filenames 2>/dev/null || true # fails only outside completion
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return 0
            ;;
        esac
        # A target is a file, or `-`, whatever it begins with.
        if [[ $cur == -* ]] && ! _tessily_cli_file_after "$prev"; then
            mapfile -t COMPREPLY < <(compgen -W "$options --" -- "$cur")
            return 0
        fi
    fi
    compopt -o filenames 2>/dev/null || true # fails only outside completion
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
}

complete -F _tessily_cli tessily-cli
