#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j"$(nproc)"
ctest --test-dir "$root/build" --output-on-failure -j2 --timeout 600

# Second build with AddressSanitizer and UndefinedBehaviorSanitizer under clang: the
# C++ libraries, kelm-cli, the unit tests and the fuzz targets (no window program).
# Each fuzz target runs for 30 s (fuzz/README.md has the longer run), then the C++
# tests run again under the sanitizers. Browser and window tests (labels page, player,
# window, e2e) do not.
asan="$root/build-asan"
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELM_BUILD_WINDOW=OFF -DKELM_SANITIZE=address,undefined -DKELM_FUZZ=ON
cmake --build "$asan" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash "$root/fuzz/run.sh" "$asan" 30
ctest --test-dir "$asan" --output-on-failure -j2 --timeout 600 -LE 'page|player|window|e2e'
