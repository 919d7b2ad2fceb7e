#pragma once
// Owning handles for the libgit2 objects the workspace tools and the
// checkpoints use, and the library's process-wide set-up (reference counted
// by libgit2, so each user holds one Libgit2 for as long as it calls it).

#include <git2.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tavrel::workspace {

class Libgit2 {
 public:
  Libgit2() { git_libgit2_init(); }
  ~Libgit2() { git_libgit2_shutdown(); }
  Libgit2(const Libgit2&) = delete;
  Libgit2& operator=(const Libgit2&) = delete;
};

// Throws std::runtime_error with libgit2's own message when `rc` < 0.
inline int git_check(int rc, const char* what) {
  if (rc < 0) {
    const git_error* e = git_error_last();
    throw std::runtime_error(std::string(what) + ": " + (e && e->message ? e->message : "libgit2 error"));
  }
  return rc;
}

template <class T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using GitPtr = std::unique_ptr<T, GitFree<T, Free>>;

using RepositoryPtr = GitPtr<git_repository, git_repository_free>;
using IndexPtr = GitPtr<git_index, git_index_free>;
using TreePtr = GitPtr<git_tree, git_tree_free>;
using CommitPtr = GitPtr<git_commit, git_commit_free>;
using SignaturePtr = GitPtr<git_signature, git_signature_free>;
using DiffPtr = GitPtr<git_diff, git_diff_free>;
using OdbPtr = GitPtr<git_odb, git_odb_free>;
using BlobPtr = GitPtr<git_blob, git_blob_free>;
using StatusListPtr = GitPtr<git_status_list, git_status_list_free>;
using ReferencePtr = GitPtr<git_reference, git_reference_free>;

}  // namespace tavrel::workspace
