#!/bin/sh
# Runs a test program as the first process of a PID namespace of its own,
# with its own /proc: process ids it sees are its own processes', and a test
# can have an id handed out again on purpose (ns_last_pid) without any
# other process on the machine taking it first.
exec unshare --pid --fork --mount-proc --kill-child "$@"
