#!/usr/bin/env bash
# Runs the window test on a private virtual display; skipped (not failed)
# when the display server is not installed.
set -euo pipefail
if ! command -v Xvfb >/dev/null || ! command -v xvfb-run >/dev/null || ! command -v xauth >/dev/null; then
  echo "webview window test skipped: Xvfb (packages xvfb, xauth) is not installed; scripts/setup installs it"
  exit 0
fi
# GTK talks to no accessibility bus, and WebKit draws without a GPU.
export NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp -nolisten unix" "$@"
