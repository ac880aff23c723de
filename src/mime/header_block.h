// Layer 3, mime: header blocks: what decides their repair, and the repair itself.
//
// A line longer than a piece is one line: only its first piece is looked
// at, and the pieces after it go with it.
#ifndef MIMEFIX_MIME_HEADER_BLOCK_H_
#define MIMEFIX_MIME_HEADER_BLOCK_H_

#include <cstdint>

#include "io/line_reader.h"
#include "io/line_writer.h"

/// The values of one header block that decide its repair; each is a
/// zero-terminated string, empty when absent.
///
/// A Content-Type value is split into tokens as readers split it: at each
/// ";" outside a quoted string (a quote opens one, the next quote that no
/// backslash inside it takes along closes it; one left open runs to the
/// end of the value). A parameter is a token with "=" whose name, read
/// without the blanks around it, holds no blank, tab or "/".
struct header_info {
  char boundary[256];           ///< first "boundary" parameter of Content-Type
  char charset[256];            ///< first "charset" parameter of Content-Type
  /// The type: the first Content-Type token without "=", or, in a token
  /// whose name holds a blank (TEXT/PLAIN charset=US-ASCII), what the name
  /// holds before its last blank; that is not empty and holds no quote
  /// once trimmed and unquoted.
  char media_type[256];
  char transfer_encoding[256];  ///< value of Content-Transfer-Encoding
  char mime_version[16];        ///< first 15 characters of MIME-Version
  /// The other parameters of Content-Type, each trimmed and behind "; ",
  /// as it stands: as many as fit whole, none cut short by a line's or the
  /// value's length, none in a quoted string left open.
  char parameters[256];
};

/// Where a header block stands, which decides what it may gain.
enum class block_kind {
  top_level,    ///< the message's own: MIME-Version too; untyped, text/plain
  part,         ///< a part's: untyped, text/plain
  digest_part,  ///< a part of a multipart/digest: untyped, message/rfc822
};

/// What a Content-Length field begins with, in lower case.
constexpr char CONTENT_LENGTH_FIELD[] = "content-length:";

/// Whether `line` begins a Content-Length field: the name, in any case of
/// its letters, then ":".
bool is_content_length_line(const char* line);

/// A Content-Length line whose number the repair rewrites: the one that
/// begins `field` bytes into the input is to say `value`.
struct counted_length {
  std::int64_t value = -1;
  std::int64_t field = -1;
};

/// The kind of the parts of a message whose own block is `top`.
block_kind part_kind(const header_info& top);

/// Reads the header block at the input's position, which begins a line, into
/// `info`, which it clears first. Stops after the line that ends the block
/// (one whose first piece is empty after trimming blanks) or at end of
/// input; never writes. Each of Content-Type, Content-Transfer-Encoding and
/// MIME-Version counts by its first occurrence. A Content-Type value that
/// is empty continues on a line that begins with a blank or a tab; one that
/// ends in ";" also on a line that does not look like a header line.
void scan_header_block(line_reader& input, header_info& info);

/// Whether `write_header_block` gives the block that `info` describes a
/// line of its own in front of the block's lines. Lower-cases
/// `info.charset` in place, as the writer does.
bool block_gains_line(header_info& info, block_kind kind);

/// Writes the repaired block: a Content-Type line declaring iso-8859-1 when
/// the charset is missing or names "windows" (with the media type as
/// scanned, or the default of `kind` where it is empty, then the boundary
/// and the other parameters), a
/// Content-Transfer-Encoding of 8bit when there is none, "MIME-Version: 1.0"
/// for the top level when there is none; then copies the block's own lines
/// from the input, which stands where the scan started, up to the line that
/// begins with a line feed, and ends the block with a blank line of its own.
/// Lower-cases `info.charset` in place. With `counted.value` 0 or more, the
/// Content-Length line at `counted.field` says that number in place of its
/// own, every other byte of it as it was: a reader that goes by another
/// of the block's Content-Lengths, or takes none with a plus, reads it as
/// before.
void write_header_block(line_reader& input, line_writer& output, header_info& info, block_kind kind,
                        const counted_length& counted = {});

#endif  // MIMEFIX_MIME_HEADER_BLOCK_H_
