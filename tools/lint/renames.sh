#!/usr/bin/env bash
# Applies the naming rule's renames to every tracked C++ file: the table in
# tools/lint/renames.txt (exact identifiers, code only, see renames.py), then
# the one rename the table cannot say, the tray item's one-letter member.
# Safe to run again and on a tree that others have edited since.
#   tools/lint/renames.sh           rename in place
#   tools/lint/renames.sh --check   change nothing; list the files that would change, exit 1 if any
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/lint/files.sh
mapfile -t files < <(lint_files)
check=${1:-}

# The tray's Item keeps its menu entry in `m`; src/tray also names its menu
# model m, so only the member's declaration, its accesses (x.m) and the calls on
# it inside Item's own methods (m.SetTitle ...) are renamed.
item_entry=(
  -e 's/^(\s*systray::Entry) m;/\1 entry;/'
  -e 's/([]A-Za-z0-9_]\.)m\b([^(]|$)/\1entry\2/g'
  -e 's/\bm\.(SetTitle|Enable|Disable|Show|Hide|Check|Uncheck)\(/entry.\1(/g'
)
tray_files=(src/tray/tray.h src/tray/tray.cpp src/tray/actions.cpp)

if [ "$check" = --check ]; then
  status=0
  python3 tools/lint/renames.py --check "${files[@]}" || status=1
  for f in "${tray_files[@]}"; do
    [ -f "$f" ] || continue
    if ! sed -E "${item_entry[@]}" "$f" | cmp -s - "$f"; then echo "$f"; status=1; fi
  done
  exit $status
fi
python3 tools/lint/renames.py "${files[@]}"
for f in "${tray_files[@]}"; do [ -f "$f" ] && sed -E -i "${item_entry[@]}" "$f"; done
exit 0
