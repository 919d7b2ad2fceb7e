/*
 * Binds members of the observation types to the field names they carry as records, and marks each
 * bound field as required. The static declare_fields functions hand member pointers to a
 * KindBuilder, and the TAVREL_DEFINE_KIND lines define the kinds under "core". The one lookup
 * operator works on the JSON object inside DictObservation.
 */
#include "core/observation.h"

#include <stdexcept>

namespace tavrel {

TAVREL_DEFINE_KIND(Observation, "core")

void TextObservation::declare_fields(KindBuilder<TextObservation>& k) {
  k.field(&TextObservation::text, "text").required().null_as_empty();
}
TAVREL_DEFINE_KIND(TextObservation, "core")

void UserInputObservation::declare_fields(KindBuilder<UserInputObservation>& k) {
  k.field(&UserInputObservation::user_input, "user_input").required();
}
TAVREL_DEFINE_KIND(UserInputObservation, "core")

void InternalErrorObservation::declare_fields(KindBuilder<InternalErrorObservation>& k) {
  k.field(&InternalErrorObservation::title, "title").required();
  k.field(&InternalErrorObservation::error, "error").required();
}
TAVREL_DEFINE_KIND(InternalErrorObservation, "core")

void TracebackObservation::declare_fields(KindBuilder<TracebackObservation>& k) {
  k.field(&TracebackObservation::traceback, "traceback").required();
}
TAVREL_DEFINE_KIND(TracebackObservation, "core")

void ValidatorObservation::declare_fields(KindBuilder<ValidatorObservation>& k) {
  k.field(&ValidatorObservation::passed, "passed").required();
}
TAVREL_DEFINE_KIND(ValidatorObservation, "core")

void DictObservation::declare_fields(KindBuilder<DictObservation>& k) {
  k.field(&DictObservation::values, "values").required();
}
TAVREL_DEFINE_KIND(DictObservation, "core")

const boost::json::value& DictObservation::operator[](std::string_view key) const {
  // if_contains gives a null pointer for a missing key and inserts nothing, so reading leaves
  // `values` unchanged. A key that is present with a JSON null is returned, not reported as
  // missing.
  auto* v = values.if_contains(key);
  if (!v) throw std::out_of_range("no value named " + std::string(key));
  return *v;
}

}  // namespace tavrel
