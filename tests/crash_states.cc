/*
 * Replays a log of file system calls on a model of a disk and, after each call, builds directories
 * that a crash at that point could leave, for a callback to judge. `disk_model` keeps what is
 * durable apart from what is pending; `choices_of` turns the pending changes into independent
 * choices, `selections` picks combinations of them, and `build` writes each into one temporary
 * directory. The name changes of a directory reach the disk in order, while each block of a file
 * varies on its own. The states share that directory and the `built` map describing it, so they
 * must be built one after another.
 */
#include "crash_states.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// The unit that reaches the disk or not by itself: a write of 200 bytes at offset 4000 touches
// blocks 0 and 1, and either may arrive without the other.
constexpr std::int64_t BLOCK_SIZE = 4096;

struct pending_write {
  std::int64_t offset;
  // Points into the log given to `explore_crash_states`, which must stay in place as long as the
  // model is used.
  const std::string* data;
  std::int64_t length_after;  // the file's length once it was made
};

struct file_object {
  std::string label;  // the name it had first, for reports
  std::string durable;
  unsigned durable_mode = 0600;
  unsigned mode = 0600;
  std::int64_t length = 0;
  std::vector<pending_write> writes;
  std::vector<unsigned> modes;  // changes since the last flush, in order
  // Counts the versions of the durable bytes, so that `build_file` can tell whether a name already
  // holds the current one.
  std::size_t flushes = 0;
};

struct name_change {
  fs_event::kind_type kind;  // RENAME, LINK, CREATE or REMOVE
  std::string from;          // renamed, linked or removed
  std::string to;            // renamed or linked to, or created
  std::size_t file = 0;      // created
};

using names = std::map<std::string, std::size_t>;

// A rename takes the old name away and sets the new one, a link only sets, a removal only takes
// away. A new name that exists already is replaced. A change whose old name is unknown does
// nothing. The file's index is read before the erase, which ends the iterator.
void apply_change(const name_change& change, names& entries) {
  if (change.kind == fs_event::CREATE) {
    entries[change.to] = change.file;
    return;
  }
  const auto found = entries.find(change.from);
  if (found == entries.end()) return;
  const std::size_t file = found->second;
  if (change.kind != fs_event::LINK) entries.erase(found);
  if (change.kind != fs_event::REMOVE) entries[change.to] = file;
}

struct directory_state {
  names durable;
  std::vector<name_change> pending;

  // The names as the running program sees them, durable or not.
  names live() const {
    names entries = durable;
    for (const name_change& change : pending) apply_change(change, entries);
    return entries;
  }
  // Applies the oldest `count` changes and keeps the rest pending; `count` must not exceed their
  // number.
  void make_durable(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) apply_change(pending[k], durable);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
  }
};

// Applies the pending writes in the order they were made, so that a later one wins where two
// overlap. A write beyond the end fills the gap with zeros. The last resize brings the bytes to
// the current length, which a truncation may have made shorter than the writes reached.
void flush(file_object& file) {
  for (const pending_write& w : file.writes) {
    const std::size_t end = static_cast<std::size_t>(w.offset) + w.data->size();
    if (file.durable.size() < end) file.durable.resize(end, '\0');
    file.durable.replace(static_cast<std::size_t>(w.offset), w.data->size(), *w.data);
  }
  file.durable.resize(static_cast<std::size_t>(file.length), '\0');
  file.writes.clear();
  file.durable_mode = file.mode;
  file.modes.clear();
  ++file.flushes;
}

// What the disk holds for sure, and what is pending, after a prefix of the log.
struct disk_model {
  // Names and descriptors refer to files by index, and no file is ever taken out, even when its
  // last name goes: an index stays valid while the vector grows, where a pointer might not.
  std::vector<file_object> files;
  std::map<std::string, directory_state> directories;
  std::map<int, std::size_t> file_of;      // open descriptors of files
  std::map<int, std::string> directory_of; // open descriptors of directories

  void flush_names(const std::string& path) {
    directory_state& dir = directories[path];
    dir.make_durable(dir.pending.size());
  }

