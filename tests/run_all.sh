#!/usr/bin/env bash
# Builds and runs every check of mimefix:
#   1. the test suite in a release build, and when run as root, again as an
#      ordinary user (uid 65534) on a copy of the tree that user can reach;
#   2. the test suite again under AddressSanitizer and UBSan;
#   3. clang-tidy on src/;
#   4. each fuzz target (libFuzzer, clang) for FUZZ_SECONDS seconds (60);
#   5. the repair's fuzz target against planted faults, in a copy of the tree;
#   6. the Debian package: built, unpacked, run on the sample, lintian.
# Each build has its own directory: build, build-sanitize, build-fuzz,
# build-plant.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc)

echo "== test suite, release build"
# The tests are asked for: a build directory the program alone was built in
# keeps them off in its cache.
cmake -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIMEFIX_TESTS=ON
cmake --build build
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

if [ "$(id -u)" = 0 ]; then
  echo "== test suite, release build, as an ordinary user (uid 65534)"
  # The clone may sit where that user cannot enter (root's home): it gets a
  # copy of its own in a directory it can reach.
  user_tree=$(mktemp -d /tmp/mimefix-user.XXXXXX)
  trap 'rm -rf "$user_tree"' EXIT
  chmod 755 "$user_tree"
  tar --exclude=./.git --exclude='./build*' -cf - . | tar -C "$user_tree" -xf -
  chown -R 65534:65534 "$user_tree"
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env HOME="$user_tree" TMPDIR="$user_tree" bash -c '
      set -euo pipefail
      cd "$1"
      cmake -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIMEFIX_TESTS=ON >/dev/null
      cmake --build build >/dev/null
      ctest --test-dir build --output-on-failure --no-tests=error -j "$2"' _ "$user_tree" "$jobs"
  rm -rf "$user_tree"
  trap - EXIT
fi

echo "== test suite, AddressSanitizer and UBSan"
cmake -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIMEFIX_SANITIZE=ON -DMIMEFIX_TESTS=ON
cmake --build build-sanitize
ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs"

echo "== clang-tidy"
clang-tidy -p build --quiet src/*/*.cc

echo "== fuzzing, ${fuzz_seconds} s a target"
cmake -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DMIMEFIX_FUZZ=ON -DMIMEFIX_TESTS=OFF
cmake --build build-fuzz
for target in line_reader repair scanner; do
  work=build-fuzz/corpus/$target
  mkdir -p "$work"
  # New finds go to the work directory; the seeds in fuzz/corpus stay as they are.
  (cd build-fuzz && ./fuzz/fuzz_$target -max_total_time="$fuzz_seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "corpus/$target" "../fuzz/corpus/$target")
done

echo "== planted faults, each to be caught by the fuzz target within 60 s"
bash tests/plant_faults.sh

echo "== Debian package"
bash tests/check_package.sh build
echo "== all checks passed"
