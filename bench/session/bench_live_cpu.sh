#!/usr/bin/env bash
# CPU on a live line: the program plus its X server against xterm plus its X
# server, on the same 115200-baud stream at the same time, each under an Xvfb of
# its own. The program shows the stream in a session window with capture on;
# xterm shows it as it comes.
#
#   bench/session/bench_live_cpu.sh [SECONDS=20] [ROUNDS=3] [serial|tcp] [plot]
#
# serial (default): the program reads a pseudo-terminal as a serial port (COM9);
# tcp: a loopback TCP session. The stream (logger-like 78-character lines, about
# 200 writes a second) comes from bench_live_feed running inside xterm, which
# writes each piece to xterm and to the program at once. CPU is each process's
# own (all threads), read from the kernel's scheduler accounting over the
# stream's seconds. Prints the load average before and after, each round's
# figures and ratio, and the median ratio. Needs xterm, xdotool and Xvfb.
# xterm runs as it comes (80x24, its own bitmap font); XTERM_OPTIONS adds
# options, e.g. XTERM_OPTIONS="-fa Mono -fs 12" for an outline font.
# plot: the stream is lines of readings, and each round runs twice, the
# session's plot off and then on (PLOT=1); the end adds the program's median
# CPU (with its X server) for each and their ratio.
set -euo pipefail
seconds=${1:-20}
rounds=${2:-3}
line=${3:-serial}
case $line in serial | tcp) ;; *) echo "line must be serial or tcp" >&2; exit 2 ;; esac
plot=${4:-}
case $plot in "" | plot) ;; *) echo "the fourth word may only be plot" >&2; exit 2 ;; esac
source "$(dirname "$0")/../benchlib.sh"
source "$(dirname "$0")/livelib.sh"
need xterm xdotool Xvfb


round() { # $1: round number, $2: on to plot; prints the round's figures
  local r=$work/round$1${2:-}
  mkdir -p "$r/config/qrl-terminal" "$r/data"
  start_xvfb "$r/display.ours"
  start_xvfb "$r/display.xterm"
  local ours=:$(cat "$r/display.ours") theirs=:$(cat "$r/display.xterm")
  local xvfb_ours=${pids[-2]} xvfb_xterm=${pids[-1]}

  # shellcheck disable=SC2086 # options are words
  DISPLAY=$theirs xterm ${XTERM_OPTIONS:-} \
    -e "$build/bench_live_feed" --$([ "$line" = serial ] && echo pty || echo tcp) \
    --ready "$r/line" --go "$r/go" --seconds "$seconds" --save "$r/stream" \
    ${plot:+--readings} &
  local xterm_pid=$!
  pids+=($xterm_pid)
  wait_for "$r/line" "the feeder's line"

  if [ "$line" = serial ]; then
    serial_session "$r"
  else
    printf 'TYPE=TCP\r\nSERVER=127.0.0.1\r\nTCPPORT=%s\r\n' "$(cat "$r/line")" > "$r/live.zvc"
  fi
  [ "${2:-}" = on ] && printf 'PLOT=1\r\n' >> "$r/live.zvc"
  local program_pid win
  start_program "$ours" "$r"
  start_capture "$ours" "$win" "$r/live.TXT"

  local pid
  for pid in $program_pid $xvfb_ours $xterm_pid $xvfb_xterm; do cpu_mark $pid "$r/cpu.$pid"; done
  touch "$r/go"
  sleep "$seconds"
  local p x t y
  p=$(cpu_since $program_pid "$r/cpu.$program_pid") x=$(cpu_since $xvfb_ours "$r/cpu.$xvfb_ours")
  t=$(cpu_since $xterm_pid "$r/cpu.$xterm_pid") y=$(cpu_since $xvfb_xterm "$r/cpu.$xvfb_xterm")
  sleep 1 # the capture's last flush
  local capture=equal
  cmp -s "$r/stream" "$r/live.TXT" || capture=DIFFERS
  kill $program_pid $xterm_pid $xvfb_ours $xvfb_xterm 2> /dev/null || true

  awk -v s="$seconds" -v p=$p -v x=$x -v t=$t -v y=$y \
    -v n="$1" -v c=$capture -v plot="${2:+ plot $2}" 'BEGIN {
      f = 1e7 * s # nanoseconds per percent of one core
      printf "round %d%s: program %.2f%% + X %.2f%% = %.2f%%   xterm %.2f%% + X %.2f%% = %.2f%%   ratio %.2f   capture %s\n",
        n, plot, p / f, x / f, (p + x) / f, t / f, y / f, (t + y) / f, (p + x) / (t + y), c
    }'
  # Kept by the shell: an awk redirection to /dev/fd/N may reopen (and empty) the file.
  ratios+=("$(awk -v p=$p -v x=$x -v t=$t -v y=$y \
    'BEGIN { printf "%f", (p + x) / (t + y) }')")
  case ${2:-} in
    off) program_off+=($((p + x))) ;;
    on) program_on+=($((p + x))) ;;
  esac
}

echo "live line at 115200 baud, $line, ${seconds} s per round, $rounds rounds, cores=$(nproc)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=()
program_off=() program_on=()
for ((i = 1; i <= rounds; i++)); do
  if [ -n "$plot" ]; then
    round "$i" off
    round "$i" on
  else
    round "$i"
  fi
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'median ratio (program + X) / (xterm + X): %.2f\n' "$(printf '%s\n' "${ratios[@]}" | median)"
if [ -n "$plot" ]; then
  off=$(printf '%s\n' "${program_off[@]}" | median)
  on=$(printf '%s\n' "${program_on[@]}" | median)
  awk -v off="$off" -v on="$on" -v s="$seconds" 'BEGIN {
    printf "program + X, median: plot off %.2f%%, plot on %.2f%%, on / off %.2f\n",
      off / (1e7 * s), on / (1e7 * s), on / off }'
fi
