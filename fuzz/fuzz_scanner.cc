// The scanner on one header block: every field stays within its size, and
// it reads exactly up to the end of the line that ends the block, never
// past it.
//
// Input: buffer size byte, then the block.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix_file_system.h"
#include "fuzz_input.h"
#include "mime/header_block.h"
#include "repair_check.h"

namespace {

template <std::size_t N>
void check_field(const char (&field)[N], const char* name) {
  if (std::memchr(field, '\0', N) == nullptr) fuzz_failure(std::string(name) + " is not terminated within its size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view block(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> pieces = model_pieces(block);
  // The pieces that belong to the block: up to the end of the line whose
  // first piece ends the scan.
  std::size_t block_end = 0;
  bool line_start = true;
  bool ended = false;
  while (block_end < pieces.size() && !(ended && line_start)) {
    ended = ended || (line_start && ends_scan(pieces[block_end]));
    line_start = pieces[block_end++].back() == '\n';
  }

  posix_file_system fs;
  line_reader reader(fs, 2 + data[0] % 64);
  reader.attach(memory_file(block), 0);
  // On the heap and exactly its size, so that running off the last field is seen.
  auto info = std::make_unique<header_info>();
  std::memset(info.get(), 'x', sizeof *info);
  scan_header_block(reader, *info);
  check_field(info->boundary, "boundary");
  check_field(info->charset, "charset");
  check_field(info->media_type, "media_type");
  check_field(info->transfer_encoding, "transfer_encoding");
  check_field(info->mime_version, "mime_version");

  char piece[LINE_BUFFER_SIZE];
  for (std::size_t next = block_end; next < pieces.size(); ++next) {
    const std::size_t length = reader.read_line(piece);
    if (std::string(piece, length) != pieces[next]) fuzz_failure("the scanner did not stop at the end of the block");
  }
  if (reader.read_line(piece) != 0) fuzz_failure("input left after the last piece");
  return 0;
}
