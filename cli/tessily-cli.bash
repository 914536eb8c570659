# bash completion for tessily-cli                          -*- shell-script -*-
#
# Self-contained (no bash-completion helpers needed), so it also works when
# sourced by hand. The command is always the first argument; after it come
# that command's options and file names. A test checks that every command
# and option `tessily-cli --help` prints is offered here.

_tessily_cli() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prev=""
    ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
    # bash splits `--opt=value` into `--opt`, `=` and `value`: complete the
    # value as if it were the word after the option.
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
        prev="${COMP_WORDS[COMP_CWORD - 2]}"
    fi

    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "-h --help --version" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "dedup merge split subtract common count map reduce place finish" -- "$cur")
        fi
        return 0
    fi

    # Options every command takes, then each command's own.
    local options="--lf --crlf --encoding -q --quiet --progress -h --help"
    case "${COMP_WORDS[1]}" in
    dedup)
        options+=" -o --output --domains --key --normalize --ignore-fragment"
        options+=" --keep-order --removed --threads --memory --temp-dir"
        ;;
    subtract | common)
        options+=" -o --output --domains --key --normalize --ignore-fragment"
        options+=" --removed --threads --memory --temp-dir"
        ;;
    count)
        options+=" -o --output --domains --key --normalize --ignore-fragment"
        options+=" --top --threads --memory --temp-dir"
        ;;
    map | reduce | place | finish)
        options+=" --job --work --maps --pieces --text --domains --key --normalize"
        options+=" --ignore-fragment --keep-order --top --threads --removed --memory --temp-dir"
        case "${COMP_WORDS[1]}" in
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
    for ((i = 2; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == "--" ]]; then
            options=""
            break
        fi
    done

    if [[ -n $options ]]; then
        case "$prev" in
        --threads | --memory | --top | -l | --lines | --maps | --pieces | --index)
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
        if [[ $cur == -* && $prev != -o && $prev != --output && $prev != --removed ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$options --" -- "$cur")
            return 0
        fi
    fi
    compopt -o filenames 2>/dev/null || true # fails only outside completion
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
}

complete -F _tessily_cli tessily-cli
