#include "store/error_line.h"

#include "platform/error_text.h"

void report_error(std::FILE* errors, const char* name, int error) {
  std::fprintf(errors, "%.94s: %s\n", name, describe_error(error));
}
