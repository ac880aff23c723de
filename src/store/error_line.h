// Layer 4, store: the error lines of a run.
#ifndef MIMEFIX_STORE_ERROR_LINE_H_
#define MIMEFIX_STORE_ERROR_LINE_H_

#include <cstdio>

/// Writes the error line for `name`: at most its first 94 characters, ": ",
/// the description of `error` and a line feed. Once the run is interrupted
/// (interrupt.h) it writes nothing: a standard error that blocks must not
/// hold up the end the signal asks for.
void report_error(std::FILE* errors, const char* name, int error);

#endif  // MIMEFIX_STORE_ERROR_LINE_H_
