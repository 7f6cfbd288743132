# bash completion for qxtool: commands, their subcommands and options, and file names
# where a file is expected.
_qxtool() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }

    local globals="--port --reader --trace --token-dir --help --version"
    local commands="token card apdu container pin reader key sign verify encrypt decrypt envelope hash cipher cert csp"

    case $prev in
        --reader) COMPREPLY=($(compgen -W "pcsc virtual none" -- "$cur")); return ;;
        --port) COMPREPLY=($(compgen -W "21 22 23 24 0 1 2 3 4" -- "$cur")); return ;;
        --key|-k) COMPREPLY=($(compgen -W "exchange signature" -- "$cur")); return ;;
        --hash) COMPREPLY=($(compgen -W "sha1 md5 none" -- "$cur")); return ;;
        --alg|-a) COMPREPLY=($(compgen -W "sha1 md5 des 3des rc2 card" -- "$cur")); return ;;
        --mode) COMPREPLY=($(compgen -W "ecb cbc" -- "$cur")); return ;;
        --bits) COMPREPLY=($(compgen -W "1024 512" -- "$cur")); return ;;
        --profile) COMPREPLY=($(compgen -W "default small" -- "$cur")); return ;;
        --token-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --in|-i|--out|-o|--pin-file|--signature|-s|--key-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac

    # The command and subcommand given so far (options skipped).
    local command="" sub="" w
    for w in "${words[@]:1:cword-1}"; do
        [[ $w == -* ]] && continue
        if [[ -z $command ]]; then command=$w; elif [[ -z $sub ]]; then sub=$w; fi
    done

    local subs=""
    case $command in
        token) subs="create list info erase serve" ;;
        card) subs="info issue" ;;
        container) subs="list create select activate revoke clear" ;;
        pin) subs="verify change unblock" ;;
        reader) subs="list" ;;
        key) subs="generate list export" ;;
        envelope) subs="seal open" ;;
        cert) subs="import export delete list" ;;
        csp) subs="read write" ;;
    esac

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands $globals" -- "$cur"))
    elif [[ -n $subs && -z $sub && $cur != -* ]]; then
        COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    else
        # Options of the command, as its --help lists them.
        local options
        options=$(qxtool $command $sub --help 2>/dev/null | grep -oE -- '--[a-z][a-z-]*' | sort -u)
        COMPREPLY=($(compgen -W "$options $globals" -- "$cur"))
    fi
}
complete -F _qxtool qxtool
