#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# This list is the single place where the project's dependencies are named.
# libdw-dev gives the leak check elfutils' headers at build time and, through its
# dependency libdw1, the library it loads (dlopen) when it first symbolizes a stack.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang-14 clang-format-14 pkg-config
  libfmt-dev nlohmann-json3-dev libyaml-cpp-dev libre2-dev libspdlog-dev
  libgtest-dev libbenchmark-dev libboost-context-dev libclang-rt-14-dev hyperfine libdw-dev time gdb
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
