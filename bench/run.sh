#!/usr/bin/env bash
# Benchmarks mimefix against the floor of its job, the least a durable
# rewrite of the file through a second one costs (cp, sync of the copy, rm of
# the old one), against unix2dos, which does only the line-end part of it,
# and for a folder of many small messages. Generates its inputs, alternates
# the commands in every round, and prints the medians as Markdown tables.
#
#   bench/run.sh [RUNS] [PART]  RUNS rounds (9); inputs and copies go to
#                               BENCH_DIR (build-bench/work), some 16 GiB.
#                               PART: all (the default), large (only the
#                               1 GiB messages against the floor and the
#                               peers), store (only the folder at -P 1, 4
#                               and nproc), or mbox (only the mboxes)
set -eu  # no pipefail: `yes | head` ends yes by SIGPIPE, by design
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-9}
part=${2:-all}
build=$root/build-bench
work=${BENCH_DIR:-$build/work}
GiB=$((1024 * 1024 * 1024))
MiB=$((1024 * 1024))
processors=$(nproc)
ticks_per_second=$(getconf CLK_TCK)

# unix2dos for the peer, and what the build itself links (README)
missing=()
command -v unix2dos >/dev/null || missing+=(dos2unix)
[ -f /usr/include/acl/libacl.h ] || missing+=(libacl1-dev)
[ -f /usr/include/attr/libattr.h ] || missing+=(libattr1-dev)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >/dev/null
  else
    echo "needs ${missing[*]} (apt-get install ${missing[*]})" >&2; exit 1
  fi
fi
cmake -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIMEFIX_TESTS=OFF -DMIMEFIX_BENCH=ON >/dev/null
cmake --build "$build" >/dev/null
mimefix=$build/mimefix
measure=$build/measure
archive_floor=$build/bench/archive_floor
spawn_loop=$build/bench/spawn_loop
mbox_gen=$build/bench/mbox_gen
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

# A folder of $1 messages of 1 to 16 KiB with bare line feeds, as a mail
# store on Unix keeps them: a third plain text with a windows charset, a
# third multipart, a third without any MIME header.
make_archive() {
  local count=$1 out=$2
  [ -d "$out" ] && return
  mkdir -p "$out.new"
  awk -v n="$count" -v dir="$out.new" 'BEGIN {
    srand(12)
    for (i = 1; i <= n; i++) {
      file = sprintf("%s/%05d.msg", dir, i)
      size = 1024 + int(rand() * 15 * 1024)
      kind = i % 3
      text = sprintf("From: Sender %d <s%d@example.org>\nTo: anna@example.org\nSubject: message %d\nMessage-ID: <%d@example.org>\n", i, i, i, i)
      if (kind == 0) text = text "Content-Type: text/plain; charset=windows-1252\n"
      if (kind == 1) text = text "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\nContent-Type: text/plain\n"
      text = text "\n"
      while (length(text) < size) text = text sprintf("Line %d of message %d, with a few words to fill it to length.\n", length(text), i)
      if (kind == 1) text = text "--b1--\n"
      printf "%s", text > file
      close(file)
    }
  }'
  mv "$out.new" "$out"
}

echo "generating inputs in $work" >&2
if [ "$part" != mbox ]; then
  make_crlf 1024 "$work/crlf-1k.msg"
  make_crlf "$MiB" "$work/crlf-1m.msg"
  make_crlf $((128 * MiB)) "$work/crlf-128m.msg"
  make_crlf $((256 * MiB)) "$work/crlf-256m.msg"
  make_crlf $GiB "$work/crlf-1g.msg"
  [ -f "$work/lf-256m.msg" ] || tr -d '\r' < "$work/crlf-256m.msg" > "$work/lf-256m.msg"
  [ -f "$work/lf-1g.msg" ] || tr -d '\r' < "$work/crlf-1g.msg" > "$work/lf-1g.msg"
  # Every other line bare: the message's own line end is CR LF, so half its
  # lines change.
  [ -f "$work/mixed-1g.msg" ] || sed '0~2 s/\r$//' "$work/crlf-1g.msg" > "$work/mixed-1g.msg"
  make_parts 100000 "$work/parts-100k.msg"
  make_crlf "$(stat -c %s "$work/parts-100k.msg")" "$work/onepart.msg"
  if [ ! -f "$work/line-1g.msg" ]; then
    { printf 'Subject: one line\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n'
      head -c $GiB /dev/zero | tr '\0' 'x'; } > "$work/line-1g.msg"
  fi
  make_archive 20000 "$work/archive"
