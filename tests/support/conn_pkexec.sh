#!/bin/sh
# Stand-in for pkexec on machines without polkit and its agent: the tests run
# as root, so authorisation is granted at once. Like pkexec once the user is
# authorised, it runs its arguments in its own place (the program is looked
# up on PATH). When CORVEX_PKEXEC_LOG names a file, each run first appends
# one line to it: the arguments separated by tabs.
if [ -n "$CORVEX_PKEXEC_LOG" ]; then
  IFS=$(printf '\t')
  printf '%s\n' "$*" >>"$CORVEX_PKEXEC_LOG"
fi
exec "$@"
