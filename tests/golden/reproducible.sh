#!/usr/bin/env bash
# The same boot in two processes prints the same bytes and exits with the same status:
# every scenario of scenarios/ over two boots, as text and as JSON, injected allocation
# failures, and the SVG picture. The second process runs from another directory with a
# larger environment, so the host places its stack, heap and mappings elsewhere, as on
# another machine.
set -uo pipefail
sim=$1 root=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
padding=$(head -c 65536 /dev/zero | tr '\0' x)
failed=0 compared=0

# same ARGS...: runs platinit-sim ARGS twice; @SVG@ in ARGS is a picture file, compared too.
same() {
  local run argv
  for run in 1 2; do
    argv=("${@//@SVG@/$tmp/picture.svg}")
    rm -f "$tmp/picture.svg"
    if ((run == 1)); then
      (cd "$root" && timeout 120 "$sim" "${argv[@]}" >"$tmp/out1" 2>&1)
    else
      (cd "$tmp" && PLATINIT_TEST_PADDING=$padding timeout 120 "$sim" "${argv[@]}" >"$tmp/out2" 2>&1)
    fi
    echo "exit status $?" >>"$tmp/out$run"
    [[ -f $tmp/picture.svg ]] && mv "$tmp/picture.svg" "$tmp/picture$run.svg"
  done
  compared=$((compared + 1))
  if ! cmp -s "$tmp/out1" "$tmp/out2"; then
    echo "reproducible: two runs of 'platinit-sim $*' differ:"
    diff -u --label "run 1" --label "run 2" "$tmp/out1" "$tmp/out2" | head -n 30
    failed=1
  fi
  if [[ -f $tmp/picture1.svg ]] && ! cmp -s "$tmp/picture1.svg" "$tmp/picture2.svg"; then
    echo "reproducible: the pictures of two runs of 'platinit-sim $*' differ"
    failed=1
  fi
  rm -f "$tmp"/picture?.svg
}

for scenario in "$root"/scenarios/*.json; do
  same boot --boots 2 "$scenario"
  same boot --json --boots 2 "$scenario"
done
same boot --fail-allocation 2
same boot --json --fail-page-allocation 1
same boot --fail-allocations-after 0
same boot --svg @SVG@

((failed)) && exit 1
echo "reproducible: $compared runs print the same bytes twice"
