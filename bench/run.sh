#!/usr/bin/env bash
# Benchmarks mimefix against the floor of its job, a durable copy of the file
# (cp, then sync of the copy), and against unix2dos, which does only the
# line-end part of it. Generates its inputs, alternates the commands in every
# round, and prints the medians as a Markdown table.
#
#   bench/run.sh [RUNS]      RUNS rounds (9); inputs and copies go to
#                            BENCH_DIR (build-bench/work), some 8 GiB
set -eu  # no pipefail: `yes | head` ends yes by SIGPIPE, by design
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-9}
build=$root/build-bench
work=${BENCH_DIR:-$build/work}
GiB=$((1024 * 1024 * 1024))

if ! command -v unix2dos >/dev/null; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y dos2unix >/dev/null; else echo "needs unix2dos (apt-get install dos2unix)" >&2; exit 1; fi
fi
cmake -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIMEFIX_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null
mimefix=$build/mimefix
measure=$build/measure
mkdir -p "$work"

# A multipart message of about $1 bytes: a text part with a windows charset
# and a base64 attachment of 76-character lines, CR LF line ends.
make_crlf() {
  local size=$1 out=$2
  [ -f "$out" ] && return
  {
    printf 'From: Anna <anna@example.org>\r\nSubject: report\r\nContent-Type: multipart/mixed; boundary="b1"\r\n\r\n'
    printf -- '--b1\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\n'
    yes $'Please find the quarterly report attached; figures are final.\r' | head -n 10
    printf -- '--b1\r\nContent-Type: application/pdf; name="report.pdf"\r\nContent-Transfer-Encoding: base64\r\n\r\n'
    yes $'JVBERi0xLjQKJcOkw7zDtsOfCjIgMCBvYmoKPDwvTGVuZ3RoIDMgMCBSL0ZpbHRlci9GbGF0ZURl\r' | head -c "$size"
    printf -- '\r\n--b1--\r\n'
  } > "$out"
}

# $1 small parts, each with a windows charset and ten lines of text.
make_parts() {
  local count=$1 out=$2
  [ -f "$out" ] && return
  awk -v n="$count" 'BEGIN {
    printf "From: a\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    for (i = 0; i < n; i++) {
      printf "--b1\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\n"
      for (j = 0; j < 10; j++) printf "Line %d of part %d, with a few words to fill it to length.\r\n", j, i
    }
    printf "--b1--\r\n"
  }' > "$out"
}

echo "generating inputs in $work" >&2
make_crlf 1024 "$work/crlf-1k.msg"
make_crlf $((1024 * 1024)) "$work/crlf-1m.msg"
make_crlf $((128 * 1024 * 1024)) "$work/crlf-128m.msg"
make_crlf $GiB "$work/crlf-1g.msg"
[ -f "$work/lf-1g.msg" ] || tr -d '\r' < "$work/crlf-1g.msg" > "$work/lf-1g.msg"
make_parts 100000 "$work/parts-100k.msg"
make_crlf "$(stat -c %s "$work/parts-100k.msg")" "$work/onepart.msg"
if [ ! -f "$work/line-1g.msg" ]; then
  { printf 'Subject: one line\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n'
    head -c $GiB /dev/zero | tr '\0' 'x'; } > "$work/line-1g.msg"
fi

# time_run NAME PREPARE COMMAND...: prepares outside the timing, then times
# the command and appends "WALL USER SYSTEM PEAK" to $work/NAME.times.
time_run() {
  local name=$1 prepare=$2
  shift 2
  eval "$prepare"
  "$measure" "$work/figures" "$@" > /dev/null
  cat "$work/figures" >> "$work/$name.times"
}

# Column $2 (1 wall, 2 user, 3 system, 4 peak, 5 user+system) of file $1.
column() { awk -v c="$2" '{ print c == 5 ? $2 + $3 : $c }' "$1"; }
middle() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
median() { column "$1" "$2" | middle; }
# The median over rounds of the ratio of column $3 of file $1 to column $4 of
# file $2, each pair from the same round: the two ran seconds apart, so a
# machine that is slower for a while slows both.
paired() {
  paste <(column "$1" "$3") <(column "$2" "$4") | awk '{ print ($2 > 0 ? $1 / $2 : 0) }' | middle |
    awk '{ printf "%.2f", $1 }'
}

