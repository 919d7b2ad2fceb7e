#pragma once
// The symbols of one file, as plain records: what the parser thread hands
// back and the index stores.

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::repo_map {

struct Definition {
  std::string name;
  // The query's word after "definition.": "function", "class", "method", ...
  std::string kind;
  std::uint32_t line = 0;  // of the name, from 1
  // The name's line without its leading and trailing blanks, at most
  // kMaxSignatureBytes (cut at a character's start).
  std::string signature;
  // The class, interface or struct defined around it in the file, or the
  // scope the query names (C++ "Type::method"); empty when none.
  std::string scope;

  bool operator==(const Definition&) const = default;
};

struct Reference {
  std::string name;
  // The query's word after "reference.": "call", "type", "class", ...; the
  // lexical pass gives "identifier".
  std::string kind;
  std::uint32_t line = 0;

  bool operator==(const Reference&) const = default;
};

struct FileTags {
  // The grammar's name ("python", "cpp", ...), "text" for the lexical pass,
  // empty for a file that gives nothing (binary, too large).
  std::string language;
  std::vector<Definition> definitions;  // in the order of their lines
  std::vector<Reference> references;    // in the order of their lines
  // False when parsing or the query stopped at a bound before the end.
  bool complete = true;
};

inline constexpr std::size_t kMaxSignatureBytes = 200;
// A longer name is no identifier anyone refers to: it gives no tag.
inline constexpr std::size_t kMaxNameBytes = 200;

}  // namespace tavrel::repo_map
