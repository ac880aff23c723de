// Layer 4, store: the error lines of a run.
#ifndef MIMEFIX_STORE_ERROR_LINE_H_
#define MIMEFIX_STORE_ERROR_LINE_H_

#include <cstdio>

/// Writes the error line for `name`: the whole name, ": ", the description
/// of `error` and a line feed. A name is never cut, so that every failure
/// of a run over a folder names its own file. Once the run is interrupted
/// (interrupt.h) it writes nothing: a standard error that blocks must not
/// hold up the end the signal asks for.
void report_error(std::FILE* errors, const char* name, int error);

/// Writes the error line for the backup path of `path`, whole, also where
/// it is too long to be made; nothing once the run is interrupted.
void report_backup_error(std::FILE* errors, const char* path, int error);

#endif  // MIMEFIX_STORE_ERROR_LINE_H_
