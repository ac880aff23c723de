#include <cstdio>

#include "driver/file_system.h"
#include "driver/fix_message.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: mimefix MESSAGE-FILE\n", stderr);
    return STATUS_USAGE;
  }
  posix_file_system fs;
  return fix_message_file(argv[1], fs, stderr);
}
