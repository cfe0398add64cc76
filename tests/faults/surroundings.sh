#!/usr/bin/env bash
# Runs a program with hostile standard streams:
#
#   surroundings.sh SURROUNDING... -- PROGRAM [ARG...]
#
#   stdin-closed, stdout-closed, stderr-closed   the descriptor is closed
#   stdout-full         standard output is /dev/full: every write fails (ENOSPC)
#   stdout-broken-pipe  standard output is a pipe that nobody reads any more, with
#                       SIGPIPE ignored: every write fails (EPIPE)
#   stdout-pipe-signal  the same pipe with SIGPIPE as it comes: the first write ends
#                       the program
#   sighup-ignored      SIGHUP is ignored, as under nohup
#
# The surroundings are applied in the order given; then PROGRAM replaces this
# shell, so the exit status is the program's (128 + N when signal N ended it).
set -u

# Makes fd 1 the write end of a pipe without a reader, whatever the timing: the
# only reader is closed before the program starts.
broken_pipe() {
  local dir
  dir=$(mktemp -d)
  mkfifo "$dir/pipe"
  exec 3<>"$dir/pipe"  # a reader, so that opening for writing does not block
  exec 1>"$dir/pipe"
  exec 3<&-
  rm -rf "$dir"
}

while [[ $# -gt 0 && $1 != -- ]]; do
  case $1 in
    stdin-closed) exec 0<&- ;;
    stdout-closed) exec 1>&- ;;
    stderr-closed) exec 2>&- ;;
    stdout-full) exec 1>/dev/full ;;
    stdout-broken-pipe) trap '' PIPE; broken_pipe ;;
    stdout-pipe-signal) trap - PIPE; broken_pipe ;;
    sighup-ignored) trap '' HUP ;;
    *) echo "surroundings.sh: unknown surrounding $1" >&2; exit 64 ;;
  esac
  shift
done
shift  # --
exec "$@"
