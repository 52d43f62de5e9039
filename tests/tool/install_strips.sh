#!/bin/sh
# cmake --install of a build puts stripped binaries in place: no debug
# sections in the tool, the simulator or the library.
# Usage: install_strips.sh CMAKE BUILD_DIR
set -u
cmake=$1 build=$2
d=$(mktemp -d) || exit 1
trap 'rm -rf "$d"' EXIT
"$cmake" --install "$build" --prefix "$d" --component runtime >/dev/null || exit 1
status=0
# The library's folder is the build's libdir: lib, or Debian's multiarch
# lib/<triple> under the prefix /usr.
lib=$(find "$d" -name libvek.so.0 | head -n 1)
for f in "$d"/bin/vek "$d"/bin/vek-sim "${lib:-$d/lib/libvek.so.0}"; do
  if [ ! -f "$f" ]; then
    echo "not installed: $f"
    status=1
  elif readelf -S "$f" | grep -q debug_info; then
    echo "installed with debug information: $f"
    status=1
  fi
done
exit $status
