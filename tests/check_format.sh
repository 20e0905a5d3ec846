#!/usr/bin/env bash
# Every C++ source of the project is formatted as .clang-format says, by the clang-format
# major version pinned here (another version formats some constructs differently).
# Fix with: scripts/format
set -uo pipefail
root=$1
pinned=14
tool=$(command -v "clang-format-$pinned" || command -v clang-format || true)
if [[ -z "$tool" ]]; then
  echo "check_format: clang-format $pinned is not installed (scripts/setup installs it)"
  exit 1
fi
major=$("$tool" --version | sed -E 's/.*version ([0-9]+).*/\1/')
if [[ "$major" != "$pinned" ]]; then
  echo "check_format: $tool is version $major; the check is pinned to $pinned"
  exit 1
fi
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h')
bad=()
for f in "${files[@]}"; do
  "$tool" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]})); then
  echo "check_format: ${#bad[@]} file(s) are not formatted (run scripts/format):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"
