# bash completion for vorlane-scan: its options, then files and folders.
_vorlane_scan() {
    local cur prev words cword split
    _init_completion -s || return
    case $prev in
        -j | --jobs | --max-nesting | --max-unpacked | --max-memory | --max-stall)
            return ;;  # a number or a size: nothing to offer
    esac
    $split && return
    # After "--" every word is a file.
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir
            return
        fi
    done
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-r --recursive -0 --null -j --jobs --no-unpack --max-nesting --max-unpacked
            --max-memory --max-stall --json --stats --progress --no-progress --help --version --' -- "$cur"))
        return
    fi
    _filedir
} &&
    complete -F _vorlane_scan vorlane-scan
