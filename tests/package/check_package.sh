#!/usr/bin/env bash
# Builds both packages from a built tree, then checks their contents, dependencies,
# the desktop files, the binaries' libraries, a headless start of each extracted
# program and lintian.
# Usage: check_package.sh CPACK BUILD_DIR
set -euo pipefail
cpack=$1
build=$2
work=$(mktemp -d)
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Both packages build from the one tree.
(cd "$build" && "$cpack" -G DEB -B "$work/out" >"$work/cpack.log") || {
  cat "$work/cpack.log"
  fail "cpack"
}
package_file() { # NAME
  local found=("$work"/out/"$1"_*.deb)
  [ -f "${found[0]}" ] || fail "no $1 package made"
  echo "${found[0]}"
}
deb=$(package_file qrl-terminal)
fleet_deb=$(package_file qrl-fleet)
echo "built $(basename "$deb") and $(basename "$fleet_deb")"

# Contents at their standard paths; the simulator is a test peer and stays out.
check_contents() { # DEB, then the paths it must hold; it holds nothing else
  local deb=$1 contents="$work/$(basename "$1").contents"
  shift
  dpkg-deb -c "$deb" | awk '{print $NF}' | grep -v '/$' >"$contents"
  for path in "$@"; do
    grep -qxF "$path" "$contents" || fail "$path missing from $(basename "$deb")"
  done
  local extra
  extra=$(grep -vxF -f <(printf '%s\n' "$@") "$contents" | grep -v '/hicolor/.*/apps/qrl-terminal.png$' || true)
  [ -z "$extra" ] || fail "$(basename "$deb") holds what it should not: $extra"
}
terminal_files=(
  ./usr/bin/qrl-terminal
  ./usr/share/applications/qrl-terminal.desktop
  ./usr/share/mime/packages/qrl-terminal-zvc.xml
  ./usr/share/metainfo/org.qrlterminal.QRLTerminal.metainfo.xml
  ./usr/share/icons/hicolor/scalable/apps/qrl-terminal.svg
  ./usr/share/icons/hicolor/16x16/apps/qrl-terminal.png
  ./usr/share/icons/hicolor/48x48/apps/qrl-terminal.png
  ./usr/share/icons/hicolor/256x256/apps/qrl-terminal.png
  ./usr/share/man/man1/qrl-terminal.1.gz
  ./usr/share/doc/qrl-terminal/copyright
  ./usr/share/doc/qrl-terminal/changelog.gz
)
fleet_files=(
  ./usr/bin/qrl-fleet
  ./usr/share/man/man1/qrl-fleet.1.gz
  ./usr/share/doc/qrl-fleet/copyright
  ./usr/share/doc/qrl-fleet/changelog.gz
)
check_contents "$deb" "${terminal_files[@]}"
check_contents "$fleet_deb" "${fleet_files[@]}"

# Dependencies come from the binaries; the fleet tool's name no desktop library,
# so it installs alone on a server without X.
depends=$(dpkg-deb -f "$deb" Depends)
echo "qrl-terminal Depends: $depends"
[[ $depends == *libqt6widgets6* && $depends == *libc6* ]] || fail "dependencies not computed"
fleet_depends=$(dpkg-deb -f "$fleet_deb" Depends)
echo "qrl-fleet Depends: $fleet_depends"
[[ $fleet_depends == *libqt6core6* && $fleet_depends == *libc6* ]] ||
  fail "qrl-fleet dependencies not computed"
if grep -iE 'libqt6(gui|widgets|opengl)|libx11|libxcb|libgl|libegl|libopengl|libwayland' \
  <<<"$fleet_depends"; then
  fail "qrl-fleet depends on a GUI library"
fi

root="$work/root"
dpkg -x "$deb" "$root"
fleet_root="$work/fleet-root"
dpkg -x "$fleet_deb" "$fleet_root"
share="$root/usr/share"

# The licence: MIT in each copyright file and the metainfo, the same text as LICENSE.
for copyright in "$share/doc/qrl-terminal/copyright" "$fleet_root/usr/share/doc/qrl-fleet/copyright"; do
  grep -qx 'License: MIT' "$copyright" || fail "$copyright names no MIT licence"
  diff <(sed -n '/^Permission/,$p' "$(dirname "$0")/../../LICENSE") \
    <(sed -n '/^ Permission/,$p' "$copyright" | sed 's/^ //; s/^\.$//') >/dev/null ||
    fail "$copyright: licence text differs from LICENSE"
