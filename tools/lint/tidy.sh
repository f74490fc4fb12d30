#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: the naming rule and a few bug-prone checks) over
# the sources in build/compile_commands.json.
#   tools/lint/tidy.sh          the files changed against main (committed or not)
#   tools/lint/tidy.sh all      every file the build compiles
# A changed header brings in the sources of its folder, which include it.
#
# clang-tidy 19: the clang 14 of Debian 12 cannot read g++ 12's <expected>
# (it lacks conditionally trivial special members), so its checks would run on
# a broken syntax tree. The fuzz targets are not in the build's database; the
# format check and the renames still cover them.
set -euo pipefail
cd "$(dirname "$0")/../.."
tidy=${CLANG_TIDY:-clang-tidy-19}
command -v "$tidy" >/dev/null || { echo "tidy.sh: $tidy is not installed (./dev deps)" >&2; exit 2; }
db=build/compile_commands.json
[ -f "$db" ] || { echo "tidy.sh: no $db; ./dev build writes it" >&2; exit 2; }
root=$PWD

mapfile -t compiled < <(python3 -c '
import json, os, sys
root = sys.argv[2]
for e in json.load(open(sys.argv[1])):
    f = os.path.relpath(os.path.join(e["directory"], e["file"]), root)
    if f.split("/")[0] in ("src", "tests", "tools", "bench"):
        print(f)
' "$db" "$root" | sort -u)

if [ "${1:-}" = all ]; then
  files=("${compiled[@]}")
else
  base=main
  git rev-parse -q --verify "$base" >/dev/null || base=origin/main
  if ! git rev-parse -q --verify "$base" >/dev/null; then
    echo "tidy.sh: no main branch to compare with; checking every file" >&2
    files=("${compiled[@]}")
  else
    mapfile -t changed < <(git diff --name-only --diff-filter=d "$(git merge-base "$base" HEAD)" -- \
      'src/*' 'tests/*' 'tools/*' 'bench/*'; git ls-files --others --exclude-standard -- 'src/*' 'tests/*' 'tools/*' 'bench/*')
    files=()
    for c in "${changed[@]}"; do
      case "$c" in
        *.cpp) printf '%s\n' "${compiled[@]}" | grep -qx -- "$c" && files+=("$c") ;;
        *.h) for f in "${compiled[@]}"; do [ "$(dirname "$f")" = "$(dirname "$c")" ] && files+=("$f"); done ;;
      esac
    done
    mapfile -t files < <(printf '%s\n' "${files[@]}" | grep -v '^$' | sort -u)
  fi
fi
if [ ${#files[@]} -eq 0 ]; then echo "tidy.sh: no C++ file changed against main"; exit 0; fi
echo "clang-tidy: ${#files[@]} files"
# -w: g++ is the compiler of record; clang's own warnings are not ours to keep.
printf '%s\n' "${files[@]}" | xargs -P "${LINT_JOBS:-$(nproc)}" -n 4 \
  "$tidy" -p build --quiet --extra-arg=-w 2>/dev/null
