#!/usr/bin/env bash
# Whole-program figures for qrl-fleet: LOGGERS simulated loggers behind relays on
# loopback, one firmware upgrade each, PARALLEL links at once.
#
#   bench/fleet/bench_fleet.sh [LOGGERS=100] [PARALLEL=50] [FIRMWARE_KB=200]
#
# Prints wall time, peak memory and CPU use of qrl-fleet (GNU time), the number
# of loggers that succeeded, and the machine's load before and after. Ten
# loggers share one simulator process (each link is a logger of its own).
set -euo pipefail
loggers=${1:-100}
parallel=${2:-50}
kb=${3:-200}
build=${QRL_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}
[ -x /usr/bin/time ] || { echo "needs GNU time: apt-get install time" >&2; exit 2; }
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export QRL_SIM_PASSWORD=bench QRL_FLEET_PASSWORD=bench
head -c $((kb * 1024)) /dev/urandom > "$work/firmware.bin"
mkdir "$work/sessions"
sims=$(((loggers + 9) / 10))
for ((s = 0; s < sims; s++)); do
  "$build/qrl-logger-sim" --listen 127.0.0.1:0 --relay --user op --sn "S$s" > "$work/sim$s.out" &
  pids+=($!)
done
for ((s = 0; s < sims; s++)); do
  for _ in $(seq 50); do [ -s "$work/sim$s.out" ] && break; sleep 0.1; done
  port[$s]=$(sed -n 's/^listening .*://p' "$work/sim$s.out")
done
for ((i = 0; i < loggers; i++)); do
  s=$((i % sims))
  printf 'TYPE=TCP\r\nSERVER=127.0.0.1\r\nTCPPORT=%s\r\nSN=S%s\r\nUSR=op\r\n' "${port[$s]}" "$s" \
    > "$work/sessions/logger$(printf %04d "$i").zvc"
done

echo "loggers=$loggers parallel=$parallel firmware=${kb}KB simulators=$sims cores=$(nproc)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
/usr/bin/time -f 'wall=%es user=%Us sys=%Ss cpu=%P maxrss=%MKB' -o "$work/time" \
  nice -n 10 "$build/qrl-fleet" upgrade --firmware "$work/firmware.bin" --parallel "$parallel" \
  --report "$work/report.csv" "$work/sessions" 2> "$work/progress" || status=$?
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$work/time"
echo "exit=$status ok=$(grep -c ',ok,' "$work/report.csv") of $loggers"
awk -F, 'NR > 1 { s = $NF; if (s > max) max = s; sum += s; n++ }
  END { printf "per logger: mean=%.1fs max=%.1fs\n", sum / n, max }' "$work/report.csv"
