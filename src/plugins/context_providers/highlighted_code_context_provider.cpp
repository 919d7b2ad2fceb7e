/*
 * Holds the code ranges highlighted in the editor and hands them out as context items, chat
 * messages or bare ranges. A new selection either replaces what is held or, while
 * adding_highlighted_code is set, is merged into it. Item ids are positions in highlighted_ranges
 * and are rewritten on merging and deleting, so an id taken before such a change may name a
 * different range afterwards. Those two operations also make sure that a non-empty list has a
 * range marked as editing.
 */
#include "plugins/context_providers/highlighted_code_context_provider.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "libs/util/paths.h"
#include "libs/util/text/errors.h"
#include "libs/util/text/strings.h"

namespace tavrel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The folder directly above the file: "src/a/x.py" gives "a", and a path without a slash gives an
// empty string.
std::string parent_name(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return base_name(path.substr(0, slash));
}

bool is_empty_range(const RangeInFileWithContents& rif) { return rif.range.start == rif.range.end; }

// An item id of this provider as the number it stands for.
long long item_number(const std::string& item_id) {
  std::size_t i = item_id.size() > 1 && item_id[0] == '-' ? 1 : 0;
  // At most 18 characters keeps the number below 10^18, so std::stoll cannot overflow. A lone "-"
  // gets past this test but fails the digit check below, so bad ids end in std::invalid_argument.
  if (i == item_id.size() || item_id.size() > 18) throw std::invalid_argument("Invalid highlighted code id: " + item_id);
  for (std::size_t j = i; j < item_id.size(); ++j) {
    if (item_id[j] < '0' || item_id[j] > '9') throw std::invalid_argument("Invalid highlighted code id: " + item_id);
  }
  return std::stoll(item_id);
}

}  // namespace

void HighlightedRangeContextItem::declare_fields(KindBuilder<HighlightedRangeContextItem>& k) {
  k.field(&HighlightedRangeContextItem::rif, "rif").required();
  k.field(&HighlightedRangeContextItem::item, "item").required();
}
TAVREL_DEFINE_KIND(HighlightedRangeContextItem, "plugins.context_providers")

void HighlightedCodeContextProvider::declare_fields(KindBuilder<HighlightedCodeContextProvider>& k) {
  k.field(&HighlightedCodeContextProvider::title, "title");
  k.field(&HighlightedCodeContextProvider::highlighted_ranges, "highlighted_ranges");
  k.field(&HighlightedCodeContextProvider::adding_highlighted_code, "adding_highlighted_code");
}
TAVREL_DEFINE_KIND(HighlightedCodeContextProvider, "plugins.context_providers")

std::string HighlightedCodeContextProvider::_rif_to_name(const RangeInFileWithContents& rif,
                                                         const std::string& display_filename) {
  const std::string name = display_filename.empty() ? base_name(rif.filepath) : display_filename;
  return name + " (" + std::to_string(rif.range.start.line + 1) + "-" + std::to_string(rif.range.end.line + 1) + ")";
}

ContextItem HighlightedCodeContextProvider::_rif_to_context_item(const RangeInFileWithContents& rif, int idx,
                                                                 bool editing) const {
  ContextItem item;
  item.description.name = _rif_to_name(rif);
  item.description.description = rif.filepath;
  item.description.id.provider_title = title;
  item.description.id.item_id = std::to_string(idx);
  item.content = rif.contents;
  item.editing = editing;
  item.editable = true;
  return item;
}

void HighlightedCodeContextProvider::mark_first_if_none_editing() {
  if (highlighted_ranges.empty()) return;
  // Existing marks are left alone, even several of them; the first range is marked only when no
  // other is.
  bool any = std::any_of(highlighted_ranges.begin(), highlighted_ranges.end(),
                         [](const HighlightedRangeContextItem& r) { return r.item.editing; });
  if (!any) highlighted_ranges.front().item.editing = true;
}

void HighlightedCodeContextProvider::_disambiguate_highlighted_ranges() {
  // Collecting paths in a set means two ranges of one file do not count as a clash. Ranges in
  // /p/a/x.py and /p/b/x.py do, and are labelled "a/x.py (...)" and "b/x.py (...)".
  std::map<std::string, std::set<std::string>> paths_by_name;
  for (const auto& r : highlighted_ranges) paths_by_name[base_name(r.rif.filepath)].insert(r.rif.filepath);
  for (auto& r : highlighted_ranges) {
    const std::string name = base_name(r.rif.filepath);
    r.item.description.name = paths_by_name[name].size() > 1
                                  ? _rif_to_name(r.rif, parent_name(r.rif.filepath) + "/" + name)
                                  : _rif_to_name(r.rif);
  }
}

