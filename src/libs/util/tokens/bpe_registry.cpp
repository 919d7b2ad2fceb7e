/*
 * Turns a model name into an encoding name, and an encoding name into a shared tokenizer, reading
 * both from JSON files under encodings_folder(). The two steps are separate: the result of
 * encoding_name_for_model is what get_encoding takes. Their state lives in function-local statics
 * filled on first use. A failed read or parse throws and leaves that state unfilled, so the next
 * call tries again.
 */
#include "libs/util/tokens/bpe_registry.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "libs/util/paths.h"

namespace tavrel {

namespace {

// Dated, fine-tuned and deployment names go by prefix. The npm package only
// carries the exact names, so this list is the one of OpenAI's Python
// tokenizer, in its order (the first matching prefix wins).
const std::pair<const char*, const char*> kModelPrefixes[] = {
    {"o1-", "o200k_base"},
    {"o3-", "o200k_base"},
    {"o4-mini-", "o200k_base"},
    {"gpt-5-", "o200k_base"},
    {"gpt-4.5-", "o200k_base"},
    {"gpt-4.1-", "o200k_base"},
    {"chatgpt-4o-", "o200k_base"},
    {"gpt-4o-", "o200k_base"},
    {"gpt-4-", "cl100k_base"},
    {"gpt-3.5-turbo-", "cl100k_base"},
    {"gpt-35-turbo-", "cl100k_base"},
    {"ft:gpt-4o", "o200k_base"},
    {"ft:gpt-4", "cl100k_base"},
    {"ft:gpt-3.5-turbo", "cl100k_base"},
    {"ft:davinci-002", "cl100k_base"},
    {"ft:babbage-002", "cl100k_base"},
};

std::string read_file(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error(std::string("cannot open ") + what + " at " + path +
                             " (the build installs it; rebuild to fetch it)");
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The initializer of the static runs once even when several threads arrive together. The
// transparent std::less<> lets callers look up a string_view without building a string.
const std::map<std::string, std::string, std::less<>>& model_table() {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::string path = encodings_folder() + "/model_to_encoding.json";
    boost::json::value doc;
    try {
      doc = boost::json::parse(read_file(path, "the model table of the token encodings"));
    } catch (const std::exception& e) {
      throw std::runtime_error("the model table at " + path + " is not valid JSON: " + e.what());
    }
    if (!doc.is_object()) throw std::runtime_error("the model table at " + path + " is not a JSON object");
    std::map<std::string, std::string, std::less<>> m;
    for (const auto& [model, encoding] : doc.get_object()) {
      // Entries whose value is not a string are skipped rather than failing the whole table.
      if (encoding.is_string()) m.emplace(std::string(model), std::string(encoding.get_string()));
    }
    return m;
  }();
  return table;
}

// One flag per encoding, so a thread loading one does not hold up a thread asking for another.
struct Slot {
  std::once_flag once;
  std::unique_ptr<BpeEncoding> encoding;
};

}  // namespace

std::string encodings_folder() { return (std::filesystem::path(data_files_folder()) / "tiktoken").string(); }

std::optional<std::string> encoding_name_for_model(std::string_view model) {
  const auto& table = model_table();
  if (auto it = table.find(model); it != table.end()) return it->second;
  // Order matters where prefixes overlap: "ft:gpt-4o-mini" also starts with "ft:gpt-4", and gets
  // o200k_base only because "ft:gpt-4o" stands earlier.
  for (const auto& [prefix, encoding] : kModelPrefixes) {
    if (model.starts_with(prefix)) return std::string(encoding);
  }
  return std::nullopt;
}

const BpeEncoding& get_encoding(const std::string& name) {
  static std::map<std::string, Slot, std::less<>> slots = [] {
    std::map<std::string, Slot, std::less<>> m;
    // A once_flag can be neither copied nor moved, so each slot is built in place. No keys are
    // added later, so finding a slot needs no lock.
    for (const char* n : kEncodingNames) m.try_emplace(n);
    return m;
  }();
  auto it = slots.find(name);
  if (it == slots.end()) throw std::runtime_error("unknown token encoding: " + name);
  Slot& slot = it->second;
  // A failed load leaves the slot empty, so a later call tries again.
  std::call_once(slot.once, [&] {
    slot.encoding = BpeEncoding::load_file(name, encodings_folder() + "/" + name + ".json");
  });
  return *slot.encoding;
}

}  // namespace tavrel