  void replay(const fs_event& event) {
    directory_state& dir = directories[event.directory];
    switch (event.kind) {
      case fs_event::RENAME:
      case fs_event::LINK:
        // The `::` is needed, as the member map `directory_of` hides the function here. Each
        // directory has its own queue of pending changes, so a move between two could be kept by
        // one and lost by the other.
        if (::directory_of(event.path) != event.directory) {
          ADD_FAILURE() << "a move from one directory into another is not modelled: " << describe(event);
          break;
        }
        dir.pending.push_back({event.kind, event.path, event.to, 0});
        break;
      case fs_event::CREATE:
        files.push_back(file_object{event.path, "", 0600, 0600, 0, {}, {}});
        file_of[event.fd] = files.size() - 1;
        // A file created with an empty path gets no entry in the directory and is known by its
        // descriptor alone.
        if (!event.path.empty()) dir.pending.push_back({fs_event::CREATE, "", event.path, files.size() - 1});
        break;
      case fs_event::OPEN: {
        // The lookup uses the live names, since an open sees renames that no flush has made
        // durable yet. A name the model does not know leaves the descriptor unmapped, and later
        // calls on it are ignored.
        const names entries = dir.live();
        const auto found = entries.find(event.path);
        if (found != entries.end()) file_of[event.fd] = found->second;
        break;
      }
      case fs_event::OPEN_DIRECTORY:
        directory_of[event.fd] = event.directory;
        break;
      case fs_event::WRITE:
        if (file_object* file = open_file(event.fd)) {
          file->length = std::max(file->length, event.offset + static_cast<std::int64_t>(event.data.size()));
          file->writes.push_back({event.offset, &event.data, file->length});
        }
        break;
      case fs_event::CHANGE_MODE:
        if (file_object* file = open_file(event.fd)) {
          file->mode = event.mode;
          file->modes.push_back(event.mode);
        }
        break;
      case fs_event::SYNC:
        if (event.of_directory) {
          flush_names(directory_of[event.fd]);
        } else if (file_object* file = open_file(event.fd)) {
          flush(*file);
        }
        break;
      case fs_event::SYNC_FILE_SYSTEM:
        // The model takes all its directories and files to be on one file system, so the
        // descriptor given does not matter.
        for (auto& entry : directories) entry.second.make_durable(entry.second.pending.size());
        for (file_object& file : files) flush(file);
        break;
      case fs_event::CLOSE:
        // Descriptor numbers are used again, so the old mapping must go. Closing makes nothing
        // durable: the file keeps its pending writes.
        file_of.erase(event.fd);
        directory_of.erase(event.fd);
        break;
      case fs_event::REMOVE:
        dir.pending.push_back({fs_event::REMOVE, event.path, "", 0});
        break;
      case fs_event::TRUNCATE:
        // A new length becomes durable with the next flush of the file, which cuts or pads the
        // bytes to it.
        if (file_object* file = open_file(event.fd)) file->length = event.offset;
        break;
      // The model keeps no reserved space, owners, access lists, attributes or times, so these
      // calls change nothing in it.
      case fs_event::PREALLOCATE:
      case fs_event::CHANGE_OWNER:
      case fs_event::COPY_ACCESS_CONTROL:
      case fs_event::COPY_ATTRIBUTES:
      case fs_event::SET_TIMES:
        break;
    }
  }

  // Returns null for a descriptor the model does not follow. The pointer holds only until the next
  // CREATE, which may move the files.
  file_object* open_file(int fd) {
    const auto found = file_of.find(fd);
    return found == file_of.end() ? nullptr : &files[found->second];
  }
};

// One pending change whose fate a state chooses: how many of the name
// changes of a directory reached the disk, which version of a block, which
// mode.
struct choice {
  enum kind_type { NAMES, BLOCK, MODE } kind;
  std::size_t file = 0;
  std::int64_t block = 0;
  std::vector<std::size_t> writes;  // of the file's pending writes, those that touch the block
  std::size_t options = 0;          // 0 keeps the durable state; k > 0 the k-th change, or k name changes
  std::string directory;            // whose name changes
};

