#!/usr/bin/env bash
# Shows that the fuzz target of the whole repair catches wrong repairs: in a
# copy of the tree it plants one fault at a time, rebuilds the target and
# requires it to fail within PLANT_SECONDS seconds (60). Fails if a planted
# fault survives, or if the copy without a fault fails on its seeds.
#
# The copy and its one build directory are made afresh in build-plant/;
# after the first build, each fault costs an incremental build of one file.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${PLANT_SECONDS:-60}
work=$root/build-plant
tree=$work/tree
target=src/mime/header_block.cc

rm -rf "$work"
mkdir -p "$tree"
tar -C "$root" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$tree" -xf -
cp "$tree/$target" "$work/pristine.cc"
cmake -S "$tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DMIMEFIX_FUZZ=ON -DMIMEFIX_TESTS=OFF >/dev/null

build() { cmake --build "$work/build" --target fuzz_repair >/dev/null; }

# Runs the fuzz target from the seeds on a fresh corpus; its status is the
# fuzzer's, its output in fuzz.log.
fuzz() {
  rm -rf "$work/corpus" "$work/found"
  mkdir -p "$work/corpus" "$work/found"
  (cd "$work/found" && "$work/build/fuzz/fuzz_repair" "$@" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    "$work/corpus" "$root/fuzz/corpus/repair" >"$work/fuzz.log" 2>&1)
}

build
if ! fuzz -runs=0; then
  tail -n 20 "$work/fuzz.log"
  echo "the fuzz target fails on its seeds without a planted fault" >&2
  exit 1
fi

# Each fault: a name, then the text in `target` and what it becomes.
faults=(
  "MIME-Version never added"
  "if (top_level && info.mime_version[0] == '\\0')"
  "if (false)"

  "a \"windows\" charset left alone"
  "|| std::strstr(info.charset, \"windows\") != nullptr"
  ""

  "parts given MIME-Version too"
  "if (top_level && info.mime_version[0] == '\\0')"
  "if (info.mime_version[0] == '\\0')"
)
failed=0
for ((i = 0; i < ${#faults[@]}; i += 3)); do
  name=${faults[i]}
  cp "$work/pristine.cc" "$tree/$target"
  if ! FROM=${faults[i + 1]} TO=${faults[i + 2]} perl -0pi -e \
      'BEGIN { $n = 0 } $n += s/\Q$ENV{FROM}\E/$ENV{TO}/g; END { exit($n == 1 ? 0 : 1) }' "$tree/$target"; then
    echo "cannot plant \"$name\": its text is not in $target once" >&2
    exit 1
  fi
  build
  begin=$SECONDS
  if fuzz -max_total_time="$seconds"; then
    echo "SURVIVED: $name ($seconds s of fuzzing)"
    failed=1
  elif grep -q "differs from the model of the rules" "$work/fuzz.log"; then
    echo "caught: $name, after $((SECONDS - begin)) s"
  else
    tail -n 20 "$work/fuzz.log"
    echo "FAILED OTHERWISE: $name" >&2
    failed=1
  fi
done
exit "$failed"
