#!/usr/bin/env bash
# Installs hushval from a build tree into a staging prefix and checks the symbols of
# the installed archive with symbols.sh:
#
#   check.sh CMAKE BUILD_DIR WORK_DIR LIBDIR NM
set -euo pipefail

cmake=$1 build=$2 work=$3 libdir=$4 nm=$5
here=$(cd "$(dirname "$0")" && pwd)
stage=$work/stage

rm -rf "$stage"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$stage" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
archive=$stage/$libdir/libhushval.a
[[ -f $archive ]] || { echo "archive check: no $archive after the install" >&2; exit 1; }
# The listing is read at all: the String hooks are there.
listing=$("$nm" -g --defined-only "$archive")
grep -q ' T _ZNK7hushval6String11MarshalTextEv$' <<<"$listing" ||
  { echo "archive check: $nm lists no hushval::String::MarshalText in $archive" >&2; exit 1; }
bash "$here/symbols.sh" "$nm" "$archive"
