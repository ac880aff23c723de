// A second, deliberately plain implementation of the whole repair, for the
// fuzz target and the tests on hostile inputs to compare the program with.
// It holds the whole message in strings and shares no code with src/: a
// fault in one is unlikely to be the same fault in the other.
#ifndef MIMEFIX_TESTS_MODEL_REPAIR_H_
#define MIMEFIX_TESTS_MODEL_REPAIR_H_

#include <string>
#include <string_view>
#include <vector>

/// The exact bytes mimefix must write for a message file holding `input`:
/// the inserted header lines of the message's own block and of every part
/// after a delimiter line of its boundary, every line judged by its first
/// piece, every piece of the input kept with all its bytes (also those
/// behind a zero byte), every line end written as the input's first line
/// feed ends: CR LF where a CR comes right before it, else a bare line feed.
std::string model_repair(std::string_view input);

/// The exact bytes mimefix must write for an mbox holding `input` (which
/// begins with "From "): the messages as mutt reads them apart (an
/// envelope line after an empty line, or a Content-Length that leads to the
/// end or to a "From " line), each with its envelope line as it stands and
/// the rest as `model_repair` repairs a message, or copied as it is where
/// its first line after the envelope line is no header field.
std::string model_mbox_repair(std::string_view input);

/// Where the messages of the mbox `input` begin, by the same reading.
std::vector<std::size_t> model_mbox_starts(std::string_view input);

#endif  // MIMEFIX_TESTS_MODEL_REPAIR_H_
