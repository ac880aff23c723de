#!/usr/bin/env bash
# Shows that the fuzz target of the whole repair catches wrong repairs: in a
# copy of the tree it plants one fault at a time, rebuilds the target and
# requires it to fail within PLANT_SECONDS seconds (60). Fails if a planted
# fault survives, or if the copy without a fault fails on its seeds.
#
# The copy and its one build directory are made afresh in build-plant/;
# after the first build, each fault costs an incremental build of one file
# or two.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${PLANT_SECONDS:-60}
work=$root/build-plant
tree=$work/tree
targets=(src/mime/header_block.cc src/mime/message.cc src/mime/mbox.cc src/io/line_reader.cc src/io/clean_blocks.cc)

rm -rf "$work"
mkdir -p "$tree" "$work/pristine"
tar -C "$root" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$tree" -xf -
for target in "${targets[@]}"; do cp "$tree/$target" "$work/pristine/${target//\//_}"; done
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

# Each fault: a name, the file it goes in, then the text there and what it
# becomes.
faults=(
  "an mbox's envelope line taken without its time"
  src/mime/mbox.cc
  "  if (!is_time(at)) return false;"
  ""

  "an mbox's Content-Length counted without its one byte more"
  src/mime/mbox.cc
  "ends_message_at(input, body + length + 1, size)) {
      return {body + length + 1, body, field};"
  "ends_message_at(input, body + length, size)) {
      return {body + length, body, field};"

  "an envelope line after a CR LF empty line not taken for a message's start"
  src/io/line_reader.cc
  "const bool empty = begins_line(j) || (j > next_ && buffer[j - 1] == '\\r' && begins_line(j - 1));"
  "const bool empty = begins_line(j);"

  "an mbox message without a header copied through the repair"
  src/mime/mbox.cc
  "  if (!begins_header_field(piece, length)) {"
  "  if (false) {"

  "MIME-Version never added"
  src/mime/header_block.cc
  "return kind == block_kind::top_level && info.mime_version[0] == '\\0';"
  "return false;"

  "a \"windows\" charset left alone"
  src/mime/header_block.cc
  "|| std::strstr(info.charset, \"windows\") != nullptr"
  ""

  "parts given MIME-Version too"
  src/mime/header_block.cc
  "return kind == block_kind::top_level && info.mime_version[0] == '\\0';"
  "return info.mime_version[0] == '\\0';"

  "an untyped block's line left without a type"
  src/mime/header_block.cc
  "if (type[0] == '\\0') type ="
  "if (false) type ="

  "a digest's parts given text/plain"
  src/mime/header_block.cc
  "? block_kind::digest_part : block_kind::part"
  "? block_kind::part : block_kind::part"

  "the scanner takes a long line's later pieces for lines"
  src/mime/header_block.cc
  "    if (continues_line(text, length)) {"
  "    if (false) {"

  "the writer ends a block at a long line's last piece"
  src/mime/header_block.cc
  "!(line_start && line[0] == '\\n')"
  "line[0] != '\\n'"

  "a header line after a trailing ; taken for the value's continuation"
  src/mime/header_block.cc
  "  return name > 0 && line[name] == ':';"
  "  return name > 0 && false;"

  "an empty value left empty before its folded line"
  src/mime/header_block.cc
  "  if (value[0] == '\\0') return folded;"
  "  if (value[0] == '\\0') return false;"

  "the last token without = taken for the type"
  src/mime/header_block.cc
  "  if (info.media_type[0] != '\\0') return;"
  ""

  "a later Content-Type, transfer encoding or MIME-Version looked at again"
  src/mime/header_block.cc
  "  if (seen || !equals_ignore_case(name, header)) return false;"
  "  if (!equals_ignore_case(name, header)) return false;"

  "the block's other parameters left off the inserted line"
  src/mime/header_block.cc
  "    output.write_string(info.parameters);"
  ""

  "a parameter cut short repeated on the inserted line"
  src/mime/header_block.cc
  "scan_parameter(token, !open && !(cut && *end == '\\0'), seen, info);"
  "scan_parameter(token, !open, seen, info);"

  "a ; inside a quoted string taken for a separator"
  src/mime/header_block.cc
  "  for (; *at != '\\0' && (quoted || *at != ';'); ++at) {"
  "  for (; *at != '\\0' && *at != ';'; ++at) {"

  "a backslash inside a quoted string taken for an ordinary character"
  src/mime/header_block.cc
  "    if (quoted && *at == '\\\\' && at[1] != '\\0') {"
  "    if (false) {"

  "a parameter in a quoted string left open repeated on the inserted line"
  src/mime/header_block.cc
  "scan_parameter(token, !open && !(cut && *end == '\\0'), seen, info);"
  "scan_parameter(token, !(cut && *end == '\\0'), seen, info);"

  "the blanks around a parameter's name kept in it"
  src/mime/header_block.cc
  "  trim_blanks(name);"
  ""

  "a later charset read over the first"
  src/mime/header_block.cc
  "    if (!seen.charset) store(info.charset, value);"
  "    store(info.charset, value);"

  "a name with a blank or a / taken for a parameter"
  src/mime/header_block.cc
  "  } else if (std::strpbrk(name, \" \\t/\") != nullptr) {"
  "  } else if (false) {"

  "a type without ; not taken from before the name's last blank"
  src/mime/header_block.cc
  "      take_type(name, info);"
  ""

  "a type holding a quote taken for the type"
  src/mime/header_block.cc
  "  if (find_char(info.media_type, '\"') >= 0) info.media_type[0] = '\\0';"
  ""

  "the body pass takes a long line's later pieces for delimiter lines"
  src/mime/message.cc
  "const bool delimiter = line_start && boundary_length"
  "const bool delimiter = boundary_length"

  "the bulk copy takes every byte for the start of a line"
  src/io/line_reader.cc
  "const std::uint64_t starts = marks.feeds << 1 | line_start;"
  "const std::uint64_t starts = ~std::uint64_t{0};"

  "the bulk copy keeps CR LF in a message of bare line feeds"
  src/io/line_reader.cc
  "marks.feeds & ~after_crs : marks.feeds & after_crs;"
  "marks.feeds & ~after_crs : 0;"

  "the bulk copy forgets the CR at the end of a stretch"
  src/io/line_reader.cc
  "std::uint64_t after_cr = state.after_cr ? 1 : 0;"
  "std::uint64_t after_cr = 0;"

  "every message written with CR LF"
  src/mime/message.cc
  "output.set_line_end(input.first_line_end());"
  "output.set_line_end(line_end::crlf);"

  "a CR before a refill not seen before the first line feed"
  src/io/line_reader.cc
  "if (at == 0 ? after_cr : from[at - 1] == '\\r')"
  "if (at != 0 && from[at - 1] == '\\r')"

  "the search ahead skips a block too many"
  src/io/line_reader.cc
  "at += clean_blocks(buffer + at, (limit - at) / BLOCK, rule) * BLOCK;"
  "at += (clean_blocks(buffer + at, (limit - at) / BLOCK, rule) + 1) * BLOCK;"

  "the wide search ahead passes over lines that begin with the stop"
  src/io/clean_blocks.cc
  "      if (STOPS) {"
  "      if (false) {"
)
failed=0
for ((i = 0; i < ${#faults[@]}; i += 4)); do
  name=${faults[i]}
  target=${faults[i + 1]}
  for t in "${targets[@]}"; do cp "$work/pristine/${t//\//_}" "$tree/$t"; done
  if ! FROM=${faults[i + 2]} TO=${faults[i + 3]} perl -0pi -e \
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
