#!/bin/sh
# Runs a command in a desktop session of its own: a private X server on a
# free display and a private session bus.
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"
