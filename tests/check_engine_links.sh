#!/usr/bin/env bash
# Fails when a program that must run without a desktop (qrl-fleet, the engine
# tests) links a GUI, X, xcb, Wayland or GL library.
# Usage: check_engine_links.sh PROGRAM...
set -euo pipefail
status=0
for program in "$@"; do
  gui=$(ldd "$program" | awk '{print $1}' |
    grep -E '^lib(Qt6(Gui|Widgets|OpenGL|XcbQpa)|X|xcb|GL|EGL|wayland)' || true)
  if [ -n "$gui" ]; then
    echo "FAIL: $(basename "$program") links" $gui >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "$# programs link no GUI library"
exit "$status"
