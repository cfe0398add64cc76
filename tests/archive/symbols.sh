#!/usr/bin/env bash
# Lists the symbols that an archive defines for the linker outside namespace
# hushval, one demangled name a line, and exits 1 if there are any:
#
#   symbols.sh NM ARCHIVE
#
# A program linking the archive meets every global symbol it defines; only names in
# namespace hushval are safe from a clash. Left out: the standard library's
# templates and inline functions, instantiated here and defined weak as in every
# program that uses them, and the symbols the compiler makes for the sanitizers and
# the exception machinery. Symbols local to an object file are not seen by the
# linker and are not looked at.
set -euo pipefail
export LC_ALL=C

nm=$1 archive=$2

# What a mangled name names is read after the special-name prefix (typeinfo,
# vtable, guard variable, thunk) and any function-local scope: "N7hushval" is
# namespace hushval; "St", "N9__gnu_cxx" and the abbreviations "Sa"
# (std::allocator), "Sb", "Ss", "Si", "So", "Sd" (std::basic_string, std::string,
# the streams) are the standard library's.
listing=$("$nm" -g --defined-only "$archive")
offenders=$(awk '
  NF == 3 {
    type = $2; name = $3
    if (name ~ /^(__asan|__odr_asan|___asan|__sancov|__tsan|__ubsan|__clang_call_terminate$)/) next
    if (name ~ /^DW\.ref\./) next
    # The typeinfo of a function type, emitted for the check of indirect calls.
    if (type == "V" && name ~ /^_ZT[IS]F/) next
    entity = name
    if (!sub(/^_Z/, "", entity)) { print name; next }
    sub(/^(T[VTISHW]|GV|GR|Th[n0-9]*_|Tv[n0-9_]*_|Tc[hv][n0-9_]*_[hv][n0-9_]*_)/, "", entity)
    sub(/^Z/, "", entity)
    if (entity ~ /^N[rVKRO]*7hushval/) next
    if (type ~ /^[WVu]$/ && (entity ~ /^(N[rVKRO]*)?(S[tabsiod]|9__gnu_cxx)/ || entity ~ /^n[wa]mPv$/)) next
    print name
  }' <<<"$listing" | sort -u)

[[ -z $offenders ]] && exit 0
echo "$(basename "$archive") defines outside namespace hushval:"
c++filt <<<"$offenders" | sed 's/^/  /'
exit 1