std::vector<choice> choices_of(const disk_model& model) {
  std::vector<choice> result;
  for (const auto& [path, dir] : model.directories) {
    if (!dir.pending.empty()) result.push_back({choice::NAMES, 0, 0, {}, dir.pending.size() + 1, path});
  }
  for (std::size_t f = 0; f < model.files.size(); ++f) {
    const file_object& file = model.files[f];
    std::map<std::int64_t, std::vector<std::size_t>> blocks;
    for (std::size_t w = 0; w < file.writes.size(); ++w) {
      const pending_write& write = file.writes[w];
      // An empty write touches no block. At offset 0 its last byte would come out as -1, which
      // divides to block 0 and would add a choice that changes nothing.
      if (write.data->empty()) continue;
      const std::int64_t last = write.offset + static_cast<std::int64_t>(write.data->size()) - 1;
      for (std::int64_t b = write.offset / BLOCK_SIZE; b <= last / BLOCK_SIZE; ++b) blocks[b].push_back(w);
    }
    for (auto& [block, writes] : blocks) {
      // Counted before the move below, which empties `writes`.
      const std::size_t options = writes.size() + 1;
      result.push_back({choice::BLOCK, f, block, std::move(writes), options, {}});
    }
    if (!file.modes.empty()) result.push_back({choice::MODE, f, 0, {}, file.modes.size() + 1, {}});
  }
  return result;
}

using selection = std::vector<std::uint32_t>;

// The states to build at one cut: all, or the extremes and a random sample.
std::vector<selection> selections(const std::vector<choice>& choices, std::size_t files,
                                  const exploration_limits& limits, std::uint64_t seed) {
  std::size_t total = 1;
  // Stopping at one past the limit keeps the product from growing with the number of choices. Each
  // choice has at least two options, so a total that has reached the cap stays there.
  for (const choice& c : choices) total = std::min(total * c.options, limits.exhaustive + 1);
  std::vector<selection> result;
  selection s(choices.size(), 0);
  if (total <= limits.exhaustive) {
    for (;;) {
      result.push_back(s);
      // Counts up like an odometer with the first choice turning fastest: options 2 and 3 give 00,
      // 10, 01, 11, 02, 12. When the last wheel wraps, `i` reaches the end and all are listed.
      // Without choices the single empty selection is the result.
      std::size_t i = 0;
      while (i < s.size() && ++s[i] == choices[i].options) s[i++] = 0;
      if (i == s.size()) return result;
    }
  }
  // The two extremes, nothing pending on disk and all of it, are in the set whatever the random
  // draws bring.
  std::set<selection> seen{s};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint32_t>(choices[i].options - 1);
  seen.insert(s);
  // Each file keeps a share of its blocks drawn afresh for every state, so
  // that nearly-none and nearly-all come up as well as half.
  std::mt19937_64 random(seed);
  std::vector<double> share(files);
  // Draws that repeat a state do not enlarge the set, so the number of attempts is bounded too;
  // fewer than `samples` states may come out.
  for (std::size_t attempt = 0; seen.size() < limits.samples && attempt < limits.samples * 20; ++attempt) {
    for (double& x : share) x = std::uniform_real_distribution<double>(0, 1)(random);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const choice& c = choices[i];
      // Name changes draw evenly from 0 up, and never look at `share`, which is empty when there
      // are no files. A block or mode first draws whether it changes at all, then which version:
      // with a share of 0.9 and two writes, the block stays durable with a chance of 0.1 and takes
      // either write with 0.45.
      const bool changed = c.kind == choice::NAMES || std::bernoulli_distribution(share[c.file])(random);
      s[i] = changed ? static_cast<std::uint32_t>(std::uniform_int_distribution<std::size_t>(
                           c.kind == choice::NAMES ? 0 : 1, c.options - 1)(random))
                     : 0;
    }
    seen.insert(s);
  }
  return {seen.begin(), seen.end()};
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the directory of the states holds from the state before: for each
// name, the file and flush whose durable bytes it has, or "" for others.
using built_names = std::map<std::string, std::string>;