fi
# The mboxes (bench/mbox_gen.cc): 20,000 messages (about 400 MiB), every
# other one needing a repair; the same number with only the first, only the
# last or none needing one; the last alone; and as many messages as make
# 1 GiB. Each message depends on its number alone, so the last of
# mbox-last is byte for byte the file mbox-lastalone.
if [ "$part" = all ] || [ "$part" = mbox ]; then
  for kind in half first last none; do
    [ -f "$work/mbox-$kind.mbox" ] || "$mbox_gen" 20000 "$kind" "$work/mbox-$kind.mbox"
  done
  [ -f "$work/mbox-lastalone.mbox" ] || "$mbox_gen" 20000 last "$work/mbox-lastalone.mbox" 19999
  [ -f "$work/mbox-1g.mbox" ] || "$mbox_gen" 51220 half "$work/mbox-1g.mbox"
fi

# Sets `ticks` to the processor time of the whole machine so far, in clock
# ticks: all but idle, I/O wait and steal. The kernel's writeback threads do
# the flushing that `cp` leaves to `sync`; counted this way, they count for
# both sides. So does whatever else runs at the time.
machine_ticks() {
  local cpu user nice system idle iowait irq softirq rest
  read -r cpu user nice system idle iowait irq softirq rest < /proc/stat
  ticks=$((user + nice + system + irq + softirq))
}

# Sets `background` to the ticks a second the machine spends while nothing
# of ours runs: other people's builds and tests share this machine.
measure_background() {
  local before
  sync
  machine_ticks
  before=$ticks
  sleep 1
  machine_ticks
  background=$((ticks - before))
}

# time_run NAME PREPARE COMMAND...: prepares outside the timing, then times
# the command and appends "WALL USER SYSTEM PEAK READ WRITTEN MACHINE-TICKS
# BACKGROUND" to $work/NAME.times.
time_run() {
  local name=$1 prepare=$2 before figures
  shift 2
  eval "$prepare"
  machine_ticks
  before=$ticks
  "$measure" "$work/figures" "$@" > /dev/null
  machine_ticks
  read -r figures < "$work/figures"
  echo "$figures $((ticks - before)) $background" >> "$work/$name.times"
}

# Column $2 of file $1: 1 wall, 2 user, 3 system, 4 peak, 5 machine-wide CPU
# s, 6 the same less the background's rate for as long as the run took
# (never below the run's own user and system time), 7 the CPU of the
# command's own process tree (user and system), 8 bytes its process read,
# 9 bytes it wrote.
column() {
  awk -v c="$2" -v hz="$ticks_per_second" '{
    machine = $7 / hz; own = $2 + $3; rest = machine - $8 / hz * $1
    print c == 5 ? machine : c == 6 ? (rest > own ? rest : own) : c == 7 ? own : c == 8 ? $5 : c == 9 ? $6 : $c
  }' "$1"
}
middle() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
median() { column "$1" "$2" | middle; }
# The median over rounds of the ratio of column $3 of file $1 to column $4 of
# file $2, each pair from the same round: the two ran seconds apart, so a
# machine that is slower for a while slows both.
paired() {
  paste <(column "$1" "$3") <(column "$2" "$4") | awk '{ print ($2 > 0 ? $1 / $2 : 0) }' | middle |
    awk '{ printf "%.2f", $1 }'
}
# The same ratios as "median (min-max)".
spread() {
  paste <(column "$1" "$3") <(column "$2" "$4") | awk '{ print ($2 > 0 ? $1 / $2 : 0) }' | sort -g |
    awk '{ a[NR] = $1 } END { printf "%.2f (%.2f-%.2f)", a[int((NR + 1) / 2)], a[1], a[NR] }'
}

