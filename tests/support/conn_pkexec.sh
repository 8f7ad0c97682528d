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
# CORVEX_PKEXEC_REFUSE, when set, is the exit status of a refused
# authentication (126: the dialog was dismissed, 127: not authorised): the
# command does not run.
if [ -n "$CORVEX_PKEXEC_REFUSE" ]; then
  exit "$CORVEX_PKEXEC_REFUSE"
fi
exec "$@"
