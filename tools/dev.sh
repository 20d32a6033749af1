#!/usr/bin/env bash
# Set-up, build and run for quarn on Debian.
#   bash tools/dev.sh demo [OPTIONS]   install what the demo needs, build it, run
#                             build/bin/quarn with OPTIONS (see quarn --help)
#   bash tools/dev.sh test    install what is missing, build, run every test (ctest)
#   bash tools/dev.sh asan    the tests again under AddressSanitizer + UBSan (build-asan/)
#   bash tools/dev.sh tsan    the threaded tests under ThreadSanitizer (build-tsan/)
#   bash tools/dev.sh fuzz [SECONDS]   each libFuzzer target for SECONDS (default 60), from
#                             its kept corpus (tests/fuzz/corpus/) and seeds
#   bash tools/dev.sh fuzz-merge   merge what fuzz found into the kept corpora, minimised
#   bash tools/dev.sh bench   build and run every benchmark
#   bash tools/dev.sh install-check   install into a temporary prefix, build examples/
#                             against it (pkg-config, find_package; shared and
#                             static) and compare their samples with quarn-play
#                             render's; check the exports' versions and the ABI
#   bash tools/dev.sh alone   the library alone: configure with only the compiler, CMake
#                             and GoogleTest visible (build-alone/), build, run its tests
#   bash tools/dev.sh web     install what is missing, build the browser pages into build-web/site/
#   bash tools/dev.sh serve [PORT]   serve build-web/site/ on 127.0.0.1 and print the address
#   bash tools/dev.sh webtest build native and web, test the pages in headless Chromium
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo needs only a compiler, the build tools and SDL2.
demo_packages=(cmake ninja-build g++ pkg-config libsdl2-dev)
# Everything else: the tools, the tests, the benchmarks, the fuzzers.
packages=("${demo_packages[@]}" libgtest-dev libgmock-dev
          libbenchmark-dev libpng-dev libfreetype-dev fonts-dejavu-core lhasa libz80ex-dev xvfb xauth
          xdotool x11-utils libx11-dev libxfixes-dev imagemagick clang-14 libclang-rt-14-dev
          libcli11-dev nlohmann-json3-dev libsndfile1-dev tmux ffmpeg abigail-tools
          libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
          gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-base-apps)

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

# build DIR [cmake options...]: everything, whatever an earlier configure of
# DIR (e.g. the README's install commands) left in its cache.
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUARN_BUILD_SHOW=ON -DQUARN_BUILD_TESTS=ON \
    -DQUARN_BUILD_BENCH=ON "$@" >/dev/null
  cmake --build "$dir"
}

build_web() {
  install_packages "${web_packages[@]}"
  export NODE_PATH=/usr/share/nodejs
  emcmake cmake -S . -B build-web -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-web -j "$jobs"
}

build_fuzz() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQUARN_FUZZ=ON >/dev/null
  cmake --build build-fuzz --target fuzz_targets
}

# The corpora a fuzz target reads: its kept corpus and its seeds.
fuzz_inputs() {
  local dir
  for dir in "tests/fuzz/corpus/$1" "tests/fuzz/seeds/${1#fuzz_}"; do
    [ -d "$dir" ] && echo "$dir"
  done
}

