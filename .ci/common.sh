# Sourced by every CI stage (.ci/run and the stages it calls, each of which
# also runs on its own): strict mode, the checkout as working folder, the
# headings and the failure message, the packages of scripts/packages, and
# the g++ build the later stages reuse.
set -euo pipefail
ci_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ci_root"
export DEBIAN_FRONTEND=noninteractive
jobs=$(nproc 2>/dev/null || echo 2)
ci_stage=$(basename "$0")
# The headings count from the start of the whole run, across the stages.
export VEK_CI_STARTED=${VEK_CI_STARTED:-$(date +%s)}

# ci_cpu: the CPU seconds (user + system) of this shell's finished
# children: a stage called from here counts once it has ended. Set, not
# printed: the builtin `times` must run in this shell (in a $(...) it would
# see the subshell's children only).
ci_cpu_now() {
  local out
  out=$(mktemp)
  times >"$out"
  ci_cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } printf "%.0f", s }' "$out")
  rm -f "$out"
}

# A heading: what follows, the seconds since the run began and the CPU
# seconds this stage's children have used so far (the difference between
# two headings is what the steps between them cost).
step() {
  local label=""
  [ "$ci_stage" = run ] || label="$ci_stage: "
  ci_cpu_now
  printf '\n=== %s%s (at %ss, %s CPU s)\n' "$label" "$*" "$(($(date +%s) - VEK_CI_STARTED))" "$ci_cpu"
}

# cmake --build with its arguments, and what the build cost in CPU seconds
# (a guide to CI's time on a small machine).
ci_build() {
  local before
  ci_cpu_now
  before=$ci_cpu
  cmake --build "$@"
  ci_cpu_now
  echo "$ci_stage: cmake --build $1: $((ci_cpu - before)) CPU s" >&2
}

fail() {
  echo "$ci_stage: $*" >&2
  exit 1
}

# The missing packages of the named groups of scripts/packages, installed.
need_packages() {
  "$ci_root/scripts/install-deps" "$@"
}

# The g++ build, which the stages after .ci/run's first reuse (valgrind, the
# documentation's examples, wine's Linux side, the .deb): Release, as the
# package ships, with g++'s optimiser warnings as errors; /usr as prefix,
# the .deb's (the library in Debian's multiarch folder).
configure_gcc_build() {
  cmake -S . -B build -G Ninja -DVEK_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "$@"
}
