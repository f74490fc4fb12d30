# bash completion for tarvel-link: its commands, the options each command
# reads, folders after -o, and "all" for get. Session names are not offered:
# they live on the logger.

_tarvel_link() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }

  case $prev in
    -o|--output)
      COMPREPLY=($(compgen -d -- "$cur"))
      compopt -o filenames 2>/dev/null
      return
      ;;
    --capture)
      COMPREPLY=($(compgen -f -- "$cur"))
      compopt -o filenames 2>/dev/null
      return
      ;;
    --device|--port)
      # An address or a port number: nothing to offer.
      return
      ;;
  esac

  # The command word is the first argument that is neither an option nor an
  # option's value.
  local i command= args=0
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -o|--output|--device|--port|--capture) ((i++)) ;;
      -*) ;;
      *) if [[ -z $command ]]; then command=${words[i]}; else ((args++)); fi ;;
    esac
  done

  local global="--device -v --verbose --capture"
  local options words_
  case $command in
    "") options="$global --version -h --help"; words_="diagnose list get serve help" ;;
    diagnose) options="$global -o --output" ;;
    list) options="$global --json" ;;
    get) options="$global -o --output"; ((args == 0)) && words_="all" ;;
    serve) options="$global --port" ;;
    *) return ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$words_" -- "$cur"))
  fi
}

complete -F _tarvel_link tarvel-link
