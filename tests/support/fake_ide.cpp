/*
 * Records the protocol calls made on the test IDE and answers those that need a reply. One-way
 * calls append to `sent` and finish without suspending. The others go through `request`, which
 * appends the message and later takes the front of that type's queue in `replies`; the caller then
 * decodes the object, or on nullopt uses its own fallback or throws. The calls are lazy
 * coroutines, so one that is never awaited records nothing. The shared members have no lock, so
 * the test and the code it runs belong on one thread.
 */
#include "support/fake_ide.h"

#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel::testing {

namespace asio = boost::asio;
namespace json = boost::json;

// Matches the whole type name and returns copies, so the result stays usable when later messages
// make `sent` grow.
std::vector<FakeIde::Message> FakeIde::sent_of(const std::string& type) const {
  std::vector<Message> out;
  for (const auto& m : sent)
    if (m.type == type) out.push_back(m);
  return out;
}

// The message is recorded before the first suspension, so a test can see it in `sent` while the
// answer is still pending. Nullopt means that no reply is queued; a reply scripted with an empty
// object still counts as one. With one reply and then one error scripted, the first call returns
// the data, the second throws and the third gets nullopt.
asio::awaitable<std::optional<json::object>> FakeIde::request(std::string type, json::object data) {
  // `type` is copied because the lookups below still need it.
  record(type, std::move(data));
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (auto delay = delays.find(type); delay != delays.end()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay->second);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Looked up only after the waits, so a reply scripted meanwhile is found, and of two overlapping
  // requests of one type the one whose wait ends first takes the front reply. A caller cancelled
  // during its delay leaves the queue as it was.
  auto it = replies.find(type);
  if (it == replies.end() || it->second.empty()) co_return std::nullopt;
  Reply reply = std::move(it->second.front());
  // Popped before the error check, so a scripted error is used up by the one request it fails.
  it->second.pop_front();
  if (reply.error) throw std::runtime_error(*reply.error);
  co_return std::move(reply.data);
}

namespace {
// Being noreturn, it lets a caller use `reply` straight after its check.
[[noreturn]] void unscripted(const std::string& type) {
  throw std::runtime_error("the test IDE has no reply scripted for " + type);
}
}  // namespace

// The prefix keeps these apart from the named calls: a message of type "foo" is found with
// sent_of("handle_json:foo"), not sent_of("foo").
asio::awaitable<void> FakeIde::handle_json(std::string message_type, json::object data) {
  record("handle_json:" + message_type, std::move(data));
  co_return;
}

asio::awaitable<void> FakeIde::showSuggestion(FileEditPtr file_edit) {
  record("showSuggestion", {{"edit", file_edit->to_json()}});
  co_return;
}

asio::awaitable<void> FakeIde::setFileOpen(std::string filepath, bool open) {
  record("setFileOpen", {{"filepath", filepath}, {"open", open}});
  co_return;
}

asio::awaitable<void> FakeIde::showVirtualFile(std::string name, std::string contents) {
  record("showVirtualFile", {{"name", name}, {"contents", contents}});
  co_return;
}

asio::awaitable<void> FakeIde::setSuggestionsLocked(std::string filepath, bool locked) {
  record("setSuggestionsLocked", {{"filepath", filepath}, {"locked", locked}});
  co_return;
}

asio::awaitable<void> FakeIde::getSessionId() {
  record("getSessionId", {});
  co_return;
}

// The reply must hold a bool under "accepted"; a missing key or another kind of value throws from
// Boost.JSON.
asio::awaitable<bool> FakeIde::showSuggestionsAndWait(std::vector<FileEditPtr> suggestions) {
  json::array edits;
  for (const auto& s : suggestions) edits.push_back(s->to_json());
  json::object data{{"suggestions", std::move(edits)}};
  auto reply = co_await request(std::string("showSuggestionsAndWait"), std::move(data));
  if (!reply) unscripted("showSuggestionsAndWait");
  co_return reply->at("accepted").as_bool();
}

asio::awaitable<void> FakeIde::onAcceptRejectSuggestion(bool accepted) {
  record("onAcceptRejectSuggestion", {{"accepted", accepted}});
  co_return;
}

asio::awaitable<void> FakeIde::onFileSystemUpdate(FileSystemEditPtr update) {
  // A null update is accepted and recorded as JSON null, so the "update" key is present either
  // way.
  record("onFileSystemUpdate", {{"update", update ? update->to_json() : json::value(nullptr)}});
  co_return;
}

asio::awaitable<void> FakeIde::onCloseGUI(std::string session_id) {
  record("onCloseGUI", {{"session_id", session_id}});
  co_return;
}

asio::awaitable<void> FakeIde::onOpenGUIRequest() {
  record("onOpenGUIRequest", {});
  co_return;
}

// Scripted and recorded as "openFiles", without the "get" of the method name. A scripted reply
// goes before `open_files`, for one call.
asio::awaitable<std::vector<std::string>> FakeIde::getOpenFiles() {
  json::object data;
  auto reply = co_await request(std::string("openFiles"), std::move(data));
  if (!reply) co_return open_files;
  std::vector<std::string> out;
  for (const auto& f : reply->at("openFiles").as_array()) out.emplace_back(f.as_string());
  co_return out;
}

