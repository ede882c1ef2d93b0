#!/usr/bin/env bash
# CPU of the program on a live line as a user meets it, in 2-s windows: the
# same 115200-baud stream as bench_live_cpu.sh (a pseudo-terminal as COM9),
# for minutes, with the session window shown under twm in an Xvfb of its own.
#
#   bench/session/bench_live_windows.sh [SECONDS=300] [CASE...]
#
# Cases (the first four by default, run at the same time, each with a program, an X
# server and a feeder of its own):
#   visible   the live view
#   scrolled  the view scrolled back a page (Shift+PageUp) a few seconds in and
#             left there; once the history is full its lines leave it, and the
#             view holds the oldest
#   capture   Control > Capture data > To, by keyboard
#   log       the time-stamped log on (TIMELOG=1)
#   selected  (only when named) a few lines selected with the mouse, a few
#             seconds in, and left selected
#   idle      (only when named) the session connected and the line silent
# CPU is the program's own, all threads, read from the kernel's scheduler
# accounting every 2 s. Prints the load average before and after and, per
# case: the median window, the largest and when it came, how many windows
# exceed twice the median, and the median of the program's X server; each
# window's figures go to CASE.windows in the folder named by KEEP, if set.
# Needs xdotool, Xvfb and twm.
set -euo pipefail
seconds=${1:-300}
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(visible scrolled capture log)
for c in "${cases[@]}"; do
  case $c in visible | scrolled | capture | log | selected | idle) ;; *) echo "unknown case: $c" >&2; exit 2 ;; esac
done
source "$(dirname "$0")/../benchlib.sh"
source "$(dirname "$0")/livelib.sh"
need xdotool Xvfb twm
# Windows placed by themselves: twm would otherwise wait for a click.
printf 'RandomPlacement\nUsePPosition "on"\n' > "$work/twmrc"

# Sets up case $1 in its folder and starts its stream; its window's samples
# go to $1/windows ("seconds program% X%" a line).
run_case() {
  local c=$1 r=$work/$1
  # Run apart from the script: what it started ends with it.
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done' EXIT
  mkdir -p "$r/config/qrl-terminal" "$r/data"
  start_xvfb "$r/display"
  local display=:$(cat "$r/display") xvfb=${pids[-1]}
  DISPLAY=$display twm -f "$work/twmrc" > /dev/null 2>&1 &
  pids+=($!)
  "$build/bench_live_feed" --pty --ready "$r/line" --go "$r/go" --seconds $((seconds + 10)) \
    --save "$r/stream" > /dev/null &
  pids+=($!)
  wait_for "$r/line" "the feeder's line"
  serial_session "$r"
  [ "$c" = log ] && printf 'TIMELOG=1\r\n' >> "$r/live.zvc"
  local program_pid win
  start_program "$display" "$r"
  [ "$c" = capture ] && start_capture "$display" "$win" "$r/live.TXT"
  [ "$c" = idle ] || touch "$r/go"
  if [ "$c" = scrolled ]; then
    sleep 3
    DISPLAY=$display xdotool windowfocus --sync "$win" key shift+Prior
  elif [ "$c" = selected ]; then
    sleep 3
    DISPLAY=$display xdotool mousemove --window "$win" 100 200 mousedown 1 \
      mousemove --window "$win" 200 240 sleep 0.2 mousemove --window "$win" 250 260 mouseup 1
  fi
  local t
  cpu_mark $program_pid "$r/cpu.p"
  cpu_mark $xvfb "$r/cpu.x"
  for ((t = 2; t <= seconds; t += 2)); do
    sleep 2
    echo "$t $(cpu_since $program_pid "$r/cpu.p") $(cpu_since $xvfb "$r/cpu.x")"
    mv "$r/cpu.p.now" "$r/cpu.p"
    mv "$r/cpu.x.now" "$r/cpu.x"
  done | awk '{ printf "%d %.2f %.2f\n", $1, $2 / 2e7, $3 / 2e7; fflush() }' > "$r/windows"
}

echo "live line at 115200 baud, serial, ${seconds} s, CPU in 2-s windows, cases at the same time: ${cases[*]}"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
runs=()
for c in "${cases[@]}"; do
  run_case "$c" &
  runs+=($!)
done
for pid in "${runs[@]}"; do wait "$pid"; done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
for c in "${cases[@]}"; do
  median=$(awk '{ print $2 }' "$work/$c/windows" | median)
  x=$(awk '{ print $3 }' "$work/$c/windows" | median)
  awk -v c="$c" -v m="$median" -v x="$x" '
    $2 > max { max = $2; at = $1 }
    $2 > 2 * m { over++ }
    END { printf "%-9s program median %.2f%%  largest %.2f%% (at %d s)  windows over twice the median %d of %d  X median %.2f%%\n",
      c, m, max, at, over, NR, x }' "$work/$c/windows"
  [ -n "${KEEP:-}" ] && mkdir -p "$KEEP" && cp "$work/$c/windows" "$KEEP/$c.windows"
done