# The 1 GiB messages against the floor, and the peers a user might take
# instead (none of which makes its result durable) on the bare-LF one.
large_round() {
  local input in
  for input in crlf-1g lf-1g mixed-1g; do
    in=$work/$input.msg
    measure_background
    rm -f "$work/t.msg" "$work/t.old" "$work/t.copy"
    sync
    time_run "$input.large.mimefix" "cp '$in' '$work/t.msg'; sync" "$mimefix" "$work/t.msg"
    time_run "$input.large.floor" "rm -f '$work/t.msg' '$work/t.copy'; cp '$in' '$work/t.old'; sync" \
      sh -c "cp '$work/t.old' '$work/t.copy' && sync '$work/t.copy' && rm '$work/t.old'"
  done
  rm -f "$work/t.msg" "$work/t.copy"
  in=$work/lf-1g.msg
  time_run "peer.sed" "rm -f '$work/t.msg'; cp '$in' '$work/t.msg'; sync" sed -i 's/$/\r/' "$work/t.msg"
  time_run "peer.perl" "rm -f '$work/t.msg'; cp '$in' '$work/t.msg'; sync" perl -pi -e 's/\n/\r\n/' "$work/t.msg"
  time_run "peer.unix2dos" "rm -f '$work/t.msg'; cp '$in' '$work/t.msg'; sync" unix2dos -q "$work/t.msg"
  rm -f "$work/t.msg"
}

large_tables() {
  local input t
  echo
  echo "1 GiB messages against the floor, $runs interleaved rounds: each ratio's median (min-max) over the rounds."
  echo "Tree CPU: mimefix's (the floor's: cp, sync, rm) own user and system time; machine CPU: as above."
  echo
  echo "| input | mimefix wall s | floor wall s | wall / floor | tree CPU / floor | machine CPU / floor | machine CPU / floor, raw | peak KiB |"
  echo "|---|---|---|---|---|---|---|---|"
  for input in crlf-1g lf-1g mixed-1g; do
    t=$work/$input.large
    echo "| $input | $(median "$t.mimefix.times" 1) | $(median "$t.floor.times" 1) | $(spread "$t.mimefix.times" "$t.floor.times" 1 1)" \
      "| $(spread "$t.mimefix.times" "$t.floor.times" 7 7) | $(spread "$t.mimefix.times" "$t.floor.times" 6 6)" \
      "| $(spread "$t.mimefix.times" "$t.floor.times" 5 5) | $(median "$t.mimefix.times" 4) |"
  done
  echo
  echo "| lf-1g through a peer | wall s | wall / mimefix | tree CPU / mimefix | machine CPU / mimefix |"
  echo "|---|---|---|---|---|"
  for input in sed perl unix2dos; do
    t=$work/peer.$input.times
    echo "| $input | $(median "$t" 1) | $(spread "$t" "$work/lf-1g.large.mimefix.times" 1 1)" \
      "| $(spread "$t" "$work/lf-1g.large.mimefix.times" 7 7) | $(spread "$t" "$work/lf-1g.large.mimefix.times" 6 6) |"
  done
}