// Writes the file `f` of state `s` at `name` within `dir`.
void build_file(const disk_model& model, const std::vector<choice>& choices, const selection& s, std::size_t f,
                const std::string& name, const std::string& dir, built_names& built, std::string& image) {
  const file_object& file = model.files[f];
  std::int64_t length = static_cast<std::int64_t>(file.durable.size());
  unsigned mode = file.durable_mode;
  bool changed = false;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const choice& c = choices[i];
    // A choice of names carries file 0 as a mere default, so without the test of its kind it would
    // count as a change to the first file.
    if (c.file != f || s[i] == 0 || c.kind == choice::NAMES) continue;
    changed = true;
    if (c.kind == choice::MODE) {
      mode = file.modes[s[i] - 1];
    } else {
      // A block that arrived makes the file reach at least to its end, but not past the length the
      // file had after that write. Of 10000 bytes written at once to an empty file, block 1 alone
      // gives a length of 8192, and block 2 alone 10000, not 12288.
      const std::int64_t end = (c.block + 1) * BLOCK_SIZE;
      length = std::max(length, std::min(end, file.writes[c.writes[s[i] - 1]].length_after));
    }
  }
  std::string key;
  // File 3 after two flushes has the key "3 2". Durable bytes and mode change only in `flush`,
  // which counts up, so an equal key means equal content. A changed file stores an empty key,
  // which makes the next durable state write it again.
  if (!changed) (key = std::to_string(f)) += ' ' + std::to_string(file.flushes);
  if (!changed && built[name] == key) return;
  built[name] = key;
  const std::string* bytes = &file.durable;
  if (changed) {
    image.assign(file.durable);
    // Blocks that did not arrive below the new length read as zeros, or as the durable bytes where
    // there were some.
    image.resize(static_cast<std::size_t>(length), '\0');
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const choice& c = choices[i];
      if (c.file != f || s[i] == 0 || c.kind != choice::BLOCK) continue;
      const std::int64_t start = c.block * BLOCK_SIZE;
      const std::int64_t end = std::min(start + BLOCK_SIZE, length);
      for (std::size_t k = 0; k < s[i]; ++k) {
        const pending_write& w = file.writes[c.writes[k]];
        // Only the part of the write inside this block is copied. For 200 bytes at offset 4000 and
        // block 1, `from` is 4096 and `to` at most 4200: 104 bytes, taken from byte 96 of the
        // data.
        const std::int64_t from = std::max(start, w.offset);
        const std::int64_t to = std::min(end, w.offset + static_cast<std::int64_t>(w.data->size()));
        if (from < to) {
          std::memcpy(image.data() + from, w.data->data() + (from - w.offset), static_cast<std::size_t>(to - from));
        }
      }
    }
    bytes = &image;
  }
  std::string target = dir;
  target += '/';
  target += name;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << target << ": " << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, bytes->data(), bytes->size(), 0), static_cast<ssize_t>(bytes->size())) << target;
  // The file was opened without `O_TRUNC`, so the tail of a longer state before has to be cut off
  // here.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes->size())), 0) << target;
  // The mode given to `open` counts only for a file it creates, and the umask narrows it; this
  // sets the exact bits either way.
  ASSERT_EQ(::fchmod(fd, mode), 0) << target;
  ::close(fd);
}

// The entries of each directory of the run's tree that a state holds, by
// its path within the state's directory: "" for the run's, "sub/" below.
std::map<std::string, names> trees_of(const disk_model& model, const std::vector<choice>& choices,
                                      const selection& s, const std::string& run_dir) {
  // For a run in "/t/run", the path "/t/run/a/b" becomes "a/b/". The slash in the test keeps out a
  // neighbour such as "/t/running".
  const auto relative = [&](const std::string& path, std::string& within) {
    if (path == run_dir) {
      within.clear();
      return true;
    }
    if (!path.starts_with(run_dir + "/")) return false;
    within = path.substr(run_dir.size() + 1) + "/";
    return true;
  };
  std::map<std::string, names> trees{{"", {}}};
  std::string within;
  for (const auto& [path, state] : model.directories) {
    if (!relative(path, within)) continue;
    trees[within] = state.durable;
    // The directories between exist, with or without names of the run.
    for (std::size_t slash = within.find('/'); slash + 1 < within.size(); slash = within.find('/', slash + 1)) {
      // The lookup alone creates the entry and leaves an existing one as it is. For "a/b/" it adds
      // "a/" and stops at the last slash. For the run's own "", `find` gives `npos`, which wraps
      // to 0 when 1 is added, and the loop does not run.
      trees[within.substr(0, slash + 1)];
    }
  }
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const choice& c = choices[i];
    if (c.kind != choice::NAMES || !relative(c.directory, within)) continue;
    const std::vector<name_change>& pending = model.directories.at(c.directory).pending;
    for (std::size_t k = 0; k < s[i]; ++k) apply_change(pending[k], trees[within]);
  }
  return trees;
}

