# Shared by the set-up scripts: Debian packages the project needs, installed when missing.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"
# A new build folder is made for Ninja, which starts a target's compiles before the libraries it
# links are built (a folder made earlier keeps the generator it was made with).
export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"

HOST_PACKAGES=(cmake ninja-build make g++ python3 libgtest-dev libpng-dev clang-format libcli11-dev nlohmann-json3-dev sigrok-cli
               pkg-config libboost-dev libunicorn-dev)
HOST_PACKAGES+=(clang-14 libclang-rt-14-dev clang-tidy cppcheck)  # fuzzing and static analysis
HOST_PACKAGES+=(python3-autopep8 flake8)  # the Python's formatter and linter
HOST_PACKAGES+=(gdb-multiarch)  # the debugger, against the emulated board's GDB server or a board's probe
HOST_PACKAGES+=(openocd lpc21isp)  # a board's own programmers, against the emulated board (JTAG, serial boot loader)
HOST_PACKAGES+=(qemu-system-arm)  # the emulated core checked against QEMU's Cortex-M3
TARGET_PACKAGES=(gcc-arm-none-eabi binutils-arm-none-eabi picolibc-arm-none-eabi
                 libstdc++-arm-none-eabi-dev libstdc++-arm-none-eabi-picolibc gdb-multiarch)

# The browser panel's test: headless Chromium driven from Node.js; npm comes with Debian's
# nodejs only as a package of its own.
BROWSER_TEST_PACKAGES=(chromium)
command -v node >/dev/null 2>&1 || BROWSER_TEST_PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || BROWSER_TEST_PACKAGES+=(npm)

# ensure_packages PKG...: installs the missing ones with apt-get when root, otherwise prints
# the one line to run and stops.
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing Debian packages. Run this once, then try again:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
}

# build PRESET: configures (once) and builds one of CMakePresets.json's builds.
build() {
  cmake --preset "$1" -S "$ROOT" >/dev/null
  cmake --build --preset "$1" -j "$JOBS"
}
