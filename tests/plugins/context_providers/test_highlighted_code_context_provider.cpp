// The highlighted-code provider's update rules, ids, editing marks and messages.

#include "plugins/context_providers/highlighted_code_context_provider.h"

#include <gtest/gtest.h>

#include "libs/util/paths.h"
#include "libs/util/text/errors.h"
#include "support/run_async.h"

namespace tavrel {
namespace {

namespace asio = boost::asio;
using testing::run_async;

// Builds a highlighted range from zero-based lines. When start and end are the same line the range
// is empty; otherwise it reaches one character into the end line.
RangeInFileWithContents rif(const std::string& path, int start, int end, const std::string& text = "") {
  RangeInFileWithContents r;
  r.filepath = path;
  r.range.start.line = start;
  r.range.end.line = end;
  r.range.end.character = start == end ? 0 : 1;
  // The default text is the path and start line, so ranges differ in content unless a test passes
  // equal text on purpose. That matters because adding mode also compares contents.
  r.contents = text.empty() ? path + ":" + std::to_string(start) : text;
  return r;
}

// Start and end coincide and the contents stay empty, like a cursor with nothing selected.
RangeInFileWithContents caret(const std::string& path, int line) {
  RangeInFileWithContents r;
  r.filepath = path;
  r.range.start.line = r.range.end.line = line;
  return r;
}

// "<name>|<id>|<editing>" for every held range, in order.
std::vector<std::string> held(const HighlightedCodeContextProvider& p) {
  std::vector<std::string> out;
  for (const auto& r : p.highlighted_ranges)
    out.push_back(r.item.description.name + "|" + r.item.description.id.to_string() + "|" +
                  (r.item.editing ? "E" : "-"));
  return out;
}

void push(HighlightedCodeContextProvider& p, std::vector<RangeInFileWithContents> update) {
  // The lambda refers to the parameters of this function, so run_async has to complete the
  // coroutine before returning.
  run_async([&]() -> asio::awaitable<void> { co_await p.handle_highlighted_code(update); });
}

void set_editing(HighlightedCodeContextProvider& p, std::vector<std::string> ids) {
  run_async([&]() -> asio::awaitable<void> { co_await p.set_editing_at_ids(ids); });
}

using Held = std::vector<std::string>;

TEST(HighlightedCode, FollowingTheEditor) {
  HighlightedCodeContextProvider p;
  EXPECT_EQ(p.title, "code");
  push(p, {rif("/ws/a.py", 3, 5)});
  EXPECT_EQ(held(p), (Held{"a.py (4-6)|code-0|E"}));
  EXPECT_EQ(p.highlighted_ranges[0].item.description.description, "/ws/a.py");
  EXPECT_TRUE(p.highlighted_ranges[0].item.editable);

  push(p, {caret("/ws/a.py", 7)});  // the caret moved without selecting
  EXPECT_EQ(held(p), Held{});
  push(p, {caret("/ws/a.py", 7)});  // an empty range with nothing held is held
  EXPECT_EQ(held(p), (Held{"a.py (8-8)|code-0|E"}));
  push(p, {});
  EXPECT_EQ(held(p), Held{});

  // Two ranges left over from adding mode: an empty push keeps them, a
  // selection replaces both, later ranges of a push are ignored.
  p.adding_highlighted_code = true;
  push(p, {rif("/ws/a.py", 1, 2), rif("/ws/b.py", 1, 2)});
  p.adding_highlighted_code = false;
  push(p, {});
  EXPECT_EQ(held(p).size(), 2u);
  push(p, {rif("/ws/c.py", 0, 1), rif("/ws/d.py", 0, 1)});
  // Both held ranges are gone, and the new one starts again at code-0 with the editing mark.
  EXPECT_EQ(held(p), (Held{"c.py (1-2)|code-0|E"}));
}

TEST(HighlightedCode, AddingModeReplacesOverlapsAndRenumbers) {
  HighlightedCodeContextProvider p;
  p.adding_highlighted_code = true;
  push(p, {rif("/ws/f.py", 1, 3)});
  push(p, {rif("/ws/f.py", 10, 12)});
  // Only the first range held is marked for editing; one added later is not.
  EXPECT_EQ(held(p), (Held{"f.py (2-4)|code-0|E", "f.py (11-13)|code-1|-"}));
  set_editing(p, {"code-1"});

  push(p, {rif("/ws/f.py", 3, 4)});  // touches A at line 3; earlier marks are not carried over
  EXPECT_EQ(held(p), (Held{"f.py (11-13)|code-0|E", "f.py (4-5)|code-1|-"}));

  push(p, {rif("/ws/g.py", 20, 21, "/ws/f.py:10")});  // same text, other file: nothing dropped
  EXPECT_EQ(held(p).size(), 3u);
  push(p, {rif("/ws/f.py", 40, 41, "/ws/f.py:10")});  // same text, same file: dropped
  EXPECT_EQ(held(p), (Held{"f.py (4-5)|code-0|E", "g.py (21-22)|code-1|-", "f.py (41-42)|code-2|-"}));

  push(p, {});
  EXPECT_EQ(held(p).size(), 3u);
  EXPECT_EQ(held(p)[0], "f.py (4-5)|code-0|E");
}

TEST(HighlightedCode, SameBaseNamesShowTheirFolder) {
  HighlightedCodeContextProvider p;
  p.adding_highlighted_code = true;
  push(p, {rif("/ws/app/util.py", 0, 1), rif("/ws/lib/util.py", 0, 1), rif("/ws/lib/util.py", 5, 6),
           rif("/ws/main.py", 0, 1)});
  // The folder is added where different files share a base name, so main.py stays short. Two
  // ranges of one file do not call for it, as the f.py ranges above show.
  EXPECT_EQ(held(p), (Held{"app/util.py (1-2)|code-0|E", "lib/util.py (1-2)|code-1|-", "lib/util.py (6-7)|code-2|-",
                           "main.py (1-2)|code-3|-"}));
}

TEST(HighlightedCode, DiffFilesAreNeverContext) {
  const std::string diffs = getHomeFolderPath() + "/.tavrel/diffs";
  // An empty update acts differently in the two modes: it clears the single held range outside
  // adding mode and keeps it within.
  for (bool adding : {false, true}) {
    HighlightedCodeContextProvider p;
    p.adding_highlighted_code = adding;
    push(p, {rif("/ws/a.py", 0, 1)});
    push(p, {rif(diffs + "/a.py", 0, 1), rif(diffs + "/b.py", 2, 3)});
    // An update of diff files only is an empty one.
    EXPECT_EQ(held(p), adding ? Held{"a.py (1-2)|code-0|E"} : Held{}) << adding;
  }
}

TEST(HighlightedCode, DeletionMatchesIdsThenRenumbers) {
  HighlightedCodeContextProvider p;
  p.adding_highlighted_code = true;
  push(p, {rif("/ws/a.py", 0, 1), rif("/ws/b.py", 0, 1), rif("/ws/c.py", 0, 1)});
  auto id = [](const char* item) { return ContextItemId::from_string(std::string("code-") + item); };
  run_async([&]() -> asio::awaitable<void> {
    std::vector<ContextItemId> first{id("0")}, none{id("7")}, bad{id("1"), id("x")};
    std::vector<std::string> second{"code-1"}, nothing;
    co_await p.delete_context_with_ids(first);
    // With code-0 gone, the others move up by one, and the new first range takes the editing mark.
    EXPECT_EQ(held(p), (Held{"b.py (1-2)|code-0|E", "c.py (1-2)|code-1|-"}));

    // The ids shown keep naming the ranges after a deletion.
    co_await p.set_editing_at_ids(second);
    // The given ids replace the earlier marks, so b.py loses its own.
    EXPECT_EQ(held(p), (Held{"b.py (1-2)|code-0|-", "c.py (1-2)|code-1|E"}));

    // An empty list clears the marks. The deletion that follows matches no range but still renews
    // the ranges, which puts the mark back on the first.
    co_await p.set_editing_at_ids(nothing);
    co_await p.delete_context_with_ids(none);  // matches nothing; the first is marked again
    EXPECT_EQ(held(p), (Held{"b.py (1-2)|code-0|E", "c.py (1-2)|code-1|-"}));

    // The list has a valid id ahead of the one that is not a number, yet both ranges remain: a
    // failing call deletes nothing.
    EXPECT_THROW(co_await p.delete_context_with_ids(bad), std::invalid_argument);
    EXPECT_EQ(held(p).size(), 2u);
  });
}

TEST(HighlightedCode, MessagesCodeContextAndClearing) {
  HighlightedCodeContextProvider p;
  p.adding_highlighted_code = true;
  push(p, {rif("/ws/a.py", 0, 1, "x = 1"), rif("/ws/b.py", 0, 1, "y = 2")});
  run_async([&]() -> asio::awaitable<void> {
    auto messages = co_await p.get_chat_messages();
    EXPECT_EQ(messages.size(), 2u);
    // ASSERT_EQ would use a plain return, which a coroutine does not allow, so the size is checked
    // again before indexing.
    if (messages.size() != 2u) co_return;
    EXPECT_EQ(messages[1].role, "user");
    EXPECT_EQ(messages[1].content, "Code in this file is highlighted (/ws/b.py):\n```\ny = 2\n```");
    // The summary names the file but leaves the code out.
    EXPECT_EQ(messages[1].summary, "Code in this file is highlighted: /ws/b.py");
    auto selected = co_await p.get_selected_items();
    EXPECT_EQ(selected.size(), 2u);
    std::string ws = "/ws", query;
    auto offered = co_await p.provide_context_items(ws);
    // Highlighted code comes from the editor, so there is nothing to offer for a workspace, and
    // adding an item by id throws.
    EXPECT_TRUE(offered.empty());
    ContextItemId id = ContextItemId::from_string("code-0");
    EXPECT_THROW(co_await p.add_context_item(id, query), NotImplementedError);
  });
  EXPECT_EQ(p.get_code_context(false).size(), 2u);
  // Passing true keeps only the ranges marked for editing, here the first of the two.
  ASSERT_EQ(p.get_code_context(true).size(), 1u);
  EXPECT_EQ(p.get_code_context(true)[0].filepath, "/ws/a.py");
  run_async([&]() -> asio::awaitable<void> { co_await p.clear_context(); });
  EXPECT_TRUE(p.highlighted_ranges.empty());
  // Clearing also switches adding mode off, so the next selection replaces what is held instead of
  // joining it.
  EXPECT_FALSE(p.adding_highlighted_code);
}

}  // namespace
}  // namespace tavrel
