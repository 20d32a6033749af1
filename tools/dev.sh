#!/usr/bin/env bash
# Set-up, build and run for quarn on Debian.
#   bash tools/dev.sh demo    install what is missing, build, run build/bin/quarn
#   bash tools/dev.sh test    install what is missing, build, run every test (ctest)
#   bash tools/dev.sh asan    the tests again under AddressSanitizer + UBSan (build-asan/)
#   bash tools/dev.sh tsan    the threaded tests under ThreadSanitizer (build-tsan/)
#   bash tools/dev.sh fuzz [SECONDS]   each libFuzzer target for SECONDS (default 60)
#   bash tools/dev.sh bench   build and run every benchmark
#   bash tools/dev.sh install-check   install into a temporary prefix, build examples/
#                             against it (pkg-config, find_package) and compare
#                             their samples with quarn-play render's
#   bash tools/dev.sh web     install what is missing, build the browser pages into build-web/site/
#   bash tools/dev.sh serve [PORT]   serve build-web/site/ on 127.0.0.1 and print the address
#   bash tools/dev.sh webtest build native and web, test the pages in headless Chromium
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config libsdl2-dev libgtest-dev libgmock-dev
          libbenchmark-dev libpng-dev libfreetype-dev fonts-dejavu-core lhasa xvfb xauth
          xdotool x11-utils libx11-dev libxfixes-dev imagemagick clang-14 libclang-rt-14-dev
          libcli11-dev nlohmann-json3-dev libsndfile1-dev tmux ffmpeg)

# The browser build: Debian's emscripten (its optimiser needs node-acorn) and,
# for the tests, Chromium driven over its DevTools protocol from Debian's Python.
web_packages=(cmake ninja-build emscripten node-acorn nodejs chromium python3 python3-websockets
              imagemagick)

install_deps() { install_packages "${packages[@]}"; }

install_packages() {
  local missing=() p
  for p in "$@"; do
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

build_web() {
  install_packages "${web_packages[@]}"
  export NODE_PATH=/usr/share/nodejs
  emcmake cmake -S . -B build-web -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-web -j "$jobs"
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
  install-check)
    install_deps
    build build
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    prefix=$work/prefix
    cmake --install build --prefix "$prefix" >/dev/null
    # The reference: quarn-play's exact WAV data, after its 44-byte header. It
    # stops at the song's length; the example renders whole buffers beyond it.
    "$prefix/bin/quarn-play" render --exact --no-tags -q -o "$work/song.wav" -- resources/song.lha
    tail -c +45 "$work/song.wav" > "$work/expected.raw"
    # pkg-config, shared library.
    cc -std=c99 -Wall -Wextra -Werror examples/render_song.c -o "$work/render_song_pc" \
      $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs quarn)
    # find_package, shared and static.
    cmake -S examples -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/examples" >/dev/null
    for program in "$work/render_song_pc" "$work/examples/render_song" \
                   "$work/examples/render_song_static"; do
      LD_LIBRARY_PATH="$prefix/lib" "$program" resources/song.lha "$work/got.raw" 2>/dev/null
      cmp -n "$(stat -c %s "$work/expected.raw")" "$work/expected.raw" "$work/got.raw"
      echo "$(basename "$program"): the samples of quarn-play render" >&2
    done
    # The library needs nothing but the C++ runtime.
    if ldd "$prefix/lib/libquarn.so" | grep -Eiv 'libstdc\+\+|libgcc_s|libc\.so|libm\.so|ld-linux|vdso'; then
      echo "error: libquarn.so links more than the C++ runtime" >&2
      exit 1
    fi ;;
  web)
    build_web
    echo "built: build-web/site/ (bash tools/dev.sh serve to open it)" >&2 ;;
  serve)
    [ -f build-web/site/quarn.wasm ] || build_web
    exec /usr/bin/python3 tests/web/serve.py build-web/site "${2:-8000}" ;;
  webtest)
    install_deps
    cmake -S . -B build -G Ninja >/dev/null
    cmake --build build --target quarn-capture quarn-play
    build_web
    /usr/bin/python3 tests/web/webtest.py --site build-web/site --native build/bin ;;
  *)
    sed -n '2,14p' "$0" >&2
    exit 1 ;;
esac
