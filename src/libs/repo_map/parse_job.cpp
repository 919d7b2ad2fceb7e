/*
 * Reads, hashes and, if needed, parses one file. Each early return leaves the later fields at
 * their defaults, so callers must look at `readable` and `unchanged` before using the tags.
 */
#include "libs/repo_map/parse_job.h"

#include "libs/repo_map/workspace_files.h"

namespace tavrel::repo_map {

ParsedFile parse_workspace_file(TagsParser& parser, const ParseJob& job) {
  ParsedFile parsed;
  parsed.path = job.path;
  auto content = read_workspace_file(job.root, job.path, kMaxParsedFileBytes);
  if (!content) return parsed;
  parsed.readable = true;
  parsed.size = content->size;
  parsed.mtime_ns = content->mtime_ns;
  parsed.hash = content_hash(content->text);
  if (!job.known_hash.empty() && parsed.hash == job.known_hash) {
    parsed.unchanged = true;
    return parsed;
  }
  parsed.tags = parser.parse(job.path, content->text);
  return parsed;
}

}  // namespace tavrel::repo_map