# The folder through the README's recipe at -P 1, 4 and nproc, and unix2dos
# over it in one call, which flushes nothing.
store_round() {
  local a=$work/a p fresh
  fresh="rm -rf '$a'; cp -r '$work/archive' '$a'; measure_background"
  for p in 1 4 "$processors"; do
    time_run "store.p$p" "$fresh" sh -c "find '$a' -name '*.msg' -print0 | xargs -0 -r -n 100 -P $p '$mimefix'"
  done
  # The recipe's earlier count of files a process, for what it costs.
  time_run store.p1n20 "$fresh" sh -c "find '$a' -name '*.msg' -print0 | xargs -0 -r -n 20 -P 1 '$mimefix'"
  time_run store.unix2dos "$fresh" sh -c "unix2dos -q '$a'/*.msg"
  rm -rf "$a"
}

store_tables() {
  local p t label
  echo
  echo "| folder of 20,000, the README's recipe (-n 100) | wall s | tree CPU s | machine CPU s | tree CPU / unix2dos | machine CPU / unix2dos |"
  echo "|---|---|---|---|---|---|"
  for p in 1 4 "$processors" 1n20 unix2dos; do
    t=$work/store.p$p.times label="-P $p"
    [ "$p" = 1n20 ] && label="-P 1, -n 20"
    [ "$p" = unix2dos ] && t=$work/store.unix2dos.times label="unix2dos, one call"
    echo "| $label | $(median "$t" 1) | $(median "$t" 7) | $(median "$t" 6)" \
      "| $(spread "$t" "$work/store.unix2dos.times" 7 7) | $(spread "$t" "$work/store.unix2dos.times" 6 6) |"
  done
}

# The mboxes: each rewritten in place by mimefix from a fresh, synced copy,
# against the floor for the same bytes; formail splitting the first into
# one mimefix filter a message; one message needing a repair, last or
# first, against none and against that message in a file of its own.
mbox_round() {
  local kind in
  for kind in half 1g; do
    in=$work/mbox-$kind.mbox
    measure_background
    rm -f "$work/t.mbox" "$work/t.old" "$work/t.copy"
    sync
    time_run "mbox.$kind.mimefix" "cp '$in' '$work/t.mbox'; sync" "$mimefix" "$work/t.mbox"
    time_run "mbox.$kind.floor" "rm -f '$work/t.mbox' '$work/t.copy'; cp '$in' '$work/t.old'; sync" \
      sh -c "cp '$work/t.old' '$work/t.copy' && sync '$work/t.copy' && rm '$work/t.old'"
  done
  rm -f "$work/t.copy"
  in=$work/mbox-half.mbox
  measure_background
  time_run mbox.formail "rm -f '$work/t.out'; sync" sh -c "formail -s '$mimefix' < '$in' > '$work/t.out'"
  rm -f "$work/t.out"
  for kind in last first none lastalone; do
    in=$work/mbox-$kind.mbox
    measure_background
    time_run "mbox.$kind.mimefix" "rm -f '$work/t.mbox'; cp '$in' '$work/t.mbox'; sync" "$mimefix" "$work/t.mbox"
  done
  rm -f "$work/t.mbox"
}

# Column $2 of file $1 as "median (min-max)".
range() {
  column "$1" "$2" | sort -g | awk '{ a[NR] = $1 } END { printf "%s (%s-%s)", a[int((NR + 1) / 2)], a[1], a[NR] }'
}

