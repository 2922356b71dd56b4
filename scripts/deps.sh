# Sourced by the other scripts: makes sure the Debian packages a build
# needs are installed. As root it installs what is missing; otherwise it
# prints the exact apt line and stops.
vercano_require_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    echo "Missing Debian packages. Run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

VERCANO_BUILD_PACKAGES=(cmake g++ make pkg-config libcurl4-openssl-dev libgdk-pixbuf-2.0-dev
  zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libmicrohttpd-dev libchafa-dev
  tmux curl binutils
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdotool python3 dpkg-dev file lintian help2man
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 googletest libz-mingw-w64-dev)
# The last line is the Windows build: the MinGW-w64 compilers (the -posix
# ones carry the C++ threads), Wine to run its tests, googletest's sources
# to build it for Windows, and zlib for the tests' costly images.
