#pragma once
// Before the agent changes a file, the workspace's files are snapshotted so
// that undoing its entry can put them back, whether the change went through
// an edit or a command. The snapshots live in a shadow git repository of the
// workspace's own under ~/.tavrel/checkpoints/<workspace id>/: a bare
// repository whose work tree is the workspace, set when it is opened, so that
// nothing is ever written into the workspace or the user's own .git (which is
// never read as a repository either). Tracked and untracked files that the
// workspace's .gitignore does not ignore are kept; ignored paths, files over
// the size limit and nested repositories are left out and listed.
//
// Every call is blocking disk work, self-contained (it opens and frees its own
// libgit2 handles) and touches no state shared with the event loop, so a
// caller may run it on a worker thread; one store must not serve two calls at
// once, and two stores of one workspace (two sessions) working at the same
// moment make the later fail on the repository's lock files rather than mix
// their snapshots.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/util/workspace/workspace_path.h"

namespace tavrel::checkpoints {

// The checkpoint store could not do its work; the message is the user's.
class CheckpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stable id of a workspace: the first 16 hex digits of the SHA-256 of its
// resolved path.
std::string workspace_id(const std::string& workspace);

struct LeftOut {
  std::string path;    // workspace-relative; a folder ends with "/"
  std::string reason;  // "ignored", "larger than 1 MiB", "a git repository of its own"
};

struct Checkpoint {
  std::string id;  // the snapshot's commit id
  std::size_t files = 0;
  std::vector<LeftOut> left_out;  // sorted by path; ignored folders once, not file by file
};

struct RestoreResult {
  std::vector<std::string> restored;  // changed or deleted since, written back (workspace-relative, sorted)
  std::vector<std::string> removed;   // created since, removed
  std::string before_restore;         // a checkpoint of the files as they were just before
};

struct CheckpointLimits {
  std::uintmax_t max_file_bytes = 1024 * 1024;
  std::size_t max_left_out_listed = 200;  // further ones are counted in the last entry
  std::size_t max_files = 50'000;         // a larger workspace (a home folder opened by mistake) gets none
};

class CheckpointStore {
 public:
  // `checkpoints_folder`: the folder holding one shadow repository per
  // workspace (~/.tavrel/checkpoints in the server). The workspace's folders
  // off limits (the server's own ~/.tavrel when the home folder is the
  // workspace) and the checkpoints folder are neither kept nor restored.
  // Creates nothing yet.
  CheckpointStore(const workspace::Workspace& workspace, std::filesystem::path checkpoints_folder,
                  CheckpointLimits limits = {});

  // The shadow repository's folder (created on the first snapshot, 0700).
  const std::filesystem::path& repository_folder() const { return gitdir_; }

  // Snapshots the workspace's files now. `label` is the commit's message.
  Checkpoint snapshot(const std::string& label);

  // Puts back the files of `checkpoint_id`: files changed or deleted since
  // are written back, files created since removed; ignored paths, left-out
  // files and nested repositories are untouched.
  RestoreResult restore(const std::string& checkpoint_id);

 private:
  std::filesystem::path root_;
  std::filesystem::path gitdir_;
  std::vector<std::string> off_limits_;  // relative to the workspace: left out, never restored
  CheckpointLimits limits_;
};

// ~/.tavrel/checkpoints, created 0700.
std::filesystem::path default_checkpoints_folder();

}  // namespace tavrel::checkpoints
