# Drives the bash completion of tessily-cli as readline would: sourced by
# the completion tests after the completion file itself.

# complete_line WORD... : the words of a command line, the last one being
# the word under the cursor (empty for a fresh word). Prints the offered
# words, one a line, sorted.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tessily_cli tessily-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}
