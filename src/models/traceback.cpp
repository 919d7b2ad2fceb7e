/*
 * Declares the fields of a traceback and its frames, and converts an already parsed exception by
 * mapping its keys to field names in a dynamic value. That value goes to build, which makes the
 * record, so nothing here converts or checks a member's type.
 */
#include "models/traceback.h"

namespace tavrel {

void TracebackFrame::declare_fields(KindBuilder<TracebackFrame>& k) {
  k.field(&TracebackFrame::filepath, "filepath").required();
  k.field(&TracebackFrame::lineno, "lineno").required();
  k.field(&TracebackFrame::function, "function").required();
  k.field(&TracebackFrame::code, "code");
}
TAVREL_DEFINE_KIND(TracebackFrame, "models")

void Traceback::declare_fields(KindBuilder<Traceback>& k) {
  k.field(&Traceback::frames, "frames").required();
  k.field(&Traceback::message, "message").required();
  k.field(&Traceback::error_type, "error_type").required();
  k.field(&Traceback::full_traceback, "full_traceback");
}
TAVREL_DEFINE_KIND(Traceback, "models")

std::shared_ptr<Traceback> Traceback::from_tbutil_parsed_exc(const boost::json::object& parsed) {
  Value::Array frames;
  // A missing or non-array "frames" leaves the list empty, so build gets an empty array and not
  // null.
  if (auto* list = parsed.if_contains("frames"); list && list->is_array()) {
    for (const auto& f : list->get_array()) {
      // Entries that are not objects are dropped, so the record can hold fewer frames than the
      // input listed.
      if (!f.is_object()) continue;
      const auto& o = f.get_object();
      auto member = [&](const char* key) {
        auto* v = o.if_contains(key);
        return v ? Value::from_json(*v) : Value();
      };
      frames.push_back(Value(Value::Object{{"filepath", member("filepath")},
                                           {"lineno", member("lineno")},
                                           {"function", member("funcname")},
                                           {"code", member("source_line")}}));
    }
  }
  // An absent key becomes a null value, so build sees the field as given but null, not as left
  // out.
  auto member = [&](const char* key) {
    auto* v = parsed.if_contains(key);
    return v ? Value::from_json(*v) : Value();
  };
  return Traceback::build({{"frames", Value(std::move(frames))},
                           {"message", member("exc_msg")},
                           {"error_type", member("exc_type")},
                           {"full_traceback", member("rendered")}});
}

}  // namespace tavrel
