// A file system that passes every call on to another, for test doubles that
// watch some calls and leave the rest alone.
#ifndef MIMEFIX_TESTS_FORWARDING_FILE_SYSTEM_H_
#define MIMEFIX_TESTS_FORWARDING_FILE_SYSTEM_H_

#include <cstddef>

#include "platform/file_system.h"
#include "platform/passing_file_system.h"

/// The calls of `file_system` that report an error, for choosing one.
enum class fs_call {
#define MIMEFIX_CALL_KIND(name, parameters, arguments) name,
  FILE_SYSTEM_CALLS(MIMEFIX_CALL_KIND)
#undef MIMEFIX_CALL_KIND
  count_
};

/// The name of `call`, as it is written in the interface.
const char* call_name(fs_call call);

/// Every call goes to `inner` unchanged, after `before` has had its say;
/// derive from it and override `before`, or the calls to watch.
struct forwarding_file_system : passing_file_system {
  explicit forwarding_file_system(file_system& inner) : passing_file_system(inner) {}

  /// Runs ahead of every call of `call`'s kind. A result other than 0 fails
  /// the call with that error instead of passing it on; a `close` is passed
  /// on all the same, since a failed close still releases the descriptor.
  virtual int before(fs_call call) {
    (void)call;
    return 0;
  }

#define MIMEFIX_FORWARD_CALL(name, parameters, arguments)                 \
  int name parameters override {                                          \
    const int error = before(fs_call::name);                               \
    if (error != 0 && fs_call::name != fs_call::close) return error;       \
    const int result = inner_.name arguments;                              \
    return error != 0 ? error : result;                                    \
  }
  FILE_SYSTEM_CALLS(MIMEFIX_FORWARD_CALL)
#undef MIMEFIX_FORWARD_CALL
};

#endif  // MIMEFIX_TESTS_FORWARDING_FILE_SYSTEM_H_
