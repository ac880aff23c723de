/*
 * Formats failures as single lines on the given stream, checking for an interrupt before each
 * write.
 */
#include "store/error_line.h"

#include "platform/error_text.h"
#include "platform/interrupt.h"
#include "store/backup_name.h"

void report_error(std::FILE* errors, const char* name, int error) {
  if (interrupt_signal() != 0) return;
  std::fprintf(errors, "%s: %s\n", name, describe_error(error));
}

void report_backup_error(std::FILE* errors, const char* path, int error) {
  if (interrupt_signal() != 0) return;
  // The precision prints only the stem, so "in/a.eml" gives "in/a.bak" with no fixed-size buffer
  // to cut it.
  std::fprintf(errors, "%.*s%s: %s\n", static_cast<int>(backup_stem_length(path)), path, BACKUP_SUFFIX,
               describe_error(error));
}