asio::awaitable<void> HighlightedCodeContextProvider::handle_highlighted_code(
    std::vector<RangeInFileWithContents> range_in_files) {
  // Selections in the diff files the edit steps show are never context.
  const fs::path diffs = fs::path(getHomeFolderPath()) / ".tavrel" / "diffs";
  // Done before the mode is looked at, so it holds for replacing and adding alike. Only files
  // directly inside the diffs folder match, not those in folders below it.
  std::erase_if(range_in_files, [&](const RangeInFileWithContents& rif) {
    return fs::path(rif.filepath).parent_path() == diffs;
  });

  if (!adding_highlighted_code) {
    // With exactly one range held, an empty selection or none at all drops it. Otherwise the first
    // incoming range becomes the whole list, as item 0 and marked as editing; further incoming
    // ranges are ignored, and an empty list changes nothing.
    if (highlighted_ranges.size() == 1 && range_in_files.size() <= 1 &&
        (range_in_files.empty() || is_empty_range(range_in_files.front()))) {
      highlighted_ranges.clear();
    } else if (!range_in_files.empty()) {
      HighlightedRangeContextItem held;
      held.rif = range_in_files.front();
      held.item = _rif_to_context_item(held.rif, 0, true);
      highlighted_ranges = {std::move(held)};
    }
    co_return;
  }

  std::vector<HighlightedRangeContextItem> kept;
  for (const auto& held : highlighted_ranges) {
    // A held range gives way to a new one in the same file that overlaps it or has identical
    // contents, so selecting the same text at other lines does not add it twice.
    bool replaced = std::any_of(range_in_files.begin(), range_in_files.end(), [&](const RangeInFileWithContents& r) {
      return r.filepath == held.rif.filepath &&
             (r.range.overlaps_with(held.rif.range) || r.contents == held.rif.contents);
    });
    if (replaced) continue;
    HighlightedRangeContextItem next;
    next.rif = held.rif;
    // The item is rebuilt so that its id is its new position; if item 0 was replaced, the former
    // item 1 becomes 0. Earlier editing marks are lost here.
    next.item = _rif_to_context_item(held.rif, static_cast<int>(kept.size()), false);
    kept.push_back(std::move(next));
  }
  for (const auto& rif : range_in_files) {
    HighlightedRangeContextItem added;
    added.rif = rif;
    added.item = _rif_to_context_item(rif, static_cast<int>(kept.size()), false);
    kept.push_back(std::move(added));
  }
  highlighted_ranges = std::move(kept);
  // Each item was just built with editing off, so this marks the first range of the merged list.
  mark_first_if_none_editing();
  // Needs the merged list, since a new range can make a held one's short name ambiguous or end
  // such a clash.
  _disambiguate_highlighted_ranges();
}

asio::awaitable<std::vector<ContextItem>> HighlightedCodeContextProvider::get_selected_items() {
  std::vector<ContextItem> items;
  for (const auto& r : highlighted_ranges) items.push_back(r.item);
  co_return items;
}

asio::awaitable<ChatMessages> HighlightedCodeContextProvider::get_chat_messages() {
  ChatMessages messages;
  for (const auto& r : highlighted_ranges) {
    messages.emplace_back("user",
                          "Code in this file is highlighted (" + r.rif.filepath + "):\n```\n" + r.rif.contents + "\n```",
                          "Code in this file is highlighted: " + r.rif.filepath);
  }
  co_return messages;
}

asio::awaitable<void> HighlightedCodeContextProvider::set_editing_at_ids(std::vector<std::string> ids) {
  for (auto& r : highlighted_ranges) {
    // Compares the full text form of the id, not the bare number. Ranges not named lose their
    // mark, and an empty list of ids leaves none marked, with no fallback to the first.
    r.item.editing = std::find(ids.begin(), ids.end(), r.item.description.id.to_string()) != ids.end();
  }
  co_return;
}

asio::awaitable<void> HighlightedCodeContextProvider::delete_context_with_ids(std::vector<ContextItemId> ids) {
  std::set<long long> numbers;
  // The requested ids are all parsed before the list is touched, so a malformed one throws and
  // leaves the ranges as they were.
  for (const ContextItemId& id : ids) numbers.insert(item_number(id.item_id));
  std::vector<HighlightedRangeContextItem> kept;
  for (auto& r : highlighted_ranges) {
    bool deleted = false;
    // A held item whose own id is not a number cannot match a request, so it is kept and the
    // deletion goes on.
    try {
      deleted = numbers.count(item_number(r.item.description.id.item_id)) > 0;
    } catch (const std::invalid_argument&) {
    }
    if (!deleted) kept.push_back(std::move(r));
  }
  // Closes the gaps so that ids are positions again: deleting 1 from 0, 1, 2 turns the old 2 into
  // 1.
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i].item.description.id.item_id = std::to_string(i);
  highlighted_ranges = std::move(kept);
  mark_first_if_none_editing();
  co_return;
}

asio::awaitable<void> HighlightedCodeContextProvider::clear_context() {
  highlighted_ranges.clear();
  // Also leaves adding mode, so the next selection replaces instead of merging.
  adding_highlighted_code = false;
  co_return;
}

asio::awaitable<std::vector<ContextItem>> HighlightedCodeContextProvider::provide_context_items(std::string) {
  co_return std::vector<ContextItem>{};
}

asio::awaitable<std::optional<ContextItem>> HighlightedCodeContextProvider::get_item(ContextItemId, std::string) {
  throw NotImplementedError("Highlighted code is not picked from the search index");
  // Never reached, but it makes this function a coroutine: the exception is raised when the result
  // is awaited, not at the call.
  co_return std::nullopt;
}

asio::awaitable<void> HighlightedCodeContextProvider::add_context_item(ContextItemId, std::string) {
  throw NotImplementedError("Highlighted code is not picked from the search index");
  co_return;
}

std::vector<RangeInFileWithContents> HighlightedCodeContextProvider::get_code_context(bool only_editing) const {
  std::vector<RangeInFileWithContents> out;
  for (const auto& r : highlighted_ranges) {
    // Ranges are copied in list order; with only_editing set the result is empty when no range is
    // marked.
    if (!only_editing || r.item.editing) out.push_back(r.rif);
  }
  return out;
}

}  // namespace tavrel
