# Shared by scripts/test, scripts/run and scripts/package: install what is missing, then build.
set -euo pipefail

QRL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A relative QRL_BUILD counts from where the script was started; made absolute
# here, as the scripts change folder.
QRL_BUILD="$(realpath -m -- "${QRL_BUILD:-$QRL_ROOT/build}")"

QRL_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-serialport-dev libgl-dev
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
