# Shared by scripts/test, scripts/run and scripts/package: install what is missing, then build.
set -euo pipefail

QRL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A relative QRL_BUILD counts from where the script was started; made absolute
# here, as the scripts change folder.
QRL_BUILD="$(realpath -m -- "${QRL_BUILD:-$QRL_ROOT/build}")"
# The engine and its tests under AddressSanitizer and UndefinedBehaviorSanitizer.
QRL_SANITIZE_BUILD="$(realpath -m -- "${QRL_SANITIZE_BUILD:-$QRL_ROOT/build-sanitize}")"

QRL_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-serialport-dev libgl-dev libxcb1-dev
  libjpeg62-turbo-dev libbenchmark-dev
  socat lrzsz nftables iproute2 xvfb xauth fonts-dejavu-core fonts-liberation2
  librsvg2-bin dpkg-dev file desktop-file-utils appstream lintian shared-mime-info
)

qrl_install_missing() {
  local missing=()
  for p in "${QRL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

qrl_build() {
  cmake -S "$QRL_ROOT" -B "$QRL_BUILD" -G Ninja >/dev/null
  cmake --build "$QRL_BUILD"
}

qrl_build_sanitized() {
  cmake -S "$QRL_ROOT" -B "$QRL_SANITIZE_BUILD" -G Ninja -DQRL_SANITIZE=ON >/dev/null
  cmake --build "$QRL_SANITIZE_BUILD"
}

# Runs the sanitized tests (ctest arguments as given); fails on a failed test or
# on any sanitizer report, also one from a program a test started and whose
# exit status it never looked at (the simulator, qrl-fleet): every report goes
# to a file of its own under sanitizer-reports/, printed here.
qrl_test_sanitized() {
  local reports="$QRL_SANITIZE_BUILD/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  (
    cd "$QRL_SANITIZE_BUILD"
    # Leaks count too: a fleet run holds thousands of links. LeakSanitizer
    # stops the threads with ptrace, which root in a container may do; where
    # it may not, it fails loudly: add detect_leaks=0 to ASAN_OPTIONS there.
    # Options already in the environment come last and win.
    export ASAN_OPTIONS="halt_on_error=1:print_stacktrace=1:detect_leaks=1:log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    ctest --output-on-failure --timeout 900 -j2 "$@"
  ) || status=1
  local report
  for report in "$reports"/*; do
    [ -e "$report" ] || continue
    echo "Sanitizer report $(basename "$report"):" >&2
    cat "$report" >&2
    status=1
  done
  return "$status"
}
