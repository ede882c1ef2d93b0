#!/usr/bin/env bash
# Whole-program figures for qrl-fleet: LOGGERS simulated loggers behind relays on
# loopback, one firmware upgrade each (or, with COMMAND exec, a three-step
# console dialogue with transcripts), PARALLEL links at once.
#
#   bench/fleet/bench_fleet.sh [LOGGERS=100] [PARALLEL=50] [FIRMWARE_KB=200] [COMMAND=upgrade] [HELD=0]
#
# Prints wall time, peak memory and CPU use of qrl-fleet (GNU time), the number
# of loggers that succeeded, and the machine's load before and after; for an
# upgrade also qrl-fleet's CPU per block sent and its peak memory per link. PER_SIM
# loggers (10) share one simulator process (each link is a logger of its own): a
# few large simulators leave the cores to the tool. HELD of the loggers stop
# reading their line for good after 20,000 bytes (qrl-logger-sim --hold);
# DEADLINE=SECONDS and BANNER_WAIT=SECONDS are passed on as --deadline and
# --banner-wait; FILES=N starts qrl-fleet with a soft open-file limit of N;
# ROUNDS=N runs it N times and adds the medians. qrl-fleet runs at the simulators'
# priority: they stand in for loggers far away, which take none of its processor.
set -euo pipefail
loggers=${1:-100}
parallel=${2:-50}
kb=${3:-200}
command=${4:-upgrade}
held=${5:-0}
source "$(dirname "$0")/../benchlib.sh"
[ -x /usr/bin/time ] || { echo "needs GNU time: apt-get install time" >&2; exit 2; }

export QRL_SIM_PASSWORD=bench QRL_FLEET_PASSWORD=bench
case $command in
upgrade)
  head -c $((kb * 1024)) /dev/urandom > "$work/firmware.bin"
  run=(upgrade --firmware "$work/firmware.bin")
  what="firmware=${kb}KB"
  ;;
exec)
  printf '%s\n' 'require-mode running' 'send STATUS\r' 'expect serial number' > "$work/script.txt"
  run=(exec --script "$work/script.txt" --transcript-dir "$work/transcripts")
  what="script=3 steps"
  ;;
*) echo "COMMAND is upgrade or exec" >&2; exit 2 ;;
esac
mkdir "$work/sessions"
perSim=${PER_SIM:-10}
rounds=${ROUNDS:-1}
sims=$(((loggers + perSim - 1) / perSim))
for ((s = 0; s < sims; s++)); do
  "$build/qrl-logger-sim" --listen 127.0.0.1:0 --relay --user op --sn "S$s" \
    > "$work/sim$s.out" &
  pids+=($!)
done
if ((held > 0)); then
  "$build/qrl-logger-sim" --listen 127.0.0.1:0 --relay --user op --sn H \
    --hold 100000000@20000 > "$work/simH.out" &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$work/simH.out" ] && break; sleep 0.1; done
  heldPort=$(sed -n 's/^listening .*://p' "$work/simH.out")
fi
for ((s = 0; s < sims; s++)); do
  for _ in $(seq 50); do [ -s "$work/sim$s.out" ] && break; sleep 0.1; done
  port[$s]=$(sed -n 's/^listening .*://p' "$work/sim$s.out")
done
for ((i = 0; i < loggers; i++)); do
  s=$((i % sims))
  at=${port[$s]} sn=S$s
  ((i < held)) && at=$heldPort sn=H
  printf 'TYPE=TCP\r\nSERVER=127.0.0.1\r\nTCPPORT=%s\r\nSN=%s\r\nUSR=op\r\n' "$at" "$sn" \
    > "$work/sessions/logger$(printf %04d "$i").zvc"
done
extra=()
[ -n "${DEADLINE:-}" ] && extra+=(--deadline "$DEADLINE")
[ -n "${BANNER_WAIT:-}" ] && extra+=(--banner-wait "$BANNER_WAIT")

# Blocks of 1029 bytes, the last one short.
blocks=$(((kb * 1024 + 1028) / 1029))
echo "command=$command loggers=$loggers parallel=$parallel $what simulators=$sims held=$held cores=$(nproc) files=${FILES:-$(ulimit -Sn)}"
for ((round = 1; round <= rounds; round++)); do
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
(
  [ -n "${FILES:-}" ] && ulimit -Sn "$FILES"
  exec /usr/bin/time -f 'wall=%es user=%Us sys=%Ss cpu=%P maxrss=%MKB' -o "$work/time" \
    "$build/qrl-fleet" "${run[@]}" "${extra[@]}" --parallel "$parallel" \
    --report "$work/report.csv" "$work/sessions" 2> "$work/progress"
) || status=$?
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$work/time"
ok=$(grep -c ',ok,' "$work/report.csv" || true)
echo "exit=$status ok=$ok of $loggers"
grep -m1 'open files' "$work/progress" || true
if [ "$command" = upgrade ] && ((ok > 0)); then
  sed 's/[a-z]*=//g; s/[s%]//g; s/KB//' "$work/time" | awk -v blocks=$((ok * blocks)) \
    -v links=$((parallel < loggers ? parallel : loggers)) -v round=$round -v out="$work/rounds" '
    { wall = $1; cpu = $2 + $3; rss = $5 }
    END { printf "per block: %.1f us cpu; per link: %.1f KB peak\n", cpu * 1e6 / blocks, rss / links
          printf "%s %.1f %.1f\n", wall, cpu * 1e6 / blocks, rss / links >> out }'
fi
done
if ((rounds > 1)) && [ -s "$work/rounds" ]; then
  echo "median of $rounds: wall=$(cut -d' ' -f1 "$work/rounds" | median)s" \
    "per block=$(cut -d' ' -f2 "$work/rounds" | median)us per link=$(cut -d' ' -f3 "$work/rounds" | median)KB"
fi
if [ "$command" = exec ]; then
  echo "transcripts=$(ls "$work/transcripts" | wc -l)"
fi
# Seconds is the last column but for exec's quoted reply after it.
awk -F, -v exec="$([ "$command" = exec ] && echo 1)" 'NR > 1 {
    sub(/\r$/, "")
    if (exec) sub(/,("[^"]*"|[^,"]*)$/, "")
    s = $NF; if (s > max) max = s; sum += s; n++
    if ($0 ~ /,ok,/) { if (s > okmax) okmax = s; oksum += s; ok++ } }
  END { printf "per logger: mean=%.1fs max=%.1fs; succeeded: mean=%.1fs max=%.1fs\n",
        sum / n, max, ok ? oksum / ok : 0, okmax }' "$work/report.csv"
if ((held > 0)); then
  echo "failed rows:"
  grep ',failed,' "$work/report.csv" | grep -o '"[^"]*"' | sort | uniq -c
fi
