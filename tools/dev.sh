#!/usr/bin/env bash
# Set-up, build and run for quarn on Debian.
#   bash tools/dev.sh demo    install what is missing, build, run build/bin/quarn
#   bash tools/dev.sh test    install what is missing, build, run every test (ctest)
#   bash tools/dev.sh asan    the tests again under AddressSanitizer + UBSan (build-asan/)
#   bash tools/dev.sh tsan    the threaded tests under ThreadSanitizer (build-tsan/)
#   bash tools/dev.sh fuzz [SECONDS]   each libFuzzer target for SECONDS (default 60)
#   bash tools/dev.sh bench   build and run every benchmark
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config libsdl2-dev libgtest-dev libgmock-dev
          libbenchmark-dev libpng-dev libfreetype-dev fonts-dejavu-core lhasa xvfb xauth
          xdotool x11-utils libx11-dev libxfixes-dev imagemagick clang-14 libclang-rt-14-dev
          libcli11-dev nlohmann-json3-dev libsndfile1-dev tmux ffmpeg)

install_deps() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build DIR [cmake options...]
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
}

jobs=$(nproc)
case "${1:-}" in
  demo)
    install_deps
    build build
    exec build/bin/quarn ;;
  test)
    install_deps
    build build
    ctest --test-dir build --output-on-failure -j "$jobs" ;;
  asan)
    install_deps
    build build-asan -DQUARN_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan --output-on-failure -j "$jobs" ;;
  tsan)
    install_deps
    cmake -S . -B build-tsan -G Ninja -DQUARN_TSAN=ON >/dev/null
    cmake --build build-tsan --target threads_tests
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads ;;
  fuzz)
    install_deps
    seconds=${2:-60}
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQUARN_FUZZ=ON >/dev/null
    cmake --build build-fuzz --target fuzz_targets
    for target in build-fuzz/bin/fuzz_*; do
      [ -x "$target" ] || continue
      name=$(basename "$target")
      corpus=build-fuzz/corpus/$name
      mkdir -p "$corpus"
      echo "== $name for ${seconds}s" >&2
      "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "tests/fuzz/seeds/${name#fuzz_}"
    done ;;
  bench)
    install_deps
    build build
    for b in build/bin/*_bench; do "$b"; done ;;
  *)
    sed -n '2,9p' "$0" >&2
    exit 1 ;;
esac
