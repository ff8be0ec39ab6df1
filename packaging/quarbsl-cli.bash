# bash completion for quarbsl-cli
_quarbsl_cli() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --port)
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(cd /dev 2>/dev/null && ls -d ttyUSB* ttyACM* ttyS* 2>/dev/null; ls -d /dev/serial/by-id/* 2>/dev/null)" -- "$cur"))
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
