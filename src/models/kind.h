#pragma once
// A record kind: its name, its base kind, its declared fields (name, options,
// type, and how to set, read and write each), and building a record of it
// from named values.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/value.h"

namespace tavrel {

class JsonWriter;

using KindInfoFn = const KindInfo& (*)();

// What a field holds, for conversion messages and the JSON Schema.
struct TypeDesc {
  enum class Tag { String, Integer, Number, Boolean, Map, Any, Record, List, Kind };
  TypeDesc(Tag t = Tag::Any, bool n = false, KindInfoFn k = nullptr) : tag(t), nullable(n), kind(k) {}

  Tag tag;
  bool nullable;
  KindInfoFn kind;                           // Record and Kind: the declared kind
  std::shared_ptr<const TypeDesc> items;     // List: the element type
};

struct FieldInfo {
  std::string name;
  std::string json_key;     // the name as a JSON string and ": ", ready to write
  std::string title;        // empty: derived from the name
  std::string description;  // empty: none
  bool required = false;
  bool null_as_empty = false;         // a null value stores the empty value ("", [], 0)
  bool null_written_as_empty = false; // a null text is written as ""
  std::vector<std::string> literals;  // a text field limited to these values
  TypeDesc type;

  std::function<void(Record&, const Value&, const FieldInfo&)> assign;
  std::function<Value(const Record&)> get;
  std::function<void(const Record&, JsonWriter&, const FieldInfo&)> write;

  // The declared title, or the name as Python's str.title() would give it.
  std::string display_title() const;
};

struct KindInfo {
  std::string name;
  std::string module;  // where the kind lives in the source tree ("models", "core", ...)
  const KindInfo* base = nullptr;
  std::vector<FieldInfo> fields;
  std::function<RecordPtr()> make;  // empty for abstract kinds
  // Whether records of this kind can hold a step, once the engine has worked
  // it out. Kept with the kind rather than by its address: a script's kinds
  // are freed with their configuration, and a new kind may reuse the address.
  mutable std::optional<bool> can_hold_steps;
  // The kinds a catalogue listed with this one as their base (link_to_base),
  // so that a kind named in JSON is found among those it may be.
  mutable std::vector<const KindInfo*> derived;

  bool is_abstract() const { return !make; }
  bool is_subkind_of(const KindInfo& other) const;
  const FieldInfo* field(std::string_view name) const;
  // This kind, or a kind below it that was linked, by name; else null.
  const KindInfo* find_derived(std::string_view name) const;
  // Makes this kind known to its base's find_derived; once is enough.
  void link_to_base() const;

  // Builds a record of this kind from named values; throws ValidationError.
  RecordPtr build(const Value::Object& values) const;
  RecordPtr build(const Value& values) const;
  RecordPtr build_from_json(const boost::json::value& json) const;
};

}  // namespace tavrel
