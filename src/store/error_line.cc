#include "store/error_line.h"

#include "platform/error_text.h"
#include "platform/interrupt.h"

void report_error(std::FILE* errors, const char* name, int error) {
  if (interrupt_signal() != 0) return;
  std::fprintf(errors, "%.94s: %s\n", name, describe_error(error));
}
