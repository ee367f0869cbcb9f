# bash completion for vorlane-scan: its options, then files and folders.
_vorlane_scan() {
    local cur prev word
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $prev == -j || $prev == --jobs || $prev == --max-nesting || $prev == --max-unpacked || $prev == --max-memory ]]; then
        COMPREPLY=()
        return
    fi
    # After "--" every word is a file.
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        if [[ $word == -- ]]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
        fi
    done
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-r --recursive -0 --null -j --jobs --no-unpack --max-nesting --max-unpacked --max-memory --help --version --' -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _vorlane_scan vorlane-scan