// Makes `dir` hold the state `s` of the run's directory and of those below
// it. Files of the state before are overwritten in place, not replaced, and
// not at all when they already hold the same durable bytes: far less to
// write, allocate and free (and for other tests to wait on), for the same
// names, bytes and bits.
void build(const disk_model& model, const std::vector<choice>& choices, const selection& s,
           const std::string& run_dir, const std::string& dir, built_names& built, std::string& image) {
  const std::map<std::string, names> trees = trees_of(model, choices, s, run_dir);
  // The map's order puts "a/" before "a/b/", so a parent directory exists before `mkdir` is called
  // for its child.
  for (const auto& [within, entries] : trees) {
    const std::string here = dir + "/" + within;
    if (!within.empty()) {
      ASSERT_TRUE(::mkdir(here.c_str(), 0700) == 0 || errno == EEXIST) << here << ": " << std::strerror(errno);
    }
    std::set<std::string> kept;
    for (const auto& [path, f] : entries) kept.insert(base_name(path));
    for (const auto& item : std::filesystem::directory_iterator(here)) {
      const std::string name = item.path().filename();
      if (kept.contains(name) || trees.contains(within + name + "/")) continue;
      ::unlink(item.path().c_str());
      // The record must go with the file, or a later state with the same key would skip writing a
      // file that is no longer there.
      built.erase(within + name);
    }
    for (const auto& [path, f] : entries) {
      build_file(model, choices, s, f, within + base_name(path), dir, built, image);
      // A failed assertion returns from `build_file` only, so each caller has to look for it and
      // stop.
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

std::string describe(const disk_model& model, const std::vector<choice>& choices, const selection& s) {
  std::string text;
  char line[200];
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const choice& c = choices[i];
    // Name changes are reported even when none arrived, while blocks and modes left at their
    // durable state are passed over.
    if (c.kind == choice::NAMES) {
      std::snprintf(line, sizeof line, "  %u of the %zu pending name changes in %s reached the disk\n", s[i],
                    model.directories.at(c.directory).pending.size(), c.directory.c_str());
      text += line;
    } else if (s[i] != 0) {
      const file_object& file = model.files[c.file];
      if (c.kind == choice::MODE) {
        std::snprintf(line, sizeof line, "  file first named %s: mode %04o\n", file.label.c_str(), file.modes[s[i] - 1]);
      } else {
        std::snprintf(line, sizeof line, "  file first named %s: block %lld as after its write %u of %zu\n",
                      file.label.c_str(), static_cast<long long>(c.block), s[i], c.writes.size());
      }
      text += line;
    }
  }
  return text;
}

}  // namespace

crash_report explore_crash_states(const std::string& run_dir, const std::vector<stored_file>& before,
                                  const std::vector<fs_event>& log, const state_check& check,
                                  const exploration_limits& limits) {
  crash_report report;
  disk_model model;
  for (const stored_file& stored : before) {
    const std::string path = run_dir + "/" + stored.name;
    // What was there before the run counts as fully durable: both modes are equal and nothing is
    // pending.
    model.files.push_back(file_object{path, stored.bytes, stored.mode, stored.mode,
                                      static_cast<std::int64_t>(stored.bytes.size()), {}, {}});
    model.directories[directory_of(path)].durable[path] = model.files.size() - 1;
  }
  temp_dir state;
  built_names built;
  std::string image;
  // One more cut than calls: cut 0 is the directory before the first call, and the last cut comes
  // after the whole log.
  for (std::size_t cut = 0; cut <= log.size(); ++cut) {
    if (cut > 0) model.replay(log[cut - 1]);
    ++report.cut_points;
    const std::vector<choice> choices = choices_of(model);
    // Adding the cut gives each cut its own random draws, while the same `seed` leads to the same
    // ones again.
    for (const selection& s : selections(choices, model.files.size(), limits, limits.seed * 1000003 + cut)) {
      build(model, choices, s, run_dir, state.dir, built, image);
      if (testing::Test::HasFatalFailure()) return report;
      ++report.states;
      // An empty verdict means the state is acceptable. The check must leave the files as they
      // are, because `built` goes on vouching for their content in the next state.
      const std::string verdict = check(state.dir, cut == log.size());
      if (verdict.empty()) continue;
      // Every failure is counted, but only the first is described.
      if (report.failures++ != 0) continue;
      char line[200];
      std::snprintf(line, sizeof line, "cut after call %zu of %zu%s\n", cut, log.size(),
                    cut == log.size() ? " (the run has returned)" : "");
      report.first_failure = line + describe(model, choices, s) + "  found: " + verdict + "\ncalls:\n";
      for (std::size_t i = 0; i < cut; ++i) {
        // The buffer takes just the number; the description is appended as a string, so a long
        // path is not cut off.
        std::snprintf(line, sizeof line, "  %zu. ", i + 1);
        report.first_failure += line + describe(log[i]) + "\n";
      }
    }
  }
  return report;
}
