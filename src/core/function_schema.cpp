/*
 * Describes a step as a callable function, working from the field list of its kind. add_definition
 * and type_keys call each other to collect one flat definition per record kind, linked by
 * references. resolve_refs then puts the named objects in place of the references, so the
 * parameters stand on their own. step_to_fn_call_arguments writes the argument text from the same
 * field list.
 */
#include "core/function_schema.h"

#include <algorithm>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "libs/util/text/json_writer.h"

namespace tavrel {
namespace {

void add_definition(const KindInfo& kind, boost::json::object& definitions);

// A record type is added to definitions as a side effect and only referred to in the result, which
// is what lets cycles end. Kind and Any give no keys, which in JSON Schema allows any value.
boost::json::object type_keys(const TypeDesc& t, boost::json::object& definitions) {
  using Tag = TypeDesc::Tag;
  switch (t.tag) {
    case Tag::String: return {{"type", "string"}};
    case Tag::Integer: return {{"type", "integer"}};
    case Tag::Number: return {{"type", "number"}};
    case Tag::Boolean: return {{"type", "boolean"}};
    case Tag::Map: return {{"type", "object"}};
    case Tag::List: {
      boost::json::object o{{"type", "array"}};
      if (t.items) o["items"] = type_keys(*t.items, definitions);
      return o;
    }
    case Tag::Record: {
      const KindInfo& k = t.kind();
      add_definition(k, definitions);
      return {{"$ref", "#/definitions/" + k.name}};
    }
    case Tag::Kind:
    case Tag::Any: return {};
  }
  return {};
}

void add_definition(const KindInfo& kind, boost::json::object& definitions) {
  if (definitions.contains(kind.name)) return;
  definitions[kind.name] = boost::json::object{};  // placeholder: stops recursion on cycles
  // Defaults are read from a fresh instance after post_init, so they include whatever that call
  // sets. A kind without make has its fields listed without defaults.
  RecordPtr defaults = kind.make ? kind.make() : nullptr;
  if (defaults) defaults->post_init();
  boost::json::object properties;
  boost::json::array required;
  for (const auto& f : kind.fields) {
    boost::json::object p;
    p["title"] = f.display_title();
    if (!f.description.empty()) p["description"] = f.description;
    if (!f.required && defaults) {
      boost::json::value d = f.get(*defaults).to_json();
      // A null default is left out rather than written as null.
      if (!d.is_null()) p["default"] = std::move(d);
    }
    for (auto& kv : type_keys(f.type, definitions)) p[kv.key()] = std::move(kv.value());
    properties[f.name] = std::move(p);
    if (f.required) required.push_back(boost::json::string(f.name));
  }
  boost::json::object schema{{"title", kind.name}, {"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  // Looked up by name again, because nested kinds added meanwhile may have moved the placeholder.
  definitions[kind.name] = std::move(schema);
}

void resolve_in(boost::json::value& node, const boost::json::value& root, int depth) {
  // Only followed references add to depth, not plain nesting. The limit ends the expansion of a
  // kind that contains itself, whose definitions are finite until they are resolved.
  if (depth > 256) throw std::runtime_error("schema references nest too deeply (a kind refers to itself)");
  if (node.is_array()) {
    for (auto& e : node.get_array()) resolve_in(e, root, depth);
    return;
  }
  if (!node.is_object()) return;
  if (auto* ref = node.get_object().if_contains("$ref"); ref && ref->is_string()) {
    std::string path(ref->get_string());
    const boost::json::value* target = &root;
    // For "#/definitions/Step" the first slash is at 1 and the next at 13, giving the keys
    // "definitions" and then "Step".
    std::size_t start = path.find('/');
    while (start != std::string::npos) {
      std::size_t end = path.find('/', start + 1);
      std::string key = path.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      if (!target->is_object() || !target->get_object().contains(key))
        throw std::runtime_error("unresolvable schema reference " + path);
      target = &target->get_object().at(key);
      start = end;
    }
    boost::json::value resolved = *target;
    // The copy is resolved against the untouched root before it is merged.
    resolve_in(resolved, root, depth + 1);
    // A record-typed field's own title, description and default stand beside
    // the reference; they stay, ahead of what the reference names.
    boost::json::object& own = node.get_object();
    own.erase("$ref");
    if (own.empty() || !resolved.is_object()) {
      node = std::move(resolved);
      return;
    }
    for (auto& kv : resolved.get_object()) {
      // A field titled "Range" that refers to a kind titled "RangeInFile" keeps "Range" and gains
      // the type and properties.
      if (!own.contains(kv.key())) own[kv.key()] = std::move(kv.value());
    }
    return;
  }
  for (auto& kv : node.get_object()) resolve_in(kv.value(), root, depth);
}

}  // namespace

boost::json::object kind_json_schema_definitions(const KindInfo& kind) {
  boost::json::object definitions;
  add_definition(kind, definitions);
  return {{"definitions", std::move(definitions)}};
}

boost::json::value& resolve_refs(boost::json::value& schema) {
  // References point into the schema as it was before the walk.
  const boost::json::value root = schema;
  resolve_in(schema, root, 0);
  return schema;
}

boost::json::object step_to_json_schema(const Step& step) {
  boost::json::value schema = kind_json_schema_definitions(step.kind());
  resolve_refs(schema);
  boost::json::object parameters = schema.at("definitions").at(step.kind().name).as_object();
  auto& properties = parameters["properties"].as_object();
  // stable_erase keeps the remaining properties in order, where erase would move the last one into
  // the gap.
  for (const auto& p : unincluded_parameters) properties.stable_erase(p);
  std::string name = step.name;
  // Spaces are dropped from the function name: "Edit File" becomes "EditFile".
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  return {{"name", name}, {"description", step.description.value_or("")}, {"parameters", std::move(parameters)}};
}

std::string step_to_fn_call_arguments(const Step& step) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  for (const auto& f : step.kind().fields) {
    if (std::find(unincluded_parameters.begin(), unincluded_parameters.end(), f.name) != unincluded_parameters.end())
      continue;
    w.key(f.name);
    f.write(step, w, f);
  }
  w.end_object();
  w.finish();
  return out;
}

}  // namespace tavrel
