// The states a power cut could leave on disk at any moment of a run, built
// one by one from the run's log (recording_file_system.h) for a check.
//
// The model, a weak one that real file systems meet:
// - Before the run every file and name in the run's directory, and in the
//   directories below it, is on stable storage.
// - A file's data is durable only once the file is flushed (a `sync` of a
//   descriptor of it). Until then each 4 KiB block written since the last
//   flush holds, independently of every other block, either what it held at
//   that flush or what it held after any one of the writes to it since:
//   any subset of the blocks, in any order, may have reached the disk.
// - The file's length is its length at the last flush, or more: the end of
//   the furthest block kept as written. A block inside that length that was
//   not kept reads as it was at the flush, or as zeros where the file was
//   shorter then (a hole, as a new file's unwritten blocks read).
// - Space preallocated for a file is neither bytes nor length of it, in
//   any state. A truncation sets the length that the next flush makes
//   durable; until then the length is as without it.
// - Permission bits are the file's metadata: the bits of the last flush, or
//   those of any change since. Owner, ACL and attribute changes are logged
//   but not built; the check looks at names, bytes and bits only.
// - Renames, creations and removals of names are durable only once their
//   directory is flushed (a `sync` of a descriptor from `open_directory`).
//   Until then any prefix of them, in the order they were made, may have
//   reached the disk; each is whole or absent (a rename is one change).
// - A run never moves a file from one directory into another: a log that
//   does fails the test, as a rename across directories is not modelled.
// - `sync_file_system` makes everything durable.
// - Opens, closes, reads and write-back hints change nothing durable.
//
// A cut falls before the first logged call or after any one of them. At
// each cut every combination of what the pending changes may have left is
// a state; when there are more than `exhaustive`, a seeded random sample
// of `samples` distinct ones is taken, always with the two extremes
// (nothing pending reached the disk; everything did).
#ifndef MIMEFIX_TESTS_CRASH_STATES_H_
#define MIMEFIX_TESTS_CRASH_STATES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "recording_file_system.h"

/// A file in the run's directory, or below it, before the run, on stable
/// storage.
struct stored_file {
  std::string name;  ///< within the directory, such as "m.msg" or "sub/12"
  std::string bytes;
  unsigned mode = 0600;
};

/// How far to go at each cut.
struct exploration_limits {
  std::size_t exhaustive = 1024;  ///< at most this many states: all of them
  std::size_t samples = 300;      ///< otherwise this many, drawn at random
  std::uint64_t seed = 11;
};

/// What an exploration did and found.
struct crash_report {
  std::size_t cut_points = 0;
  std::size_t states = 0;    ///< states built and handed to the check
  std::size_t failures = 0;  ///< states the check refused
  /// The first refused state: the cut, what reached the disk, what the
  /// check said and the calls up to the cut; empty when none was refused.
  std::string first_failure;
};

/// Checks one state, held by the directory `dir` (the run's directory as
/// the disk could hold it, with the directories below it that the run
/// named; the check must not change it). `run_over`: the
/// cut comes after the run's last call, so the run has returned. Returns
/// an empty string, or what is wrong.
using state_check = std::function<std::string(const std::string& dir, bool run_over)>;

/// Builds every state (or the sample) of every cut of the run logged in
/// `log`, made in `run_dir` where `before` was, and has each checked. Each
/// is built in a temporary directory, emptied for it, as the names of
/// `run_dir` with their bytes and permission bits, and those of a directory
/// below it in the same directory below the temporary one; names elsewhere
/// are followed but not built.
crash_report explore_crash_states(const std::string& run_dir, const std::vector<stored_file>& before,
                                  const std::vector<fs_event>& log, const state_check& check,
                                  const exploration_limits& limits = {});

#endif  // MIMEFIX_TESTS_CRASH_STATES_H_
