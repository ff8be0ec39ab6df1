# bash completion for quarbsl-cli
_quarbsl_cli() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --port)
            # The ports the program itself lists, then their stable links.
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" --list-ports --json 2>/dev/null |
                sed -n 's/.*"port":"\([^"]*\)","event":"port".*/\1/p'
                ls -d /dev/serial/by-id/* 2>/dev/null)" -- "$cur"))
            return ;;
        --sensor-type)
            # The codes of the factory sensor menu, as --help lists them.
            COMPREPLY=($(compgen -W "122 120 119 118 261 117 262 113 109 112 260 94 93 264" -- "$cur"))
            return ;;
        --firmware)
            COMPREPLY=($(compgen -f -X '!*.[tT][xX][tT]' -- "$cur") $(compgen -d -- "$cur"))
            return ;;
        --dump-image)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --serial-number|--register|--serial)
            return ;;
        --restore-settings)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --work-folder)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
    esac
    COMPREPLY=($(compgen -W "--port --rep --factory --firmware --sensor-type --yes --work-folder
        --list-ports --all-ports --no-verify-settings --dont-erase-data --serial-number --dump-image
        --identify --backup-settings --restore-settings --history --serial --register --push-records --json --help --version" -- "$cur"))
}
complete -o filenames -F _quarbsl_cli quarbsl-cli
