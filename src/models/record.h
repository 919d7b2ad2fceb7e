#pragma once
// Validated records.
//
// A record kind is a C++ class whose fields are declared once, in a static
// `declare_fields`, as member pointers with a name and options. That one declaration
// serves building from named values (JSON, slash commands, function calls,
// Python keyword arguments) with validation and conversion, the JSON form in
// declaration order, reading and setting fields by name, and the JSON Schema.
//
//   class Position : public RecordBase<Position, PlainRecord> {
//    public:
//     TAVREL_KIND(Position)
//     std::int64_t line = 0;
//     std::int64_t character = 0;
//     static void declare_fields(KindBuilder<Position>& k) {
//       k.field(&Position::line, "line").required();
//       k.field(&Position::character, "character").required();
//     }
//   };
//   // in the .cpp:
//   TAVREL_DEFINE_KIND(Position, "models")
//   // and a line in make_kind_registry() (plugins/kind_catalogue.cpp) when
//   // scripts, tools or JSON name the kind.
//
// Defaults are the member initialisers (or what the constructor sets).
// Private state is any member that is not declared as a field: never
// validated or serialised, fresh per record, carried along by copy().
//
// This header brings the whole mechanism; each part has its own:
// value.h (dynamic values), record_errors.h, kind.h (kinds and fields),
// record_base.h (records), record_codec.h (field conversion),
// kind_builder.h (declaring kinds).

#include "models/kind.h"
#include "models/kind_builder.h"
#include "models/record_base.h"
#include "models/record_codec.h"
#include "models/record_errors.h"
#include "models/value.h"
