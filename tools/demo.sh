#!/usr/bin/env bash
# ./dev demo: shows tarvel-link at work against the MyChron simulator on loopback.
set -euo pipefail
build=${1:-build}
link=$build/src/cli/tarvel-link
echo "\$ tarvel-link --version"
"$link" --version
echo
echo "\$ tarvel-link --help"
"$link" --help
