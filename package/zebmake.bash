# bash completion for zebmake.
#
# bash-completion's support for make completes targets, variables and
# options by asking the program itself (it runs it with -npq and --help), so
# it serves zebmake unchanged: this file loads it and registers it for
# zebmake. Without bash-completion nothing is registered.

if ! declare -F _make >/dev/null; then
  if declare -F __load_completion >/dev/null; then
    __load_completion make
  fi
  if ! declare -F _make >/dev/null; then
    for _zebmake_dir in ${BASH_COMPLETION_USER_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/bash-completion}/completions /usr/share/bash-completion/completions; do
      if [[ -r $_zebmake_dir/make ]]; then
        . "$_zebmake_dir/make"
        break
      fi
    done
    unset _zebmake_dir
  fi
fi

if declare -F _make >/dev/null; then
  complete -F _make zebmake
fi
