#!/usr/bin/env bash
# ctest's entry: skipped, with the reason, without Node.js 20.
set -euo pipefail
node=$1
script=$2
shift 2
major=$("$node" --version 2>/dev/null | sed -E 's/^v([0-9]+).*/\1/' || true)
if [[ ${major:-0} -lt 20 ]]; then
  echo "webview browser test skipped: Node.js 20 or newer is not installed (found: ${major:-none})"
  exit 0
fi
cd "$(dirname "$0")"
exec "$node" "$script" "$@"
