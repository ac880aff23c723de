// The whole repair of one message through the real streams: for every
// input, the output must be byte for byte that of the model of the rules.
// An input that begins with "From " is an mbox, repaired message by message.
//
// Input: buffer size byte, read size byte, then the message.
#include <cstdint>
#include <string>

#include "mime/mbox.h"
#include "mime/message.h"
#include "store/backup_name.h"
#include "store/error_line.h"
#include "store/fix_message.h"
#include "store/protection.h"
#include "store/status.h"
#include "fuzz_input.h"
#include "model_repair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t buffer_size = 2 + data[0] * 17 % 1000;
  const std::string_view message(reinterpret_cast<const char*>(data) + 2, size - 2);

  short_file_system fs(data[1] % 8);
  line_reader input(fs, buffer_size);
  line_writer output(fs, buffer_size);
  input.attach(memory_file(message), 0);
  const int out = memory_file("");
  const int kept = ::dup(out);
  output.attach(out);
  const bool mbox = message.substr(0, 5) == "From ";
  const int error = mbox ? repair_mbox(input, output, static_cast<std::int64_t>(message.size())) : repair_message(input, output);
  if (error != 0 || output.finish(false) != 0) fuzz_failure("I/O error on memory files");
  const std::string result = file_content(kept);
  ::close(kept);
  const std::string expected = mbox ? model_mbox_repair(message) : model_repair(message);
  if (result != expected) {
    std::size_t at = 0;
    while (at < result.size() && at < expected.size() && result[at] == expected[at]) ++at;
    fuzz_failure("the repair differs from the model of the rules at byte " + std::to_string(at) + " (output " +
                 std::to_string(result.size()) + " bytes, model " + std::to_string(expected.size()) + ")");
  }
  return 0;
}
