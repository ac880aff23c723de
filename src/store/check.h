// Layer 4, store: a dry run, which says what a run would change.
#ifndef MIMEFIX_STORE_CHECK_H_
#define MIMEFIX_STORE_CHECK_H_

#include <cstdio>

#include "platform/file_system.h"

/// Looks at each of the `count` files of `paths` as a run looks at it before
/// it moves it (`look_before_move::decide`), and changes nothing: never
/// renames, creates, writes or removes a file. Writes the path of every file
/// a run would change to the descriptor `listing`, one a line. A file a run
/// would refuse before moving it (no mail message, missing, no regular file,
/// its backup name taken or too long, unreadable) gets the error lines that
/// run would write, to `errors`, and its status. Returns the highest status
/// of any; a file that would change adds none. A failed write of the listing
/// ends the look with one error line for `listing_name` and status 4.
int check_message_files(int count, char** paths, file_system& fs, int listing, const char* listing_name,
                        std::FILE* errors);

#endif  // MIMEFIX_STORE_CHECK_H_
