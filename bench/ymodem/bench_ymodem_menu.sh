#!/usr/bin/env bash
# YMODEM send from the program's menu under Xvfb, beside lrzsz: Control >
# Ymodem transfer > Send file to `rb -y` on a socat pseudo-terminal pair, and
# `sb -k` to `rb -y` on another pair, alternately, ROUNDS times each.
#
#   bench/ymodem/bench_ymodem_menu.sh [MEGABYTES=4] [ROUNDS=3] [waiting]
#
# With "waiting", rb is started first and has asked for a file (its 'C' shows
# on the program's terminal while the menu and the file dialog are used, or
# waits for sb); each send is then timed from its own start (the dialog's
# Enter, sb's start) to rb's end.
#
# The program runs a serial session on COM9 (one end of its pair) and is driven
# by keyboard as a user would (xdotool): the menu, the file dialog, the closing
# message box. Each transfer is timed from rb's start to its end, so both
# senders are waiting for rb's first 'C' when the clock starts. Prints the load
# average before and after, each round's times and ratio (lrzsz's time divided
# by ours: above 1 means ours is faster), and the median ratio. Needs Xvfb,
# xdotool, socat and lrzsz.
set -euo pipefail
megabytes=${1:-4}
rounds=${2:-3}
waiting=$([ "${3:-}" = waiting ] && echo 1 || true)
kReceiverAsks=2 # seconds rb waits, having asked, before the sender starts
source "$(dirname "$0")/../benchlib.sh"
for tool in xdotool Xvfb socat sb rb; do
  command -v $tool >/dev/null || { echo "needs $tool: apt-get install xdotool xvfb socat lrzsz" >&2; exit 2; }
done
[ -x "$build/qrl-terminal" ] || { echo "build first: $build/qrl-terminal is missing" >&2; exit 2; }


# A socat pair standing in for a null-modem cable: links $1.a and $1.b.
start_pair() {
  socat pty,raw,echo=0,link="$1.a" pty,raw,echo=0,link="$1.b" 2> /dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -e "$1.a" ] && [ -e "$1.b" ] && return 0; sleep 0.05; done
  echo "socat did not start" >&2
  exit 1
}

now() { date +%s.%N; }

# rb -y in folder $2 on line $1, in the background; its pid in $rb_pid.
start_rb() {
  (cd "$2" && exec rb -y < "$1" > "$1" 2>> "$work/lrzsz.log") &
  rb_pid=$!
}

mkdir -p "$work/config/qrl-terminal" "$work/data" "$work/theirs" "$work/ours"
head -c $((megabytes * 1024 * 1024)) /dev/urandom > "$work/payload.bin"

start_pair "$work/program"
echo "COM9=$work/program.a" > "$work/config/qrl-terminal/comports"
printf 'TYPE=COM\r\nCOMPORT=9\r\nBAUDRATE=115200\r\n' > "$work/bench.zvc"
open_program "$work/bench.zvc"
sleep 1

# Each round leaves its time, from rb's start to its end, in $seconds.
lrzsz_round() {
  start_pair "$work/lrzsz$1"
  rm -f "$work/theirs/payload.bin"
  local t0 t1
  t0=$(now)
  start_rb "$work/lrzsz$1.b" "$work/theirs"
  if [ -n "$waiting" ]; then
    sleep $kReceiverAsks
    t0=$(now)
  fi
  (exec sb -k "$work/payload.bin" < "$work/lrzsz$1.a" > "$work/lrzsz$1.a" 2>> "$work/lrzsz.log") &
  local sb_pid=$!
  wait $rb_pid || { echo "rb failed (lrzsz round $1)" >&2; exit 1; }
  t1=$(now)
  # sb may still wait for the goodbye rb cleared as it exited.
  sleep 0.5
  kill $sb_pid 2> /dev/null || true
  wait $sb_pid 2> /dev/null || true
  cmp -s "$work/payload.bin" "$work/theirs/payload.bin" || { echo "lrzsz: file differs" >&2; exit 1; }
  seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
}

ours_round() {
  rm -f "$work/ours/payload.bin"
  # Whatever the program sent before (the carriage return after it opened the
  # port) would end rb's first wait early: rb starts on a quiet line, as with sb.
  local t0 t1
  if [ -n "$waiting" ]; then
    timeout 0.3 cat "$work/program.b" > /dev/null || true
    start_rb "$work/program.b" "$work/ours"
    sleep $kReceiverAsks
  fi
  # Control > Ymodem transfer > Send file, then the file's path in the dialog.
  xdotool windowfocus --sync "$win" key alt+c sleep 0.3 key y sleep 0.3 key s sleep 1 \
    type --delay 5 "$work/payload.bin"
  if [ -n "$waiting" ]; then
    t0=$(now)
    xdotool key Return
  else
    xdotool key Return
    sleep 1 # the dialog closes and the send waits for the receiver's 'C'
    timeout 0.3 cat "$work/program.b" > /dev/null || true
    t0=$(now)
    start_rb "$work/program.b" "$work/ours"
  fi
  wait $rb_pid || { echo "rb failed (our round $1)" >&2; exit 1; }
  t1=$(now)
  # "Sending file succeeded!": a second window with the program's title. It can
  # take the whole end-of-batch wait (20 s) when rb cleared its last answer.
  for _ in $(seq 300); do
    [ "$(xdotool search --onlyvisible --name 'QRL-Terminal' | wc -l)" -ge 2 ] && break
    sleep 0.1
  done
  sleep 0.3
  xdotool key Return
  cmp -s "$work/payload.bin" "$work/ours/payload.bin" || { echo "ours: file differs" >&2; exit 1; }
  seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
}

echo "YMODEM send of $megabytes MB from the menu under Xvfb vs sb -k, to rb -y over socat ptys${waiting:+ (rb waiting first)}, cores=$(nproc)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=()
for ((i = 1; i <= rounds; i++)); do
  lrzsz_round "$i"
  theirs=$seconds
  ours_round "$i"
  ours=$seconds
  ratio=$(awk -v a="$theirs" -v b="$ours" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  printf 'round %d: sb -k %.2f s   ours %.2f s   speed vs sb -k %.2f\n' "$i" "$theirs" "$ours" "$ratio"
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'median speed vs sb -k: %.2f\n' "$(printf '%s\n' "${ratios[@]}" | median)"