// Has no fallback list, so a test where no file is visible must script an empty "visibleFiles"
// array.
asio::awaitable<std::vector<std::string>> FakeIde::getVisibleFiles() {
  json::object data;
  auto reply = co_await request(std::string("visibleFiles"), std::move(data));
  if (!reply) unscripted("visibleFiles");
  std::vector<std::string> out;
  for (const auto& f : reply->at("visibleFiles").as_array()) out.emplace_back(f.as_string());
  co_return out;
}

asio::awaitable<std::vector<RangeInFile>> FakeIde::getHighlightedCode() {
  json::object data;
  auto reply = co_await request(std::string("highlightedCode"), std::move(data));
  if (!reply) unscripted("highlightedCode");
  std::vector<RangeInFile> out;
  for (const auto& r : reply->at("highlightedCode").as_array()) out.push_back(*RangeInFile::from_json(r));
  co_return out;
}

// A scripted "contents" stands in for one read and leaves the disk alone; the next unscripted read
// returns the real file again.
asio::awaitable<std::string> FakeIde::readFile(std::string filepath) {
  json::object data{{"filepath", filepath}};
  auto reply = co_await request(std::string("readFile"), std::move(data));
  if (reply) co_return std::string(reply->at("contents").as_string());
  co_return disk().read(filepath);
}

// With a scripted reply the edit is neither applied nor written; the result is just what
// "fileEdit" decodes to.
asio::awaitable<std::shared_ptr<FileEditWithFullContents>> FakeIde::editFile(FileEditPtr edit) {
  json::object data{{"edit", edit->to_json()}};
  auto reply = co_await request(std::string("editFile"), std::move(data));
  if (reply) co_return FileEditWithFullContents::from_json(reply->at("fileEdit"));
  // No suspension happens from here to the write, so two overlapping edits on one loop cannot both
  // start from the same text. `before` must be read ahead of the write, and is moved only once the
  // edit has been applied to it.
  std::string before = disk().read(edit->filepath);
  const std::string after = FileSystem::apply_edit_to_str(before, edit).first;
  disk().write(edit->filepath, after);
  co_return std::make_shared<FileEditWithFullContents>(edit, std::move(before));
}

asio::awaitable<void> FakeIde::saveFile(std::string filepath) {
  record("saveFile", {{"filepath", filepath}});
  co_return;
}

asio::awaitable<std::string> FakeIde::getUserSecret(std::string key) {
  json::object data{{"key", key}};
  auto reply = co_await request(std::string("getUserSecret"), std::move(data));
  if (reply) co_return std::string(reply->at("value").as_string());
  // `find` keeps a lookup of an absent key from adding it to `secrets`.
  auto it = secrets.find(key);
  co_return it == secrets.end() ? std::string() : it->second;
}

asio::awaitable<void> FakeIde::highlightCode(RangeInFile range_in_file, std::string color) {
  record("highlightCode", {{"rangeInFile", range_in_file.to_json()}, {"color", color}});
  co_return;
}

// A reply without "output" gives an empty string, so a silent command can be scripted with an
// empty object.
asio::awaitable<std::string> FakeIde::runCommand(std::string command) {
  json::object data{{"command", command}};
  auto reply = co_await request(std::string("runCommand"), std::move(data));
  if (!reply) unscripted("runCommand");
  auto it = reply->find("output");
  co_return it == reply->end() ? std::string() : std::string(it->value().as_string());
}

// Uses the type "runCommand" as well, so both methods draw on one queue and look alike in `sent`.
asio::awaitable<FakeIde::CommandOutcome> FakeIde::runCommandWithStatus(std::string command) {
  json::object data{{"command", command}};
  auto reply = co_await request(std::string("runCommand"), std::move(data));
  if (!reply) unscripted("runCommand");
  CommandOutcome outcome;
  if (auto it = reply->find("output"); it != reply->end()) outcome.output = std::string(it->value().as_string());
  // Only a signed integer is taken: 1 sets the status, while 1u, which Boost.JSON stores as
  // unsigned, leaves `exit_status` at its initial value.
  if (auto it = reply->find("exitStatus"); it != reply->end() && it->value().is_int64())
    outcome.exit_status = it->value().get_int64();
  co_return outcome;
}

asio::awaitable<void> FakeIde::onHighlightedCodeUpdate(std::vector<RangeInFileWithContents> range_in_files) {
  json::array ranges;
  for (const auto& r : range_in_files) ranges.push_back(r.to_json());
  record("onHighlightedCodeUpdate", {{"highlightedCode", std::move(ranges)}});
  co_return;
}

asio::awaitable<void> FakeIde::onDeleteAtIndex(std::int64_t index) {
  record("onDeleteAtIndex", {{"index", index}});
  co_return;
}

asio::awaitable<void> FakeIde::showDiff(std::string filepath, std::string replacement, std::int64_t step_index) {
  record("showDiff", {{"filepath", filepath}, {"replacement", replacement}, {"step_index", step_index}});
  co_return;
}

}  // namespace tavrel::testing
