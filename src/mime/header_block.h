// MIME header blocks: what decides their repair, and the repair itself.
#ifndef MIMEFIX_MIME_HEADER_BLOCK_H_
#define MIMEFIX_MIME_HEADER_BLOCK_H_

#include "driver/line_stream.h"

/// The values of one header block that decide its repair; each is a
/// zero-terminated string, empty when absent.
struct header_info {
  char boundary[256];           ///< "boundary" parameter of Content-Type
  char charset[256];            ///< "charset" parameter of Content-Type
  char media_type[256];         ///< last Content-Type parameter without "="
  char transfer_encoding[256];  ///< value of Content-Transfer-Encoding
  char mime_version[16];        ///< first 15 characters of MIME-Version
};

/// Reads the header block at the input's position into `info`, which it
/// clears first. Stops after the line that ends the block (one that is empty
/// after trimming blanks) or at end of input; never writes.
void scan_header_block(line_reader& input, header_info& info);

/// Writes the repaired block: a Content-Type line declaring iso-8859-1 when
/// the charset is missing or names "windows", a Content-Transfer-Encoding
/// of 8bit when there is none, "MIME-Version: 1.0" for the top level when
/// there is none; then copies the block's own lines from the input, which
/// stands where the scan started, up to the line that begins with a line
/// feed, and ends the block with a blank line of its own.
/// Lower-cases `info.charset` in place.
void write_header_block(line_reader& input, line_writer& output, header_info& info, bool top_level);

#endif  // MIMEFIX_MIME_HEADER_BLOCK_H_
