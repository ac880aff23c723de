// The line reader under an arbitrary schedule of reads, tells, seeks,
// rewinds and bulk copies, at an arbitrary buffer size and read size: every
// piece must be the model's piece at that place, every bulk copy the
// model's pieces that follow, as written with either line end, up to a line
// that begins with its stop, and every look ahead at the next line feed
// must tell its line end and read nothing.
//
// Input: buffer size byte, read size byte, schedule length byte, the
// schedule, then the file.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/line_reader.h"
#include "io/line_writer.h"
#include "fuzz_input.h"
#include "repair_check.h"

// The line end of the first line feed at or after `at` in `file`.
line_end first_line_end_at(std::string_view file, std::size_t at) {
  const std::size_t feed = file.find('\n', at);
  return feed != std::string_view::npos && feed > at && file[feed - 1] == '\r' ? line_end::crlf : line_end::lf;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t buffer_size = 2 + data[0] * 5 % 1200;
  const std::size_t read_size = data[1] % 8;
  const std::size_t schedule_length = std::min<std::size_t>(data[2], size - 3);
  const std::uint8_t* schedule = data + 3;
  const std::string_view file(reinterpret_cast<const char*>(data) + 3 + schedule_length, size - 3 - schedule_length);
  const std::vector<std::string> expected = model_pieces(file);

  short_file_system fs(read_size);
  line_reader reader(fs, buffer_size);
  reader.attach(memory_file(file), 0);

  struct mark {
    std::int64_t position = 0;
    std::size_t next = 0;  // index of the piece that followed it
  };
  mark marks[4];
  std::size_t next = 0;
  char piece[LINE_BUFFER_SIZE];
  auto read_one = [&] {
    const std::size_t length = reader.read_line(piece);
    if (piece[length] != '\0') fuzz_failure("piece not zero-terminated");
    const std::string got(piece, length);
    const std::string want = next < expected.size() ? expected[next] : std::string();
    if (got != want) fuzz_failure("piece " + std::to_string(next) + " differs from the model");
    if (next < expected.size()) ++next;
  };
  // Whether the model's piece `index` begins a line.
  auto begins_line = [&](std::size_t index) { return index == 0 || expected[index - 1].back() == '\n'; };
  // The bulk copy must write exactly what writing the next pieces would,
  // and stop at no piece within a line.
  auto copy_some = [&](std::string_view stop, line_end end) {
    const int out = memory_file("");
    const int kept = ::dup(out);
    bool line_start = false;
    {
      line_writer writer(fs, buffer_size);
      writer.attach(out);
      writer.set_line_end(end);
      line_start = reader.copy_pieces(writer, stop, begins_line(next));
      if (writer.finish(false) != 0) fuzz_failure("write error on a memory file");
    }
    const std::string copied = file_content(kept);
    ::close(kept);
    std::string written;
    while (written.size() < copied.size() && next < expected.size()) {
      if (!stop.empty() && begins_line(next) && expected[next].compare(0, stop.size(), stop) == 0) {
        fuzz_failure("copied past the stop");
      }
      for (char c : expected[next++]) written += c == '\n' && end == line_end::crlf ? std::string("\r\n") : std::string(1, c);
    }
    if (written != copied) fuzz_failure("bulk copy differs from the model's pieces");
    if (line_start != begins_line(next)) fuzz_failure("bulk copy tells a wrong line start");
  };
  for (std::size_t i = 0; i < schedule_length; ++i) {
    mark& slot = marks[(schedule[i] >> 3) % 4];
    switch (schedule[i] % 5) {
      case 0:
        read_one();
        break;
      case 1:
        slot = {reader.tell(), next};
        if (reader.first_line_end() != first_line_end_at(file, static_cast<std::size_t>(slot.position))) {
          fuzz_failure("wrong line end of the next line feed");
        }
        break;
      case 2:
        reader.seek(slot.position);
        next = slot.next;
        break;
      case 3:
        copy_some((schedule[i] & 0x20) != 0 ? "--" : "", (schedule[i] & 0x40) != 0 ? line_end::lf : line_end::crlf);
        break;
      default:
        reader.rewind();
        next = 0;
        break;
    }
  }
  while (next < expected.size()) read_one();
  read_one();  // end of input
  if (reader.error() != 0) fuzz_failure("read error on a memory file");
  return 0;
}
