#pragma once
// A parsed traceback, carried by a traceback observation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "models/record.h"

namespace tavrel {

class TracebackFrame : public RecordBase<TracebackFrame, PlainRecord> {
 public:
  TAVREL_KIND(TracebackFrame)
  std::string filepath;
  std::int64_t lineno = 0;
  std::string function;
  std::optional<std::string> code;

  static void declare_fields(KindBuilder<TracebackFrame>& k);
  // The source line shown is not part of a frame's identity.
  bool operator==(const TracebackFrame& o) const {
    return filepath == o.filepath && lineno == o.lineno && function == o.function;
  }
};

class Traceback : public RecordBase<Traceback, PlainRecord> {
 public:
  TAVREL_KIND(Traceback)
  std::vector<std::shared_ptr<TracebackFrame>> frames;
  std::string message;
  std::string error_type;
  std::optional<std::string> full_traceback;

  static void declare_fields(KindBuilder<Traceback>& k);

  // From a parsed exception: {"frames": [{"filepath", "lineno", "funcname",
  // "source_line"}...], "exc_msg", "exc_type", "rendered"}.
  static std::shared_ptr<Traceback> from_tbutil_parsed_exc(const boost::json::object& parsed);
};

}  // namespace tavrel
