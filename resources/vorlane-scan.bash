# bash completion for vorlane-scan: its options, then files and folders.
# Works with the bash-completion framework, and without it on plain bash.

# File and folder names for the word being completed.
_vorlane_scan_files() {
    if declare -F _filedir >/dev/null; then
        _filedir
        return
    fi
    # Names whole, spaces and all: one a line.
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
}

_vorlane_scan() {
    local cur prev words cword split
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        split=false
        if [[ $cur == --*=* ]]; then
            prev=${cur%%=*}
            cur=${cur#*=}
            split=true
        fi
    fi
    case $prev in
        -j | --jobs | --max-nesting | --max-unpacked | --max-memory | --max-stall | --exclude)
            return ;;  # a number, a size or a pattern: nothing to offer
        --files-from)
            _vorlane_scan_files  # the list is a file
            return ;;
    esac
    $split && return
    # After "--" every word is a file.
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _vorlane_scan_files
            return
        fi
    done
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-r --recursive -L --follow --one-file-system --exclude --files-from -0 --null
            -j --jobs --no-unpack --max-nesting --max-unpacked --max-memory --max-stall --sha256 -q --quiet --json
            --line-buffered --stats --progress --no-progress -h --help --version --' -- "$cur"))
        return
    fi
    _vorlane_scan_files
} &&
    complete -F _vorlane_scan vorlane-scan