jobs=$(nproc)
case "${1:-}" in
  demo)
    install_packages "${demo_packages[@]}"
    cmake -S . -B build -G Ninja >/dev/null
    cmake --build build --target quarn
    exec build/bin/quarn "${@:2}" ;;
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
    build_fuzz
    for target in build-fuzz/bin/fuzz_*; do
      [ -x "$target" ] || continue
      name=$(basename "$target")
      # New finds go to the first directory; the kept corpus and the seeds are
      # only read.
      found=build-fuzz/corpus/$name
      mkdir -p "$found"
      echo "== $name for ${seconds}s" >&2
      "$target" -max_total_time="$seconds" -print_final_stats=1 "$found" $(fuzz_inputs "$name")
    done ;;
  fuzz-merge)
    install_deps
    build_fuzz
    for target in build-fuzz/bin/fuzz_*; do
      [ -x "$target" ] || continue
      name=$(basename "$target")
      kept=tests/fuzz/corpus/$name
      merged=$(mktemp -d)
      mkdir -p "$kept" "build-fuzz/corpus/$name"
      # The smallest set of inputs that covers what all of them cover.
      "$target" -merge=1 "$merged" $(fuzz_inputs "$name") "build-fuzz/corpus/$name" 2>&1 |
        grep -E '^MERGE-OUTER: [0-9]+ new files' >&2 || true
      rm -f "$kept"/*
      cp "$merged"/* "$kept"/
      rm -rf "$merged"
      echo "$kept: $(ls "$kept" | wc -l) files, $(du -sk "$kept" | cut -f1) KB" >&2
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
    # pkg-config, shared library. Outside the loader's paths the program finds
    # libquarn.so.1 through its rpath (CMake's builds below get one of their
    # own), as the README tells.
    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
    cc -std=c99 -Wall -Wextra -Werror examples/render_song.c -o "$work/render_song_pc" \
      $(pkg-config --cflags --libs quarn) -Wl,-rpath,"$(pkg-config --variable=libdir quarn)"
    # pkg-config, static library: quarn-static.pc names libquarn.a, so the
    # program needs no libquarn.so at run time.
    cc -std=c99 -Wall -Wextra -Werror examples/render_song.c -o "$work/render_song_pc_static" \
      $(pkg-config --cflags --libs quarn-static)
    if ldd "$work/render_song_pc_static" | grep libquarn; then
      echo "error: a program linked with pkg-config quarn-static needs libquarn.so" >&2
      exit 1
    fi
    # find_package, shared and static.
    cmake -S examples -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/examples" >/dev/null
    if ldd "$work/examples/render_song_static" | grep libquarn; then
      echo "error: a program linked with quarn::quarn_static needs libquarn.so" >&2
      exit 1
    fi
    for program in "$work/render_song_pc" "$work/render_song_pc_static" \
                   "$work/examples/render_song" "$work/examples/render_song_static"; do
      "$program" resources/song.lha "$work/got.raw" 2>/dev/null
      cmp -n "$(stat -c %s "$work/expected.raw")" "$work/expected.raw" "$work/got.raw"
      echo "$(basename "$program"): the samples of quarn-play render" >&2
    done
    # The 1.1 calls from C on the shared library and from C++17 on the static
    # one: metadata by key, lenient loading in the full profile, error codes.
    # (Each grep here reads to the end rather than -q: an early exit would leave the
    # writer to die of SIGPIPE, which pipefail counts as a failure.)
    "$work/examples/song_info" resources/song.lha | grep -x 'format: YM 2' >/dev/null
    seed=tests/fuzz/seeds/load/ym5.ym
    { head -c 4 "$seed"; printf 'LeOnArD!'; tail -c +13 "$seed"; } > "$work/marker.ym"
    "$work/examples/song_info" "$work/marker.ym" | grep -x 'marker: LeOnArD!' >/dev/null
    "$work/examples/song_info_cpp" "$work/marker.ym" | grep -x 'marker: LeOnArD!' >/dev/null
    if "$work/examples/song_info" --exact "$work/marker.ym" > "$work/refused.txt"; then
      echo "error: the exact profile took another marker" >&2
      exit 1
    fi
    grep -qx 'refused: Not a valid YM format ! (QUARN_ERROR_UNSUPPORTED)' "$work/refused.txt"
    echo "song_info, song_info_cpp: metadata, lenient loading, error codes" >&2
    # A shared library built on libquarn.a (quarn-static.pc) does not export
    # quarn's calls.
    printf '#include <quarn/quarn.h>\nconst char *plugin_version(void) { return quarn_version(); }\n' \
      > "$work/plugin.c"
    cc -shared -fPIC "$work/plugin.c" -o "$work/libplugin.so" $(pkg-config --cflags --libs quarn-static)
    if nm -D --defined-only "$work/libplugin.so" | grep ' quarn_' >/dev/null; then
      echo "error: a library linking libquarn.a exports quarn's calls" >&2
      exit 1
    fi
    # The installed library's exports, each with its symbol version, and its
    # ABI against the kept baseline of 1.1.
    objdump -T "$prefix/lib/libquarn.so.1" | grep -E ' QUARN_1\.[0-9]+ +quarn_' >&2
    bash tests/abi/check.sh "$prefix/lib/libquarn.so.1" include/quarn/quarn.h \
      tests/abi/libquarn-1.1.abi
    # The GStreamer plugin, where Debian keeps GStreamer's plugins under the
    # prefix, found through GST_PLUGIN_PATH (with a registry of its own) and
    # playing a song through playbin, on the prefix's libquarn.so.1.
    plugin_dir="$prefix/lib/$(gcc -print-multiarch)/gstreamer-1.0"
    export GST_PLUGIN_PATH="$plugin_dir" GST_REGISTRY="$work/gst-registry.bin"
    gst-inspect-1.0 quarndec | grep "Filename *$plugin_dir/libgstquarn.so" >/dev/null
    ldd "$plugin_dir/libgstquarn.so" | grep "libquarn.so.1 => $plugin_dir/../../libquarn.so.1" >/dev/null
    timeout 60 gst-launch-1.0 -q playbin uri="file://$PWD/resources/song.lha" audio-sink=fakesink \
      video-sink=fakesink
    echo "gst-inspect-1.0 quarndec: the installed plugin; playbin plays the song" >&2
    # The library needs nothing but the C++ runtime.
    if ldd "$prefix/lib/libquarn.so" | grep -Eiv 'libstdc\+\+|libgcc_s|libc\.so|libm\.so|ld-linux|vdso'; then
      echo "error: libquarn.so links more than the C++ runtime" >&2
      exit 1
    fi ;;
  alone)
    install_deps
    # As on a machine with nothing but g++, CMake, Ninja and GoogleTest: no
    # pkg-config module (SDL2, libsndfile) is found, nor any other package.
    hide=()
    for package in SDL2 PNG CLI11 Freetype nlohmann_json benchmark X11; do
      hide+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON")
    done
    empty=$(mktemp -d)
    trap 'rmdir "$empty"' EXIT
    PKG_CONFIG_LIBDIR=$empty PKG_CONFIG_PATH= \
      cmake -S . -B build-alone -G Ninja --no-warn-unused-cli "${hide[@]}" >/dev/null
    cmake --build build-alone
    for built in libquarn.so.1 libquarn.a bin/c_api_test bin/player_test; do
      [ -e "build-alone/$built" ] || {
        echo "error: $built was not built without the demo's packages" >&2; exit 1; }
    done
    ctest --test-dir build-alone --output-on-failure -j "$jobs" ;;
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
    sed -n '2,21p' "$0" >&2
    exit 1 ;;
esac