mbox_tables() {
  local kind t row name side
  echo
  echo "mboxes, $runs interleaved rounds: each ratio's median (min-max) over the rounds; times are medians."
  echo "mbox-half: $(stat -c %s "$work/mbox-half.mbox") bytes, 20,000 messages, every other one repaired;" \
    "mbox-1g: $(stat -c %s "$work/mbox-1g.mbox") bytes, 51,220 messages."
  echo
  echo "| mbox in place | mimefix wall s | floor wall s | wall / floor | tree CPU / floor | machine CPU / floor | machine CPU / floor, raw | peak KiB |"
  echo "|---|---|---|---|---|---|---|---|"
  for kind in half 1g; do
    t=$work/mbox.$kind
    echo "| mbox-$kind | $(median "$t.mimefix.times" 1) | $(median "$t.floor.times" 1) | $(spread "$t.mimefix.times" "$t.floor.times" 1 1)" \
      "| $(spread "$t.mimefix.times" "$t.floor.times" 7 7) | $(spread "$t.mimefix.times" "$t.floor.times" 6 6)" \
      "| $(spread "$t.mimefix.times" "$t.floor.times" 5 5) | $(range "$t.mimefix.times" 4) |"
  done
  echo
  echo "| mbox-half | wall s | tree CPU s | machine CPU s | / mimefix in place: wall | tree CPU | machine CPU |"
  echo "|---|---|---|---|---|---|---|"
  t=$work/mbox.half.mimefix.times
  for row in "formail -s mimefix < in > out:$work/mbox.formail.times" "mimefix in place:$t"; do
    name=${row%%:*}
    side=${row#*:}
    echo "| $name | $(median "$side" 1) | $(median "$side" 7) | $(median "$side" 6)" \
      "| $(spread "$side" "$t" 1 1) | $(spread "$side" "$t" 7 7) | $(spread "$side" "$t" 6 6) |"
  done
  echo
  echo "| 20,000 messages, mimefix in place | wall s | tree CPU s | machine CPU s | / the last alone: wall | tree CPU | machine CPU | peak KiB | bytes read | bytes written |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  t=$work/mbox.lastalone.mimefix.times
  for row in "the last needs a repair:last" "the first needs a repair:first" "none needs one (left as it is):none" \
    "the last alone, in a file of its own:lastalone"; do
    name=${row%:*}
    side=$work/mbox.${row##*:}.mimefix.times
    echo "| $name | $(median "$side" 1) | $(median "$side" 7) | $(median "$side" 6)" \
      "| $(spread "$side" "$t" 1 1) | $(spread "$side" "$t" 7 7) | $(spread "$side" "$t" 6 6) | $(median "$side" 4)" \
      "| $(median "$side" 8) | $(median "$side" 9) |"
  done
}

if [ "$part" = large ] || [ "$part" = store ] || [ "$part" = mbox ]; then
  # Each part keeps the others' figures.
  case $part in
    large) rm -f "$work"/*.large.*.times "$work"/peer.*.times ;;
    store) rm -f "$work"/store.*.times ;;
    mbox) rm -f "$work"/mbox.*.times ;;
  esac
  for round in $(seq "$runs"); do
    echo "round $round of $runs" >&2
    "${part}_round"
  done
  "${part}_tables"
  exit 0
fi

inputs="crlf-1g lf-1g crlf-256m lf-256m parts-100k onepart line-1g crlf-1k crlf-1m crlf-128m"
rm -f "$work"/*.times
for round in $(seq "$runs"); do
  echo "round $round of $runs" >&2
  for input in $inputs; do
    in=$work/$input.msg
    measure_background
    # Gigabytes of the last input's outputs in the page cache would make the
    # next runs reclaim memory: both sides start from the same clean state.
    rm -f "$work/t.msg" "$work/t.old" "$work/t.copy" "$work/t.dos"
    sync
    time_run "$input.mimefix" "cp '$in' '$work/t.msg'; sync" "$mimefix" "$work/t.msg"
    # As mimefix, the floor deletes the old copy once the new one is safe.
    time_run "$input.floor" "rm -f '$work/t.copy'; cp '$in' '$work/t.old'; sync" \
      sh -c "cp '$work/t.old' '$work/t.copy' && sync '$work/t.copy' && rm '$work/t.old'"
    time_run "$input.unix2dos" "rm -f '$work/t.dos'; sync" unix2dos -q -n "$in" "$work/t.dos"
  done
  rm -f "$work/t.msg" "$work/t.copy" "$work/t.dos"
  in=$work/crlf-1g.msg
  measure_background
  time_run filter.mimefix "rm -f '$work/t.out'; sync" sh -c "'$mimefix' < '$in' > '$work/t.out'"
  time_run filter.cat "rm -f '$work/t.out'; sync" sh -c "cat '$in' > '$work/t.out'"
  rm -f "$work/t.out"
  # A run that ends at once: the file is missing.
  measure_background
  time_run startup.mimefix "sync" "$spawn_loop" 1000 "$mimefix" "$work/missing.msg"
  time_run startup.true "sync" "$spawn_loop" 1000 /bin/true "$work/missing.msg"
  a=$work/a
  fresh="rm -rf '$a'; cp -r '$work/archive' '$a'; measure_background"
  time_run archive.find "$fresh" find "$a" -name '*.msg' -exec "$mimefix" {} ';'
  time_run archive.xargs "$fresh" sh -c "find '$a' -name '*.msg' -print0 | xargs -0 -n 1 -P $processors '$mimefix'"
  # The README's folder recipe, and one process over every file, started
  # by `measure` itself so that the peak memory is mimefix's own: it must
  # be that of a run over one file and its arguments. The names are the
  # same in every fresh copy.
  time_run archive.recipe "$fresh" sh -c "find '$a' -name '*.msg' -print0 | xargs -0 -r -n 100 -P $processors '$mimefix'"
  time_run archive.one "$fresh" "$mimefix" "$a"/*.msg
  time_run archive.floor "$fresh" "$archive_floor" "$a"
  # What launching 20,000 processes costs alone, by the same means.
  time_run archive.launch measure_background sh -c "find '$a' -name '*.msg' -print0 | xargs -0 -n 1 -P $processors /bin/true"
  time_run archive.unix2dos "$fresh" sh -c "unix2dos -q '$a'/*.msg"
  rm -rf "$a"
  large_round
  store_round
  mbox_round
done

echo
echo "Medians of $runs rounds; each ratio is the median of the ratios within a round. CPU is machine-wide"
echo "(/proc/stat) less the rate of the machine's other work measured for a second before (median"
echo "$(awk -v hz="$ticks_per_second" '{ print $8 / hz }' "$work"/*.times | middle) CPU s a second); raw: as counted."
echo "The floor is cp, sync of the copy, rm of the old one."
echo
echo "| input | mimefix wall s | floor wall s | wall / floor | mimefix CPU s | floor CPU s | CPU / floor | CPU / floor, raw | unix2dos wall s | unix2dos / mimefix | peak KiB |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for input in $inputs; do
  t=$work/$input
  echo "| $input | $(median "$t.mimefix.times" 1) | $(median "$t.floor.times" 1) | $(paired "$t.mimefix.times" "$t.floor.times" 1 1)" \
    "| $(median "$t.mimefix.times" 6) | $(median "$t.floor.times" 6) | $(paired "$t.mimefix.times" "$t.floor.times" 6 6)" \
    "| $(paired "$t.mimefix.times" "$t.floor.times" 5 5)" \
    "| $(median "$t.unix2dos.times" 1) | $(paired "$t.unix2dos.times" "$t.mimefix.times" 1 1) | $(median "$t.mimefix.times" 4) |"
done
echo
echo "Bare LF / CR LF, mimefix's CPU: 1 GiB $(paired "$work/lf-1g.mimefix.times" "$work/crlf-1g.mimefix.times" 6 6)," \
  "256 MiB $(paired "$work/lf-256m.mimefix.times" "$work/crlf-256m.mimefix.times" 6 6)." \
  "100,000 parts / one part of the same size: $(paired "$work/parts-100k.mimefix.times" "$work/onepart.mimefix.times" 1 1);" \
  "1 GiB / 128 MiB: $(paired "$work/crlf-1g.mimefix.times" "$work/crlf-128m.mimefix.times" 1 1)."
echo
echo "| filter, crlf-1g | mimefix < in > out wall s | cat in > out wall s | wall ratio | mimefix CPU s | cat CPU s | CPU ratio | CPU ratio, raw | peak KiB |"
echo "|---|---|---|---|---|---|---|---|---|"
t=$work/filter
echo "| | $(median "$t.mimefix.times" 1) | $(median "$t.cat.times" 1) | $(paired "$t.mimefix.times" "$t.cat.times" 1 1)" \
  "| $(median "$t.mimefix.times" 6) | $(median "$t.cat.times" 6) | $(paired "$t.mimefix.times" "$t.cat.times" 6 6)" \
  "| $(paired "$t.mimefix.times" "$t.cat.times" 5 5) | $(median "$t.mimefix.times" 4) |"
echo
echo "| start-up: 1000 runs on a missing file | mimefix wall s | /bin/true wall s | wall ratio | mimefix CPU s | /bin/true CPU s | CPU ratio | CPU ratio, raw |"
echo "|---|---|---|---|---|---|---|---|"
t=$work/startup
echo "| | $(median "$t.mimefix.times" 1) | $(median "$t.true.times" 1) | $(paired "$t.mimefix.times" "$t.true.times" 1 1)" \
  "| $(median "$t.mimefix.times" 6) | $(median "$t.true.times" 6) | $(paired "$t.mimefix.times" "$t.true.times" 6 6)" \
  "| $(paired "$t.mimefix.times" "$t.true.times" 5 5) |"
echo
echo "| archive: 20,000 messages of 1 to 16 KiB, bare LF | wall s | CPU s | wall / floor | CPU / floor | CPU / floor, raw | peak KiB |"
echo "|---|---|---|---|---|---|---|"
t=$work/archive
for row in "find -exec mimefix {} \\;:find" "xargs -0 -n 1 -P $processors mimefix:xargs" \
  "the README's recipe, xargs -0 -r -n 100 -P $processors mimefix:recipe" "one mimefix over all 20,000:one" \
  "floor: $processors threads of rename, write, fsync of file and directory, unlink:floor" \
  "xargs -0 -n 1 -P $processors /bin/true, launching alone:launch" "unix2dos, one call:unix2dos"; do
  name=${row%:*}
  side=${row##*:}
  echo "| $name | $(median "$t.$side.times" 1) | $(median "$t.$side.times" 6)" \
    "| $(paired "$t.$side.times" "$t.floor.times" 1 1) | $(paired "$t.$side.times" "$t.floor.times" 6 6)" \
    "| $(paired "$t.$side.times" "$t.floor.times" 5 5) | $(median "$t.$side.times" 4) |"
done

# Messages that need no repair, which a run only reads (and leaves as they
# are), against the same messages needing one, and against reading them.
# A folder of $1 messages like the archive's, but CR LF and complete: each
# declares its charset, transfer encoding and MIME version. With $3 =
# repair, the same messages lack their MIME-Version line, so that every one
# is repaired.
make_complete_archive() {
  local count=$1 out=$2 kind=$3
  [ -d "$out" ] && return
  mkdir -p "$out.new"
  awk -v n="$count" -v dir="$out.new" -v kind="$kind" 'BEGIN {
    srand(12)
    for (i = 1; i <= n; i++) {
      file = sprintf("%s/%05d.msg", dir, i)
      size = 1024 + int(rand() * 15 * 1024)
      text = sprintf("From: Sender %d <s%d@example.org>\r\nTo: anna@example.org\r\nSubject: message %d\r\n", i, i, i)
      if (kind != "repair") text = text "MIME-Version: 1.0\r\n"
      text = text "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      while (length(text) < size) text = text sprintf("Line %d of message %d, with a few words to fill it to length.\r\n", length(text), i)
      printf "%s", text > file
      close(file)
    }
  }'
  mv "$out.new" "$out"
}
make_complete_archive 20000 "$work/complete" complete
make_complete_archive 20000 "$work/incomplete" repair
# A complete message of 1 GiB: a text part and a base64 attachment.
if [ ! -f "$work/complete-1g.msg" ]; then
  { printf 'From: Anna <anna@example.org>\r\nSubject: report\r\nMIME-Version: 1.0\r\n'
    printf 'Content-Type: multipart/mixed; charset=us-ascii; boundary="b1"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n'
    printf -- '--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n'
    yes $'Please find the quarterly report attached; figures are final.\r' | head -n 10
    printf -- '--b1\r\nContent-Type: application/pdf; name="report.pdf"; charset=us-ascii\r\n'
    printf 'Content-Transfer-Encoding: base64\r\n\r\n'
    yes $'JVBERi0xLjQKJcOkw7zDtsOfCjIgMCBvYmoKPDwvTGVuZ3RoIDMgMCBSL0ZpbHRlci9GbGF0ZURl\r' | head -c $GiB
    printf -- '\r\n--b1--\r\n'; } > "$work/complete-1g.msg"
fi
rm -f "$work"/untouched.*.times
for round in $(seq "$runs"); do
  echo "untouched, round $round of $runs" >&2
  for jobs in 1 "$processors"; do
    for folder in complete incomplete; do
      a=$work/a
      fresh="rm -rf '$a'; cp -r '$work/$folder' '$a'; measure_background"
      time_run "untouched.$folder.$jobs" "$fresh" \
        sh -c "find '$a' -name '*.msg' -print0 | xargs -0 -r -n 100 -P $jobs '$mimefix'"
    done
    time_run "untouched.cat.$jobs" "$fresh" sh -c "find '$a' -name '*.msg' -print0 | xargs -0 -r -n 100 -P $jobs cat > /dev/null"
    rm -rf "$a"
  done
  in=$work/complete-1g.msg
  measure_background
  time_run untouched.1g.mimefix "cat '$in' > /dev/null" "$mimefix" "$in"
  time_run untouched.1g.cat "cat '$in' > /dev/null" sh -c "cat '$in' > /dev/null"
  time_run untouched.1g.floor "rm -f '$work/t.copy'; cp '$in' '$work/t.old'; sync" \
    sh -c "cp '$work/t.old' '$work/t.copy' && sync '$work/t.copy' && rm '$work/t.old'"
  rm -f "$work/t.copy"
done
echo
echo "| untouched: 20,000 messages of 1 to 16 KiB, CR LF, xargs -0 -r -n 100 | wall s | CPU s | wall / cat | CPU / cat | peak KiB |"
echo "|---|---|---|---|---|---|"
for jobs in 1 "$processors"; do
  t=$work/untouched
  for row in "complete, -P $jobs:complete" "the same needing repair, -P $jobs:incomplete" "cat of every file, -P $jobs:cat"; do
    name=${row%:*}
    side=${row##*:}
    echo "| $name | $(median "$t.$side.$jobs.times" 1) | $(median "$t.$side.$jobs.times" 6)" \
      "| $(paired "$t.$side.$jobs.times" "$t.cat.$jobs.times" 1 1) | $(paired "$t.$side.$jobs.times" "$t.cat.$jobs.times" 6 6)" \
      "| $(median "$t.$side.$jobs.times" 4) |"
  done
done
echo
echo "| untouched: a complete message of 1 GiB | wall s | CPU s | wall / floor | CPU / floor | peak KiB |"
echo "|---|---|---|---|---|---|"
t=$work/untouched.1g
for row in "mimefix, left as it is:mimefix" "cat of it:cat" "floor: cp, sync of the copy, rm of the old one:floor"; do
  name=${row%:*}
  side=${row##*:}
  echo "| $name | $(median "$t.$side.times" 1) | $(median "$t.$side.times" 6)" \
    "| $(paired "$t.$side.times" "$t.floor.times" 1 1) | $(paired "$t.$side.times" "$t.floor.times" 6 6)" \
    "| $(median "$t.$side.times" 4) |"
done
large_tables
store_tables
mbox_tables