inputs="crlf-1g lf-1g parts-100k onepart line-1g crlf-1k crlf-1m crlf-128m"
rm -f "$work"/*.times "$work/t.del"
for round in $(seq "$runs"); do
  echo "round $round of $runs" >&2
  for input in $inputs; do
    in=$work/$input.msg
    # Gigabytes of the last input's outputs in the page cache would make the
    # next runs reclaim memory: both sides start from the same clean state.
    rm -f "$work/t.msg" "$work/t.copy" "$work/t.dos"
    sync
    time_run "$input.mimefix" "cp '$in' '$work/t.msg'; sync" "$mimefix" "$work/t.msg"
    time_run "$input.floor" "rm -f '$work/t.copy'; sync" sh -c "cp '$in' '$work/t.copy' && sync '$work/t.copy'"
    time_run "$input.cp" "rm -f '$work/t.copy'; sync" cp "$in" "$work/t.copy"
    time_run "$input.unix2dos" "rm -f '$work/t.dos'; sync" unix2dos -q -n "$in" "$work/t.dos"
    # What mimefix must do and the floor does not: delete the backup.
    time_run "$input.delete" "cp '$in' '$work/t.del'; sync" rm "$work/t.del"
    # Floor and deletion in one, for the paired ratio.
    paste -d ' ' <(tail -n 1 "$work/$input.floor.times") <(tail -n 1 "$work/$input.delete.times") |
      awk '{ print $1 + $5, $2 + $6, $3 + $7, $4 }' >> "$work/$input.floor-delete.times"
  done
  in=$work/crlf-1g.msg
  time_run filter.mimefix "rm -f '$work/t.out'; sync" sh -c "'$mimefix' < '$in' > '$work/t.out'"
  time_run filter.cat "rm -f '$work/t.out'; sync" sh -c "cat '$in' > '$work/t.out'"
  rm -f "$work/t.msg" "$work/t.copy" "$work/t.dos" "$work/t.out" "$work/t.del"
done

echo
echo "Medians of $runs rounds; each ratio is the median of the ratios within a round."
echo
echo "| input | mimefix wall s | floor wall s | wall / floor | mimefix CPU s | cp CPU s | CPU / cp | delete wall s | wall / (floor + delete) | CPU / (floor + delete) | unix2dos wall s | unix2dos / mimefix | peak KiB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for input in $inputs; do
  t=$work/$input
  echo "| $input | $(median "$t.mimefix.times" 1) | $(median "$t.floor.times" 1) | $(paired "$t.mimefix.times" "$t.floor.times" 1 1)" \
    "| $(median "$t.mimefix.times" 5) | $(median "$t.cp.times" 5) | $(paired "$t.mimefix.times" "$t.cp.times" 5 5)" \
    "| $(median "$t.delete.times" 1) | $(paired "$t.mimefix.times" "$t.floor-delete.times" 1 1)" \
    "| $(paired "$t.mimefix.times" "$t.floor-delete.times" 5 5)" \
    "| $(median "$t.unix2dos.times" 1) | $(paired "$t.unix2dos.times" "$t.mimefix.times" 1 1) | $(median "$t.mimefix.times" 4) |"
done
echo
echo "| filter, crlf-1g | mimefix < in > out wall s | cat in > out wall s | ratio | peak KiB |"
echo "|---|---|---|---|---|"
echo "| | $(median "$work/filter.mimefix.times" 1) | $(median "$work/filter.cat.times" 1)" \
  "| $(paired "$work/filter.mimefix.times" "$work/filter.cat.times" 1 1) | $(median "$work/filter.mimefix.times" 4) |"
echo
echo "100,000 parts / one part of the same size: $(paired "$work/parts-100k.mimefix.times" "$work/onepart.mimefix.times" 1 1);" \
  "1 GiB / 128 MiB: $(paired "$work/crlf-1g.mimefix.times" "$work/crlf-128m.mimefix.times" 1 1)"
