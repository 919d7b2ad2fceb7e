/*
 * Gives the data types a step can hand back, from plain text to a JSON object, under one base so
 * that an ObservationPtr can hold whichever was produced. A type with fields of its own declares
 * them through a static declare_fields, which binds members to field names; the base has none.
 * Code that needs the concrete type has to cast down from the base pointer.
 */
#pragma once
// Observations: the records of what a step produced.

#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "models/record.h"
#include "models/traceback.h"

namespace tavrel {

class Observation : public RecordBase<Observation, PlainRecord> {
 public:
  TAVREL_KIND(Observation)
};
using ObservationPtr = std::shared_ptr<Observation>;

class TextObservation : public RecordBase<TextObservation, Observation> {
 public:
  TAVREL_KIND(TextObservation)
  TextObservation() = default;
  // Explicit, so a bare string does not turn into an observation unnoticed; the text is taken by
  // value and moved in.
  explicit TextObservation(std::string t) : text(std::move(t)) {}
  std::string text;
  static void declare_fields(KindBuilder<TextObservation>& k);
};

class UserInputObservation : public RecordBase<UserInputObservation, Observation> {
 public:
  TAVREL_KIND(UserInputObservation)
  UserInputObservation() = default;
  explicit UserInputObservation(std::string u) : user_input(std::move(u)) {}
  std::string user_input;
  static void declare_fields(KindBuilder<UserInputObservation>& k);
};

class InternalErrorObservation : public RecordBase<InternalErrorObservation, Observation> {
 public:
  TAVREL_KIND(InternalErrorObservation)
  InternalErrorObservation() = default;
  InternalErrorObservation(std::string t, std::string e) : title(std::move(t)), error(std::move(e)) {}
  std::string title;
  std::string error;
  static void declare_fields(KindBuilder<InternalErrorObservation>& k);
};

// `traceback` is a null pointer in a default-built record until it is assigned.
class TracebackObservation : public RecordBase<TracebackObservation, Observation> {
 public:
  TAVREL_KIND(TracebackObservation)
  std::shared_ptr<Traceback> traceback;
  static void declare_fields(KindBuilder<TracebackObservation>& k);
};

// `passed` starts as false, so a default-built record counts as not passed until it is set.
class ValidatorObservation : public RecordBase<ValidatorObservation, Observation> {
 public:
  TAVREL_KIND(ValidatorObservation)
  bool passed = false;
  ObservationPtr observation;  // the result that was validated; not part of the JSON form
  static void declare_fields(KindBuilder<ValidatorObservation>& k);
};

class DictObservation : public RecordBase<DictObservation, Observation> {
 public:
  TAVREL_KIND(DictObservation)
  boost::json::object values;
  static void declare_fields(KindBuilder<DictObservation>& k);
  // Reading a key reads `values`; throws std::out_of_range when absent.
  const boost::json::value& operator[](std::string_view key) const;
};

}  // namespace tavrel
