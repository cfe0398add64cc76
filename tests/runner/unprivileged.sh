#!/usr/bin/env bash
# Runs a program as an unprivileged user (nobody) when started as root, for tests
# of what permissions forbid, which root is never refused:
#
#   unprivileged.sh PROGRAM [ARG...]
#
# Run as any other user, or where that user cannot run PROGRAM (a build tree only
# its owner may read), PROGRAM runs as it is.
set -u

drop=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null && "${drop[@]}" test -x "$1" 2>/dev/null; then
  exec "${drop[@]}" "$@"
fi
exec "$@"
