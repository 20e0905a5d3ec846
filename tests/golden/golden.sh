#!/usr/bin/env bash
# The golden reports of tests/golden/cases. `check SIM` compares what SIM prints for each
# case with the file kept here and shows the first lines of each difference; `update SIM`
# runs each case twice, refuses a report that differs between the two runs, and writes the
# files anew (scripts/update-golden builds SIM and calls this).
set -uo pipefail
mode=${1:-} sim=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [[ ($mode != check && $mode != update) || -z $sim ]]; then
  echo "usage: $0 check|update PLATINIT_SIM" >&2
  exit 2
fi
if [[ ! -f $sim || ! -x $sim ]]; then
  echo "golden: '$sim' is not an executable file (build platinit-sim first)" >&2
  exit 2
fi
sim=$(cd "$(dirname "$sim")" && pwd)/$(basename "$sim")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failed=0
problem() {
  echo "golden: $*"
  failed=1
}

# run OUT ARGS...: platinit-sim ARGS from the repository's root into OUT; its status.
run() {
  local out=$1
  shift
  (cd "$root" && timeout 120 "$sim" "$@" >"$out" 2>"$out.err")
}

listed=()
while read -r file args; do
  [[ -z $file || $file == \#* ]] && continue
  listed+=("$file")
  read -ra argv <<<"$args"
  run "$tmp/$file" "${argv[@]}"
  status=$?
  if ((status != 0)); then
    problem "$file: 'platinit-sim $args' exited with status $status:"
    head -n 20 "$tmp/$file.err" | sed 's/^/  /'
    continue
  fi
  if [[ $mode == update ]]; then
    run "$tmp/$file.again" "${argv[@]}"
    if ! cmp -s "$tmp/$file" "$tmp/$file.again"; then
      problem "$file: two runs of 'platinit-sim $args' differ, so it cannot be kept:"
      diff -u --label "run 1" --label "run 2" "$tmp/$file" "$tmp/$file.again" | head -n 40
      continue
    fi
    cp "$tmp/$file" "$here/$file.new" && mv "$here/$file.new" "$here/$file" ||
      problem "$file: cannot write $here/$file"
  elif [[ ! -f $here/$file ]]; then
    problem "$file is missing: 'platinit-sim $args' has no golden file yet"
  elif ! cmp -s "$here/$file" "$tmp/$file"; then
    problem "tests/golden/$file differs from what 'platinit-sim $args' prints now:"
    diff -u --label "tests/golden/$file" --label "platinit-sim $args" "$here/$file" "$tmp/$file" |
      head -n 40
  fi
done <"$here/cases"

# A golden file no case writes is stale.
for kept in "$here"/*.txt "$here"/*.json; do
  [[ -e $kept ]] || continue
  name=$(basename "$kept")
  [[ " ${listed[*]} " == *" $name "* ]] || problem "tests/golden/$name is listed in no line of tests/golden/cases; remove it"
done

if ((failed)); then
  if [[ $mode == check ]]; then
    echo
    echo "golden: if the report changed on purpose, regenerate the golden files with"
    echo "  scripts/update-golden"
    echo "then review 'git diff tests/golden' and commit them with the change."
  fi
  exit 1
fi
if [[ $mode == check ]]; then
  echo "golden: ${#listed[@]} report(s) match tests/golden"
else
  echo "golden: wrote ${#listed[@]} report(s) to tests/golden"
fi
