#pragma once
// Steps described as functions a model may call.

#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/step.h"
#include "models/record.h"

namespace tavrel {

// {"definitions": {kind name: object schema, ...}} for a kind and every record
// kind it refers to, references written as {"$ref": "#/definitions/<name>"}.
boost::json::object kind_json_schema_definitions(const KindInfo& kind);

// Replaces, in place, every object holding "$ref" by the object it names
// (followed from the root, itself resolved in turn); returns the schema.
boost::json::value& resolve_refs(boost::json::value& schema);

// {"name": ..., "description": ..., "parameters": the kind's JSON Schema
// without the common step fields}.
boost::json::object step_to_json_schema(const Step& step);

// The JSON text of the step's fields without the common step fields.
std::string step_to_fn_call_arguments(const Step& step);

}  // namespace tavrel
