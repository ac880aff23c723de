// An independent model of how mimefix must cut any input into pieces, for
// the fuzz targets and the model of the whole repair. Written from the
// rules, not from the program: byte by byte, with no buffers to get wrong.
#ifndef MIMEFIX_TESTS_REPAIR_CHECK_H_
#define MIMEFIX_TESTS_REPAIR_CHECK_H_

#include <string>
#include <string_view>
#include <vector>

/// The pieces a line reader must deliver for a file holding `file`: CR LF
/// read as a line feed, one final 0x1A dropped, cut after every line feed
/// and after every 255 characters.
std::vector<std::string> model_pieces(std::string_view file);

/// Whether a piece's text (up to its first zero byte) is empty once blanks,
/// tabs, CRs and line feeds are trimmed: for a line's first piece, the end
/// of a header block for the scanner.
bool ends_scan(std::string_view piece);

#endif  // MIMEFIX_TESTS_REPAIR_CHECK_H_
