# Sourced by the live-line benchmarks (after benchlib.sh): CPU of a process by
# thread, waits for files, the session on the feeder's line, the program
# started on it, and capture started from the menu by keyboard.

# CPU time by thread: cpu_mark PID FILE notes each thread's nanoseconds so
# far; cpu_since PID FILE prints the nanoseconds used since by the threads
# alive now, those started meanwhile included. A sum over the live threads
# alone would drop a thread's whole past when it ends (Qt's pooled threads end
# after 30 s idle); here it loses only what it used since the mark.
cpu_mark() {
  local t run
  for t in /proc/"$1"/task/*; do
    read -r run _ 2>/dev/null < "$t/schedstat" && echo "${t##*/} $run"
  done > "$2"
}
cpu_since() {
  cpu_mark "$1" "$2.now"
  awk 'NR == FNR { before[$1] = $2; next } { sum += $2 - before[$1] } END { printf "%.0f\n", sum }' \
    "$2" "$2.now"
}

wait_for() { # $1: file, $2: what, for the message
  for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.05; done
  echo "$2 did not come" >&2
  exit 1
}

# Control > Capture data > To in window $2 on display $1, by keyboard as a user
# would ("d" twice: Disconnect shares it), until capture file $3 appears; again
# if a busy machine was not ready for it.
start_capture() {
  local try
  for try in 1 2 3; do
    [ $try -gt 1 ] && DISPLAY=$1 xdotool key Escape sleep 0.2 key Escape
    DISPLAY=$1 xdotool windowfocus --sync "$2" key alt+c sleep 0.5 key d sleep 0.3 key d \
      sleep 0.3 key t
    for _ in $(seq 40); do [ -e "$3" ] && return 0; sleep 0.05; done
  done
  echo "capture did not start" >&2
  exit 1
}

# A serial session on the feeder's pseudo-terminal in folder $1 (its line
# file): COM9 in the folder's COM table, and $1/live.zvc.
serial_session() {
  echo "COM9=$(cat "$1/line")" > "$1/config/qrl-terminal/comports"
  printf 'TYPE=COM\r\nCOMPORT=9\r\nBAUDRATE=115200\r\n' > "$1/live.zvc"
}

# The program on session file $2/live.zvc, on display $1, with its settings
# under $2/config and $2/data; its process id in program_pid, its main window's
# id in win.
start_program() {
  # A copy of the program, so its last-session file stays in this folder.
  cp "$build/qrl-terminal" "$2/"
  DISPLAY=$1 QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=$2/config XDG_DATA_HOME=$2/data \
    "$2/qrl-terminal" "$2/live.zvc" > "$2/program.log" 2>&1 &
  program_pid=$!
  pids+=($program_pid)
  win=$(DISPLAY=$1 timeout 20 xdotool search --sync --onlyvisible --name 'QRL-Terminal' | head -1)
  sleep 1
}

# Stops with a message unless the tools named (and the program and the feeder
# in the build folder) are there.
need() {
  local tool f
  for tool in "$@"; do
    command -v "$tool" > /dev/null || { echo "needs $tool: apt-get install ${*,,}" >&2; exit 2; }
  done
  for f in qrl-terminal bench_live_feed; do
    [ -x "$build/$f" ] || { echo "build first: $build/$f is missing" >&2; exit 2; }
  done
}
