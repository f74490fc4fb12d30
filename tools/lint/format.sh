#!/usr/bin/env bash
# Lays out every tracked C++ file with clang-format 14 and .clang-format.
#   tools/lint/format.sh           rewrite the files in place
#   tools/lint/format.sh --check   change nothing; list what would change, exit 1 if anything would
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/lint/files.sh
clang_format=${CLANG_FORMAT:-clang-format-14}
command -v "$clang_format" >/dev/null || { echo "format.sh: $clang_format is not installed (./dev deps)" >&2; exit 2; }
mapfile -t files < <(lint_files)
if [ "${1:-}" = --check ]; then
  exec "$clang_format" --style=file --dry-run --Werror "${files[@]}"
fi
"$clang_format" --style=file -i "${files[@]}"
