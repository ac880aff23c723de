// Layer 4, store: what a repaired file keeps of its original besides its bytes.
#ifndef MIMEFIX_STORE_PROTECTION_H_
#define MIMEFIX_STORE_PROTECTION_H_

#include "platform/file_system.h"

/// Gives the new file `to` the protection of the original `from`, described
/// by `original`: owner and group, the permission bits, the access ACL and
/// the other extended attributes. Fails (EPERM) when the file does not show
/// the original's owner and group afterwards, so that nobody's message
/// becomes another's. Fails when the ACL cannot be set, or the bits, unless
/// the file system has none to set (ENOSYS, EOPNOTSUPP, EPERM) and the file
/// already has no bit the original lacks; refused attributes are no failure.
int copy_protection(file_system& fs, int from, int to, const file_status& original);

/// Gives the new file `to` the access and modification times of `original`,
/// to the nanosecond; a file system that refuses them is no failure.
int copy_times(file_system& fs, int to, const file_status& original);

#endif  // MIMEFIX_STORE_PROTECTION_H_
