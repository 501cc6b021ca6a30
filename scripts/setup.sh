#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: apt runs only when
# something is missing. Later, also installs the npm packages of the test tree from its lock file.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git clang-format
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libspdlog-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev tmux python3
  # the session listing reads other agents' SQLite databases (read-only)
  libsqlite3-dev
  # the HTTP client
  libcurl4-openssl-dev
  # zip and tar archives of the managed runtimes and plugin sources
  libarchive-dev
  # the web UI built into quillbay_desktop is stored brotli compressed
  libbrotli-dev
  # the command line of the quillbay_desktop program
  libcli11-dev
  # display widths and full case mapping of the terminal dashboard
  libicu-dev
  # the HTTP client of the program's black-box test
  curl
  # make fuzz: clang with libFuzzer and the sanitizer runtimes, llvm-symbolizer for the reports
  clang-16 libclang-rt-16-dev llvm-16
  # the preview's Markdown page rendered in a real browser (headless)
  chromium
  # the desktop window and tray, and their tests under Xvfb and a private session bus
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev xvfb xauth webkit2gtk-driver dbus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The test tree runs fake agents and plugins with node; use the machine's node when it has one.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# The model SDKs of the test tree (tests/package.json) need node 20 or newer.
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "setup: node $(node --version) is too old: the tests need node 20 or newer" >&2
  exit 1
fi

if [ -f tests/package-lock.json ]; then
  (cd tests && npm ci --no-audit --no-fund)
fi
