# Shared by the run and test commands: progress output and dependency install.
# Sourced, not run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libx11-dev ca-certificates ccache libnftables-dev)
RUN_PACKAGES=(xvfb xauth dbus-daemon dbus-x11 gnome-keyring libsecret-tools nodejs npm
  imagemagick fonts-noto-cjk xdotool)
TEST_PACKAGES=(xvfb xauth dbus-daemon dbus-x11 gnome-keyring libsecret-tools openfortivpn
  minisign imagemagick xdotool fonts-noto-cjk clang libclang-rt-14-dev openssl nodejs npm
  dpkg-dev util-linux lintian iproute2 systemd clang-format apt-utils gnupg)
# nm-applet is the benchmarks' peer: the tray program users already run.
BENCH_PACKAGES=(network-manager-gnome curl linux-perf)

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

# Installs whichever of the named Debian packages are missing. Node.js and npm
# may come from outside Debian on a developer machine; present commands count.
install_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    case $pkg in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "all ${#@} packages present"
    return
  fi
  echo "installing: ${missing[*]}"
  # With recommends: the web view wants Mesa's drivers and the portal backend
  # that WebKitGTK only recommends, and the tests were proven with them.
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

# Installs the pinned Node packages of the test identity provider and the demo.
install_node_packages() {
  local dir
  for dir in "$ROOT/tests/oidc" "$ROOT/demo"; do
    [ -f "$dir/package-lock.json" ] || continue
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  done
}

# configure_and_build DIR [cmake args…] [--target T…]: everything after
# --target is passed to the build step.
configure_and_build() {
  local dir=$1 configure=() build=()
  shift
  while [ $# -gt 0 ] && [ "$1" != --target ]; do configure+=("$1"); shift; done
  build=("$@")
  cmake -S "$ROOT" -B "$dir" -G Ninja "${configure[@]}" >/dev/null
  cmake --build "$dir" -j "$(nproc)" "${build[@]}"
}
