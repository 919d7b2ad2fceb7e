/*
 * Writes file ranges into one prompt text and reads a model's reply back into edits of those
 * ranges. encode emits a titled, fenced block for each range. decode first repairs a reply that
 * lacks fences or a title, then scans it line by line, gathers one text per path and looks each
 * path up in range_in_files. Both directions use kFence and kTitle, so changing either constant
 * changes the prompt and the parser together.
 */
#include "libs/llm/markdown_encoder.h"

#include <algorithm>

#include "libs/util/text/text.h"

namespace tavrel {

void MarkdownStyleEncoderDecoder::declare_fields(KindBuilder<MarkdownStyleEncoderDecoder>& k) {
  k.field(&MarkdownStyleEncoderDecoder::range_in_files, "range_in_files").required();
}
TAVREL_DEFINE_KIND(MarkdownStyleEncoderDecoder, "libs.llm")

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kTitle = "File (";

std::string_view strip(std::string_view s) {
  const char* ws = " \t\n\r\v\f\x1c\x1d\x1e\x1f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The title's path: the text between "File (" and the last character.
std::string title_path(std::string_view title) {
  // Counts code points, not bytes, so that dropping the last character cannot cut a multi-byte one
  // in half. For "File (a.py)" the length is 11 and the prefix 6, so bytes 6 to 9 give "a.py".
  std::size_t length = cp_length(title);
  if (length <= kTitle.size()) return {};
  std::size_t end = cp_to_byte(title, length - 1);
  return std::string(title.substr(kTitle.size(), end - kTitle.size()));
}

}  // namespace

std::string MarkdownStyleEncoderDecoder::encode() const {
  std::string out;
  for (std::size_t i = 0; i < range_in_files.size(); ++i) {
    const auto& r = range_in_files[i];
    if (i) out += "\n\n";
    out += std::string(kTitle) + r.filepath + ")\n" + std::string(kFence) + "\n" + r.contents + "\n" +
           std::string(kFence);
  }
  return out;
}

std::vector<std::shared_ptr<FileEdit>> MarkdownStyleEncoderDecoder::decode(std::string_view completion_text) const {
  std::vector<std::shared_ptr<FileEdit>> edits;
  if (range_in_files.empty()) return edits;

  std::string completion(completion_text);
  if (completion.find(kFence) == std::string::npos) {
    completion = std::string(kFence) + "\n" + completion + "\n" + std::string(kFence);
  }
  std::vector<std::string_view> stripped_lines = split_lines(strip(completion));
  // Only a bare fence as the first non-blank line gets the first range's title. The views in
  // stripped_lines point into the old text, so they must not be read once completion is
  // reassigned.
  if (!stripped_lines.empty() && strip(stripped_lines.front()) == kFence) {
    completion = std::string(kTitle) + range_in_files.front().filepath + ")\n" + completion;
  }

  // Suggestions by path, in the order first recorded; a later block for the
  // same path replaces the text.
  std::vector<std::pair<std::string, std::string>> suggestions;
  bool after_title = false;
  bool inside_block = false;
  std::string current_path;
  std::vector<std::string_view> current_lines;
  for (std::string_view line : split_lines(completion)) {
    std::string_view trimmed = strip(line);
    if (trimmed.starts_with(kTitle)) {
      after_title = true;
      current_path = title_path(trimmed);
    } else if (after_title && line.starts_with(kFence)) {
      after_title = false;
      // The opening fence may carry a language tag, since only its start is compared. A block is
      // recorded at its closing fence, so one that is never closed yields no edit.
      inside_block = true;
    } else if (inside_block) {
      if (line.starts_with(kFence)) {
        inside_block = false;
        std::string text = join(current_lines, "\n");
        auto it = std::find_if(suggestions.begin(), suggestions.end(),
                               [&](const auto& s) { return s.first == current_path; });
        if (it == suggestions.end()) {
          suggestions.emplace_back(current_path, std::move(text));
        } else {
          it->second = std::move(text);
        }
        current_lines.clear();
        current_path.clear();
      } else {
        current_lines.push_back(line);
      }
    }
  }

  for (auto& [path, text] : suggestions) {
    auto range = std::find_if(range_in_files.begin(), range_in_files.end(),
                              [&](const RangeInFileWithContents& r) { return r.filepath == path; });
    // A path that was not among the ranges sent is dropped, so a reply cannot edit other files.
    if (range == range_in_files.end()) continue;
    edits.push_back(std::make_shared<FileEdit>(path, range->range, std::move(text)));
  }
  return edits;
}

}  // namespace tavrel
