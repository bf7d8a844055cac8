#!/bin/sh
# SPDX-License-Identifier: MIT
# The system calls the program made once confined, from qemu's -strace logs
# of its runs (one file a run, in LOG_DIR): every call after the program's
# attempt to install its filter (prctl(PR_SET_SECCOMP), which qemu-user
# refuses), one line each, as tests/syscall_filter_test.cpp reads them:
# NAME, or for fcntl NAME FD,COMMAND[,ARG]. Usage: recorded_calls.sh LOG_DIR
set -eu
[ -d "$1" ] || { echo "no folder $1" >&2; exit 2; }
find "$1" -type f -name '*.log' -exec awk '
  FNR == 1 { on = 0 }
  / prctl\(22,/ { on = 1; next }
  on && /^[0-9]+ [A-Za-z_0-9]+\(/ {
    call = substr($0, index($0, " ") + 1)
    name = call
    sub(/\(.*/, "", name)
    if (name ~ /^fcntl/) {
      args = call
      sub(/^[^(]*\(/, "", args)
      sub(/\) = .*/, "", args)
      sub(/\)$/, "", args)
      # The argument matters to the filter only for F_SETFL: a pipe size
      # depends on the machine.
      split(args, part, ",")
      if (part[2] != "F_SETFL") args = part[1] "," part[2]
      print name " " args
    } else {
      print name
    }
  }' {} + | sort -u
