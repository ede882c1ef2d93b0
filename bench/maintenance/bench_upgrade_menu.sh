#!/usr/bin/env bash
# A firmware upgrade from the program's menu under Xvfb, to the logger simulator
# behind its relay on loopback: Control > Remote firmware upgrade, the file
# dialog, and the closing "succeeded" box, driven by keyboard as a user would
# (xdotool). Prints, per round, the time from the dialog's Enter to the box and
# the paced rate against the pump's 10,290 bytes a second (the request, its ACK
# and the final ACK are inside that time), and the median over the rounds.
#
#   bench/maintenance/bench_upgrade_menu.sh [BLOCKS=100] [ROUNDS=3]
#
# Needs Xvfb and xdotool.
set -euo pipefail
blocks=${1:-100}
rounds=${2:-3}
source "$(dirname "$0")/../benchlib.sh"
for tool in xdotool Xvfb; do
  command -v $tool >/dev/null || { echo "needs $tool: apt-get install xdotool xvfb" >&2; exit 2; }
done
[ -x "$build/qrl-terminal" ] || { echo "build first: $build/qrl-terminal is missing" >&2; exit 2; }

size=$((blocks * 1029))
mkdir -p "$work/config" "$work/data" "$work/store"
head -c $size /dev/urandom > "$work/firmware.bin"
QRL_SIM_PASSWORD=bench "$build/qrl-logger-sim" --listen 127.0.0.1:0 --relay --user op \
  --sn 4711 --store "$work/store" > "$work/sim.out" 2> /dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
port=$(sed -n 's/^listening .*://p' "$work/sim.out")
printf 'TYPE=TCP\r\nSERVER=127.0.0.1\r\nTCPPORT=%s\r\nSN=4711\r\nUSR=op\r\nPSW=bench\r\n' "$port" \
  > "$work/bench.zvc"

open_program "$work/bench.zvc"
sleep 2
xdotool key Return # the relay dialog, its password filled in
sleep 3            # linked, banner read

windows() { xdotool search --onlyvisible --name 'QRL-Terminal' | wc -l; }

echo "firmware upgrade of $size bytes ($blocks blocks) from the menu under Xvfb, to the simulator's relay, cores=$(nproc)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rates=()
for ((i = 1; i <= rounds; i++)); do
  rm -f "$work/store/firmware.bin"
  xdotool windowfocus --sync "$win" key alt+c sleep 0.3 key f sleep 1 key ctrl+a \
    type --delay 5 "$work/firmware.bin"
  t0=$(date +%s.%N)
  xdotool key Return
  for _ in $(seq 3000); do
    [ "$(windows)" -ge 2 ] && break
    sleep 0.02
  done
  t1=$(date +%s.%N)
  sleep 0.3
  xdotool key Return # the "succeeded" box
  sleep 1
  cmp -s "$work/firmware.bin" "$work/store/firmware.bin" || { echo "round $i: file differs" >&2; exit 1; }
  rate=$(awk -v a="$t0" -v b="$t1" -v n=$size 'BEGIN { printf "%.1f", 100 * n / (b - a) / 10290 }')
  rates+=("$rate")
  awk -v a="$t0" -v b="$t1" -v r="$rate" -v i=$i 'BEGIN { printf "round %d: %.2f s, %s %% of 10,290 bytes/s\n", i, b - a, r }'
done
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'median: %.1f %% of 10,290 bytes/s\n' "$(printf '%s\n' "${rates[@]}" | median)"
