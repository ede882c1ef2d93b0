#!/bin/sh
# on-x-server.sh COMMAND...: runs COMMAND on an Xvfb of its own, on Qt's X
# platform, and stops the server after.
set -eu
fd_file=$(mktemp)
trap 'kill "$xvfb" 2> /dev/null || true; rm -f "$fd_file"' EXIT
Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9> "$fd_file" 2> /dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.05; done
[ -s "$fd_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(cat "$fd_file") QT_QPA_PLATFORM=xcb "$@"
