#!/usr/bin/env bash
# A shuffled run prints its seed, and a run given that seed repeats the order:
#
#   check_shuffle_repeats.sh FIXTURE
set -u

fixture=$1
order() { grep '^=== RUN' | tr '\n' ' '; }

first=$("$fixture" shuffle -test.shuffle on -test.v)
seed=$(sed -n 's/^-test\.shuffle \(-\?[0-9]\+\)$/\1/p' <<<"$first")
if [[ -z $seed ]]; then
  echo "no '-test.shuffle SEED' line in:"$'\n'"$first" >&2
  exit 1
fi
again=$("$fixture" shuffle -test.shuffle "$seed" -test.v)
if [[ $(order <<<"$first") != $(order <<<"$again") ]]; then
  echo "seed $seed gave another order:"$'\n'"$(order <<<"$first")"$'\n'"$(order <<<"$again")" >&2
  exit 1
fi
if [[ $(head -1 <<<"$again") != "-test.shuffle $seed" ]]; then
  echo "the repeated run does not print its seed first" >&2
  exit 1
fi
