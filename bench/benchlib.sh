# Sourced by the benchmark scripts: the build folder, a scratch folder, and the
# processes started into `pids`, all ended and removed however the script exits.
build=${QRL_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# An X server of its own; its display number goes to file $1.
start_xvfb() {
  Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9> "$1" 2> /dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$1" ] && break; sleep 0.05; done
  [ -s "$1" ] || { echo "Xvfb did not start" >&2; exit 1; }
}

# The program on session file $1, in an Xvfb of its own, with its settings under
# $work/config and $work/data; its main window's id in $win.
open_program() {
  start_xvfb "$work/display"
  export DISPLAY=:$(cat "$work/display")
  # A copy of the program, so its last-session file stays in this folder.
  cp "$build/qrl-terminal" "$work/"
  QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
    "$work/qrl-terminal" "$1" > "$work/program.log" 2>&1 &
  pids+=($!)
  win=$(timeout 20 xdotool search --sync --onlyvisible --name 'QRL-Terminal' | head -1)
}

# The median of the numbers on standard input, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
