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
            mapfile -t COMPREPLY < <(compgen -W "--help --version" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "dedup merge split" -- "$cur")
        fi
        return 0
    fi

    local options
    case "${COMP_WORDS[1]}" in
    dedup) options="--domains --threads --help" ;;
    merge) options="-o --output --help" ;;
    split) options="-l --lines --help" ;;
    *) return 0 ;; # --help, --version or an unknown command: nothing follows
    esac

    # Numbers are the user's to type.
    case "$prev" in
    --threads | -l | --lines) return 0 ;;
    esac

    local i
    for ((i = 2; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == "--" ]]; then
            options="" # after `--` every word is a file name
            break
        fi
    done

    if [[ -n $options && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options --" -- "$cur")
        return 0
    fi
    compopt -o filenames 2>/dev/null || true # fails only outside completion
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
}

complete -F _tessily_cli tessily-cli
