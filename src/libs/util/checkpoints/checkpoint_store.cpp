/*
 * Keeps checkpoints of a workspace as commits in a bare libgit2 repository of its own, in a folder
 * named by a hash of the workspace's root. snapshot() brings the repository's saved index up to
 * date with the files, commits its tree on HEAD and writes the paths it left out into the commit
 * message. restore() takes a snapshot of the present state first, compares that tree with the
 * wanted one, removes files created since and checks out those that differ, using the left-out
 * list to spare files the checkpoint never held. Both open the repository anew through
 * open_shadow, so the state they share lies on disk: the index, HEAD and the objects.
 */
#include "libs/util/checkpoints/checkpoint_store.h"

#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "libs/util/paths.h"
#include "libs/util/workspace/libgit2_handles.h"
#include "libs/util/workspace/workspace_path.h"

namespace tavrel::checkpoints {
namespace {

namespace fs = std::filesystem;
using namespace tavrel::workspace;

// Part of the stored format: snapshot() writes this line and read_left_out() searches for it, so
// with another wording the lists of existing checkpoints would no longer be found.
constexpr const char* kLeftOutHeader = "Left out:";
constexpr const char* kNestedRepository = "a git repository of its own";
constexpr const char* kIgnored = "ignored";

// Created (with parents) for the user alone.
void make_private_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw CheckpointError("The checkpoint folder " + p.string() + " could not be made: " + ec.message() + ".");
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// libgit2 writes its files with the process's umask; the repository's files
// are the user's alone. Objects come 0600/0700 from the loose backend below,
// so their folder is walked only once, after the repository is made.
void make_private_tree(const fs::path& gitdir, bool with_objects = false) {
  std::error_code ec;
  fs::permissions(gitdir, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (auto it = fs::recursive_directory_iterator(gitdir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // symlink_status describes the entry itself, so a link is neither a folder nor a regular file
    // here and its target's permissions stay untouched.
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::replace, ec);
      // The "objects" folder itself still gets its permissions; just its contents are skipped,
      // which keeps the cost of a snapshot from growing with the number of stored objects.
      if (!with_objects && it.depth() == 0 && it->path().filename() == "objects") it.disable_recursion_pending();
    } else if (fs::is_regular_file(st)) {
      fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    }
  }
}

// libgit2 keeps the last error per thread, so this has to run before another libgit2 call can
// replace it.
std::string git_message(const char* what) {
  const git_error* e = git_error_last();
  return std::string(what) + ": " + (e && e->message ? e->message : "unknown libgit2 error");
}

void check(int rc, const char* what) {
  if (rc < 0) throw CheckpointError(git_message(what));
}

// Paths in the commit message, one a line: backslash and LF escaped.
std::string escape_path(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Reads escapes in pairs from the left: two backslashes followed by "n" give one backslash and
// "n", not a line feed. A single backslash at the very end is kept.
std::string unescape_path(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      out += p[i + 1] == 'n' ? '\n' : p[i + 1];
      ++i;
    } else {
      out += p[i];
    }
  }
  return out;
}

// Members are destroyed in reverse order, so `repo` is freed while `lib` still exists; keep them
// in this order.
struct Shadow {
  Libgit2 lib;
  RepositoryPtr repo;
};

// Opens the repository at `gitdir`, making it first when it has no HEAD, and ties it to `root` for
// this one use. The object store, the work tree and the off-limits rules are set on the open
// handle, so they must be applied at each opening.
std::unique_ptr<Shadow> open_shadow(const fs::path& gitdir, const fs::path& root,
                                    const std::vector<std::string>& off_limits) {
  auto shadow = std::make_unique<Shadow>();
  make_private_folder(gitdir.parent_path());
  std::error_code ec;
  if (!fs::exists(gitdir / "HEAD", ec)) {
    make_private_folder(gitdir);
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    // Bare: initialising with a work tree writes a ".git" link file into it.
    opts.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
    git_repository* created = nullptr;
    check(git_repository_init_ext(&created, gitdir.c_str(), &opts), "The checkpoint repository could not be made");
    // Frees the handle used for setting up at the end of this block, before the repository is
    // opened again below.
    RepositoryPtr owned(created);
    git_config* config = nullptr;
    check(git_repository_config(&config, created), "The checkpoint repository could not be set up");
    // Files are kept byte for byte: no line-end conversion, whatever the
    // user's global settings or the workspace's .gitattributes say.
    git_config_set_bool(config, "core.autocrlf", 0);
    git_config_set_string(config, "core.safecrlf", "false");
    git_config_free(config);
    make_private_folder(gitdir / "info");
    // Git ranks info/attributes above the workspace's .gitattributes files, so this line switches
    // off text conversion, ident expansion and filter drivers for every path.
    std::FILE* f = std::fopen((gitdir / "info" / "attributes").c_str(), "w");
    if (f) {
      std::fputs("* -text -ident -filter\n", f);
      std::fclose(f);
    }
    make_private_tree(gitdir, true);
  }
  git_repository* repo = nullptr;
  check(git_repository_open_bare(&repo, gitdir.c_str()), "The checkpoint repository could not be opened");
  shadow->repo.reset(repo);
  // A new object database starts without backends. It gets a loose one that creates folders as
  // 0700 and files as 0600, which is why later calls of make_private_tree can skip the objects.
  git_odb* odb = nullptr;
  check(git_odb_new(&odb), "The checkpoint repository could not be opened");
  OdbPtr owned_odb(odb);
  git_odb_backend* loose = nullptr;
  check(git_odb_backend_loose(&loose, (gitdir / "objects").c_str(), -1, 0, 0700, 0600),
        "The checkpoint repository could not be opened");
  if (git_odb_add_backend(odb, loose, 1) < 0) {
    // The database owns the backend once it has been added; after a failed add it still has to be
    // freed here.
    loose->free(loose);
    throw CheckpointError(git_message("The checkpoint repository could not be opened"));
  }
  // The repository takes its own reference, so owned_odb may drop its one when this function
  // returns.
  check(git_repository_set_odb(repo, odb), "The checkpoint repository could not be opened");
  // The work tree is set in memory only (no link file, no config entry).
  check(git_repository_set_workdir(repo, root.c_str(), 0), "The checkpoint repository could not be opened");
  // A workspace holding the checkpoints (the home folder opened as one) would
  // otherwise snapshot the shadow repositories into themselves, and restoring
  // would put back the server's own files (its sessions) as they were.
  for (const auto& folder : off_limits)
    check(git_ignore_add_rule(repo, ("/" + folder + "/\n").c_str()), "The checkpoint repository could not be opened");
  return shadow;
}

// A failed query counts as not ignored.
bool ignored_now(git_repository* repo, const std::string& rel) {
  int ignored = 0;
  return git_ignore_path_is_ignored(&ignored, repo, rel.c_str()) == 0 && ignored != 0;
}

// Handed to add_filter through libgit2's void pointer. The pointers refer to locals of snapshot()
// and members of the store, which outlive the git_index_add_all call.
struct AddPayload {
  const fs::path* root;
  std::uintmax_t max_bytes;
  std::vector<LeftOut>* left_out;
  std::size_t files;  // in the index, counting those added
  std::size_t max_files;
};

// Called by git_index_add_all before it adds a path: 0 adds it, a positive value skips it, and a
// negative one stops the whole run with that code.
int add_filter(const char* path, const char*, void* payload) {
  auto* p = static_cast<AddPayload*>(payload);
  const std::string rel = path;
  if (!rel.empty() && rel.back() == '/') {  // a folder holding a .git: another repository
    p->left_out->push_back({rel, kNestedRepository});
    return 1;
  }
  struct stat st {};
  // lstat measures the entry itself, so a link to a huge file is still kept as a link. A file of
  // exactly max_bytes is kept; one byte more leaves it out.
  if (::lstat((*p->root / rel).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > p->max_bytes) {
    p->left_out->push_back({rel, fmt::format("larger than {}", p->max_bytes == 1024 * 1024 ? std::string("1 MiB")
                                                                  : std::to_string(p->max_bytes) + " bytes")});
    return 1;
  }
  // With max_files 2 and an empty index, the third file makes the count 3 and ends the run.
  return ++p->files > p->max_files ? GIT_EUSER : 0;
}

// Gets back the list that snapshot() put in the commit message. A message without the header means
// that nothing was left out.
std::vector<LeftOut> read_left_out(const git_commit* commit) {
  std::vector<LeftOut> out;
  std::string_view message = git_commit_message(commit);
  const auto at = message.find(std::string("\n") + kLeftOutHeader + "\n");
  if (at == std::string_view::npos) return out;
  // Skips the LF before the header, the nine characters of "Left out:" and the LF after it, eleven
  // in all, to stand on the first entry.
  message.remove_prefix(at + std::string_view(kLeftOutHeader).size() + 2);
  while (!message.empty()) {
    const auto end = message.find('\n');
    const std::string_view line = message.substr(0, end);
    const auto tab = line.find('\t');
    if (tab != std::string_view::npos) out.push_back({unescape_path(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return out;
}

// An entry ending in "/" covers everything below it: "build/" covers "build/a.o" but not
// "build.txt". Without the slash an entry covers just the path equal to it.
bool covered_by(const std::vector<LeftOut>& left_out, const std::string& rel) {
  return std::any_of(left_out.begin(), left_out.end(), [&](const LeftOut& l) {
    return l.path == rel || (!l.path.empty() && l.path.back() == '/' && rel.rfind(l.path, 0) == 0);
  });
}

// Removes a file created since the checkpoint, only when every folder on its
// way is a real folder inside the workspace (no link leading elsewhere), and
// then the folders it leaves empty that the checkpoint did not hold.
bool remove_created(const fs::path& root, const std::string& rel, git_tree* checkpoint_tree) {
  fs::path p = root;
  const fs::path relpath(rel);
  for (auto it = relpath.begin(); it != relpath.end(); ++it) {
    if (std::next(it) == relpath.end()) break;
    p /= *it;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  if (::unlink((root / relpath).c_str()) != 0) return false;
  // Climbs from the innermost folder: after "a/b/c.txt" it tries "a/b", then "a". It stops at a
  // folder the checkpoint holds, or at one rmdir refuses, as it does when something is left
  // inside.
  for (fs::path folder = relpath.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    git_tree_entry* entry = nullptr;
    if (git_tree_entry_bypath(&entry, checkpoint_tree, folder.generic_string().c_str()) == 0) {
      git_tree_entry_free(entry);
      break;
    }
    if (::rmdir((root / folder).c_str()) != 0) break;
  }
  return true;
}

// libgit2's checkout follows a link met on the way to a file it writes. A
// link standing where the checkpoint had a folder is not in the checkpoint,
// so it goes before anything is written through it; a path whose way cannot
// be cleared is not restored.
bool clear_way(const fs::path& root, const std::string& rel) {
  fs::path p = root;
  const fs::path relpath(rel);
  for (auto it = relpath.begin(); it != relpath.end(); ++it) {
    // The last part is the file itself, which is left to the checkout; just the folders leading to
    // it are examined.
    if (std::next(it) == relpath.end()) break;
    p /= *it;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return true;  // missing: checkout makes the folders
    if (S_ISLNK(st.st_mode) && ::unlink(p.c_str()) != 0) return false;
    // `st` still describes the link just removed. Nothing remains below that point, so checkout
    // will make the rest of the way as real folders.
    if (S_ISLNK(st.st_mode)) return true;
  }
  return true;
}

}  // namespace

// Links are resolved before hashing, so different spellings of one folder give the same id. The id
// is the first 8 bytes of the SHA-256 as 16 hex digits; changing how it is made would cut
// workspaces off from their existing checkpoints.
std::string workspace_id(const std::string& workspace) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(workspace, ec), ec);
  if (ec) resolved = fs::absolute(workspace).lexically_normal();
  const std::string text = resolved.string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < 8 && i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Makes the folder as well as naming it, and throws CheckpointError when it cannot be made.
fs::path default_checkpoints_folder() {
  const fs::path folder = fs::path(getGlobalFolderPath()) / "checkpoints";
  make_private_folder(folder);
  return folder;
}

// Works out paths and leaves the repository to the first snapshot. The checkpoints folder joins
// the off-limits folders before the workspace is resolved, so that open_shadow can turn it into an
// ignore rule. A path that cannot be resolved surfaces as a CheckpointError.
CheckpointStore::CheckpointStore(const Workspace& workspace, fs::path checkpoints_folder, CheckpointLimits limits)
    : limits_(limits) {
  Workspace with_store = workspace;
  with_store.off_limits.push_back(checkpoints_folder.string());
  try {
    ResolvedWorkspace resolved = resolve_workspace(with_store);
    root_ = std::move(resolved.root);
    off_limits_ = std::move(resolved.off_limits);
  } catch (const WorkspacePathError& e) {
    throw CheckpointError(e.what());
  }
  gitdir_ = checkpoints_folder / workspace_id(root_.string());
}

Checkpoint CheckpointStore::snapshot(const std::string& label) {
  auto shadow = open_shadow(gitdir_, root_, off_limits_);
  git_repository* repo = shadow->repo.get();
  git_index* raw_index = nullptr;
  check(git_repository_index(&raw_index, repo), "The checkpoint's file list could not be read");
  IndexPtr index(raw_index);
  // The index was saved by the previous snapshot, which lets libgit2 pass over unchanged files
  // without storing them again.
  check(git_index_read(raw_index, 0), "The checkpoint's file list could not be read");

  // Entries of an earlier snapshot whose file is gone, no longer a plain
  // file or link, grown past the limit, or ignored by now.
  std::vector<std::string> stale;
  // These must go before the add: add_filter merely skips a file grown too large, which would
  // leave its older content in the new snapshot. Paths are collected first because removing an
  // entry shifts the positions of those after it.
  for (std::size_t i = 0, n = git_index_entrycount(raw_index); i < n; ++i) {
    const std::string rel = git_index_get_byindex(raw_index, i)->path;
    struct stat st {};
    if (::lstat((root_ / rel).c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ||
        (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limits_.max_file_bytes) ||
        ignored_now(repo, rel))
      stale.push_back(rel);
  }
  for (const auto& rel : stale) git_index_remove_bypath(raw_index, rel.c_str());

  std::vector<LeftOut> left_out;
  // The count is taken after the stale entries are gone, so that they do not use up max_files.
  AddPayload payload{&root_, limits_.max_file_bytes, &left_out, git_index_entrycount(raw_index), limits_.max_files};
  git_strarray all{nullptr, 0};
  const int added = git_index_add_all(raw_index, &all, GIT_INDEX_ADD_DEFAULT, add_filter, &payload);
  // GIT_EUSER is negative too, so it is tested before check() would report it with the general
  // message. The index has changed in memory alone, and throwing here leaves the saved one as it
  // was.
  if (added == GIT_EUSER)
    throw CheckpointError(fmt::format("The workspace holds more than {} files, too many for a checkpoint; none was taken.",
                                      limits_.max_files));
  check(added, "The workspace's files could not be snapshotted");

  // Ignored paths, a folder once rather than each file in it.
  git_status_options status_opts = GIT_STATUS_OPTIONS_INIT;
  status_opts.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  status_opts.flags = GIT_STATUS_OPT_INCLUDE_IGNORED | GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* raw_status = nullptr;
  if (git_status_list_new(&raw_status, repo, &status_opts) == 0) {
    StatusListPtr status(raw_status);
    for (std::size_t i = 0, n = git_status_list_entrycount(raw_status); i < n; ++i) {
      const git_status_entry* e = git_status_byindex(raw_status, i);
      // Ignored paths are recorded because ignore rules can change: restore() needs to know that
      // such a file existed outside the checkpoint rather than being created after it.
      if ((e->status & GIT_STATUS_IGNORED) && e->index_to_workdir)
        left_out.push_back({e->index_to_workdir->new_file.path, kIgnored});
    }
  }
  std::sort(left_out.begin(), left_out.end(), [](const LeftOut& a, const LeftOut& b) { return a.path < b.path; });

  git_oid tree_id, commit_id;
  check(git_index_write_tree(&tree_id, raw_index), "The snapshot could not be written");
  git_tree* raw_tree = nullptr;
  check(git_tree_lookup(&raw_tree, repo, &tree_id), "The snapshot could not be written");
  TreePtr tree(raw_tree);
  git_signature* raw_sig = nullptr;
  check(git_signature_now(&raw_sig, "Tavrel", "tavrel@localhost"), "The snapshot could not be written");
  SignaturePtr sig(raw_sig);
  // Stays empty for the first checkpoint, when HEAD names no commit yet, and the commit is then
  // made with no parents. Later ones follow the current HEAD, which keeps earlier checkpoints
  // reachable.
  CommitPtr parent;
  git_oid head_id;
  if (git_reference_name_to_id(&head_id, repo, "HEAD") == 0) {
    git_commit* raw_parent = nullptr;
    if (git_commit_lookup(&raw_parent, repo, &head_id) == 0) parent.reset(raw_parent);
  }
  std::string message = label.empty() ? std::string("Checkpoint") : label;
  message += "\n";
  if (!left_out.empty()) {
    message += std::string("\n") + kLeftOutHeader + "\n";
    for (const auto& l : left_out) message += escape_path(l.path) + "\t" + l.reason + "\n";
  }
  const git_commit* parents[1] = {parent.get()};
  check(git_commit_create(&commit_id, repo, "HEAD", sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                          parent ? 1 : 0, parents),
        "The snapshot could not be written");
  check(git_index_write(raw_index), "The checkpoint's file list could not be saved");
  // The index, the reference and other files just written carry the process's umask, so they are
  // made private again.
  make_private_tree(gitdir_);

  Checkpoint out;
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &commit_id);
  out.id = hex;
  out.files = git_index_entrycount(raw_index);
  // Shortens the returned list alone; the commit message already has the full one, which restore()
  // relies on. With a limit of 100 and 130 paths, 100 stay and a last entry says "... and 30
  // more".
  if (left_out.size() > limits_.max_left_out_listed) {
    const std::size_t more = left_out.size() - limits_.max_left_out_listed;
    left_out.resize(limits_.max_left_out_listed);
    left_out.push_back({fmt::format("... and {} more", more), "left out"});
  }
  out.left_out = std::move(left_out);
  return out;
}

// Puts back the files as the checkpoint holds them, and returns the id of a snapshot taken just
// before, from which the restore can itself be undone. If that snapshot fails, the exception
// leaves the workspace's files as they are.
RestoreResult CheckpointStore::restore(const std::string& checkpoint_id) {
  std::error_code ec;
  // Tested before open_shadow, which would otherwise make an empty repository for a workspace that
  // has none.
  if (!fs::exists(gitdir_ / "HEAD", ec)) throw CheckpointError("This workspace has no checkpoints.");
  git_oid wanted;
  // A full id is required; abbreviated ones are refused.
  if (checkpoint_id.size() != GIT_OID_HEXSZ || git_oid_fromstr(&wanted, checkpoint_id.c_str()) != 0)
    throw CheckpointError("There is no checkpoint " + checkpoint_id + ".");
  {
    // The id is looked up before snapshot() runs, so an unknown one does not add a needless
    // commit. The block closes this handle before snapshot() opens its own.
    auto shadow = open_shadow(gitdir_, root_, off_limits_);
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, shadow->repo.get(), &wanted) != 0)
      throw CheckpointError("There is no checkpoint " + checkpoint_id + ".");
    git_commit_free(raw);
  }
  RestoreResult result;
  result.before_restore = snapshot("Before restoring " + checkpoint_id).id;

  auto shadow = open_shadow(gitdir_, root_, off_limits_);
  git_repository* repo = shadow->repo.get();
  git_commit *raw_target = nullptr, *raw_now = nullptr;
  git_oid now_id;
  check(git_oid_fromstr(&now_id, result.before_restore.c_str()), "The checkpoint could not be read");
  check(git_commit_lookup(&raw_target, repo, &wanted), "The checkpoint could not be read");
  CommitPtr target(raw_target);
  check(git_commit_lookup(&raw_now, repo, &now_id), "The checkpoint could not be read");
  CommitPtr now(raw_now);
  git_tree *raw_target_tree = nullptr, *raw_now_tree = nullptr;
  check(git_commit_tree(&raw_target_tree, target.get()), "The checkpoint could not be read");
  TreePtr target_tree(raw_target_tree);
  check(git_commit_tree(&raw_now_tree, now.get()), "The checkpoint could not be read");
  TreePtr now_tree(raw_now_tree);

  git_diff* raw_diff = nullptr;
  // The comparison runs from the present to the checkpoint: a file created since shows as deleted,
  // one deleted since as added, and an edited one as modified.
  check(git_diff_tree_to_tree(&raw_diff, repo, now_tree.get(), target_tree.get(), nullptr),
        "The checkpoint could not be compared");
  DiffPtr diff(raw_diff);
  const std::vector<LeftOut> left_out_then = read_left_out(target.get());
  std::vector<std::string> to_restore, to_remove;
  for (std::size_t i = 0, n = git_diff_num_deltas(raw_diff); i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(raw_diff, i);
    if (d->status == GIT_DELTA_DELETED) {  // in the files now, not in the checkpoint
      const std::string rel = d->old_file.path;
      // Suppose "build/" was ignored at the checkpoint and the rule has since been dropped:
      // "build/a.o" now looks newly created, though it was there all along. The recorded list
      // keeps it from being removed.
      if (!covered_by(left_out_then, rel)) to_remove.push_back(rel);
    } else {
      const std::string rel = d->new_file.path;
      // A path ignored by now was not stored by the snapshot above, so overwriting it would lose
      // its present content for good.
      if (!ignored_now(repo, rel)) to_restore.push_back(rel);
    }
  }

  // Removal comes before checkout so that a new file "a" no longer stands where the checkpoint
  // needs a folder for "a/b".
  for (const auto& rel : to_remove)
    if (remove_created(root_, rel, target_tree.get())) result.removed.push_back(rel);
  std::erase_if(to_restore, [&](const std::string& rel) { return !clear_way(root_, rel); });
  // libgit2 takes an empty path list to mean the whole tree, so the checkout must be skipped when
  // nothing is to be restored.
  if (!to_restore.empty()) {
    std::vector<char*> paths;
    // The pointers lead into the strings of to_restore, which must not change or move until the
    // checkout is done.
    for (auto& p : to_restore) paths.push_back(p.data());
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    // Paths are matched literally, so a file named "a*" does not also select "ab". The index is
    // left as the snapshot before the restore saved it, and the next snapshot picks up the
    // restored files as changes.
    opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH | GIT_CHECKOUT_DONT_UPDATE_INDEX;
    opts.paths = {paths.data(), paths.size()};
    check(git_checkout_tree(repo, reinterpret_cast<const git_object*>(target.get()), &opts),
          "The checkpoint's files could not be written back");
  }
  make_private_tree(gitdir_);
  result.restored = std::move(to_restore);
  std::sort(result.restored.begin(), result.restored.end());
  std::sort(result.removed.begin(), result.removed.end());
  return result;
}

}  // namespace tavrel::checkpoints