done
metainfo="$share/metainfo/org.qrlterminal.QRLTerminal.metainfo.xml"
grep -q '<project_license>MIT</project_license>' "$metainfo" || fail "metainfo names no project licence"
grep -q '<metadata_license>CC0-1.0</metadata_license>' "$metainfo" || fail "metainfo licence"

desktop-file-validate "$share/applications/qrl-terminal.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$share/metainfo/org.qrlterminal.QRLTerminal.metainfo.xml" ||
  fail "metainfo"
# The type definition compiles into a mime database that knows *.zvc.
cp -r "$share/mime" "$work/mime"
XDG_DATA_DIRS=$work update-mime-database "$work/mime"
grep -q 'application/x-qrl-terminal-zvc:\*\.zvc' "$work/mime/globs" || fail "mime type"

for binary in "$root"/usr/bin/* "$fleet_root"/usr/bin/*; do
  if ldd "$binary" | grep 'not found'; then
    fail "$binary has unresolved libraries"
  fi
done
# The extracted tool links no GUI library and runs with no display at all.
bash "$(dirname "$0")/../check_engine_links.sh" "$fleet_root/usr/bin/qrl-fleet" ||
  fail "qrl-fleet links a GUI library"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$fleet_root/usr/bin/qrl-fleet" --help \
  >"$work/fleet-help" 2>&1 || {
  cat "$work/fleet-help"
  fail "qrl-fleet --help"
}
grep -q 'probe' "$work/fleet-help" || fail "qrl-fleet --help says nothing of its commands"

# The extracted program starts headless. Run from a place the system does not name,
# it registers itself per user; once the system's entry names it (as after an
# install), it removes those copies instead. SIGTERM then ends it.
export QT_QPA_PLATFORM=offscreen
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
user_entry="$XDG_DATA_HOME/applications/qrl-terminal.desktop"
user_type="$XDG_DATA_HOME/mime/packages/qrl-terminal-zvc.xml"
user_default="$XDG_CONFIG_HOME/mimeapps.list"
# No detached mime cache refresh that could outlive the temporary home.
export QRL_NO_MIME_CACHE=1

run_until() { # XDG_DATA_DIRS, condition to wait for
  XDG_DATA_DIRS=$1 PATH="$root/usr/bin:$PATH" "$root/usr/bin/qrl-terminal" \
    2>>"$work/stderr" &
  program_pid=$!
  for _ in $(seq 600); do
    eval "$2" && break
    kill -0 "$program_pid" 2>/dev/null || fail "qrl-terminal ended by itself"
    sleep 0.1
  done
  eval "$2" || fail "qrl-terminal never reached: $2"
  kill -TERM "$program_pid"
  local status=0
  wait "$program_pid" || status=$?
  program_pid=
  # 143: ended by the SIGTERM; anything else is a crash or an early exit.
  [ "$status" -eq 143 ] || fail "qrl-terminal ended with status $status"
}

run_until "$work/no-system" 'grep -qs "qrl-terminal-zvc=qrl-terminal.desktop" "$user_default"'
[ -f "$user_entry" ] && [ -f "$user_type" ] || fail "per-user files missing"
grep -qxF "Exec=\"$root/usr/bin/qrl-terminal\" %f" "$user_entry" || fail "per-user Exec"
grep -qxF "Icon=qrl-terminal" "$user_entry" || fail "per-user entry lost its icon"
desktop-file-validate "$user_entry" || fail "per-user desktop entry"
run_until "$share" '[ ! -e "$user_entry" ] && [ ! -e "$user_type" ]'
grep -q 'application/x-qrl-terminal-zvc=qrl-terminal.desktop' "$user_default" ||
  fail "mimeapps.list default lost"
if grep -iE 'could not|cannot load|not found|failed' "$work/stderr"; then
  fail "qrl-terminal complained on start"
fi

# Lintian: errors fail, warnings and notes are shown.
lintian_args=(--fail-on error --display-info)
[ "$(id -u)" -eq 0 ] && lintian_args+=(--allow-root)
lintian "${lintian_args[@]}" "$deb" "$fleet_deb"
echo "package checks passed"
