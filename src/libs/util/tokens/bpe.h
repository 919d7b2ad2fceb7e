#pragma once
// A byte-pair-encoding tokenizer reading OpenAI's published encodings (the
// JSON files of the `tiktoken` npm package). Its tokens equal tiktoken's
// "ordinary" encoding: text that spells a special token is plain text here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/util/tokens/bpe_pretokenizer.h"

#include "libs/util/text/text.h"  // is_valid_utf8, utf8_with_replacements

namespace tavrel {

using Rank = std::uint32_t;

// Mergeable tokens of an encoding: byte strings and their ranks, with a flat
// open-addressing table from bytes to rank (the hot path of encoding).
class BpeRanks {
 public:
  static constexpr Rank kNone = 0xffffffffu;

  // Adds a token; ranks may come in any order but must be unique.
  void add(std::string_view bytes, Rank rank);
  // Builds the lookup table; call once after the last add.
  void finish();

  Rank find(const unsigned char* p, std::size_t n) const;
  Rank find(std::string_view s) const {
    return find(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
  // The bytes of a rank, or empty when the rank is not a mergeable token.
  std::string_view bytes_of(Rank rank) const;
  std::size_t size() const { return count_; }

 private:
  std::string pool_;
  std::vector<std::uint64_t> spans_;  // per rank: offset << 16 | length; 0 = unused
  // One cache line holds four slots; keys of up to 8 bytes (most tokens)
  // are found without touching the pool.
  struct Slot {
    std::uint64_t head = 0;  // first 8 bytes, zero-padded
    Rank rank_plus_one = 0;  // 0 = empty
    std::uint32_t length = 0;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::size_t max_length_ = 0;  // no longer key can be a token
};

class BpeEncoding {
 public:
  // Reads an encoding in the npm package's JSON form: {"pat_str", "special_tokens", "bpe_ranks"}.
  static std::unique_ptr<BpeEncoding> load_file(const std::string& name, const std::string& path);
  static std::unique_ptr<BpeEncoding> from_json_text(const std::string& name, std::string_view json);

  const std::string& name() const { return name_; }

  // Tokens of `text`; special-token spellings are ordinary text. Invalid UTF-8
  // is read as if each bad sequence were U+FFFD, so this never fails.
  std::vector<Rank> encode(std::string_view text) const;
  std::size_t count(std::string_view text) const;
  // The bytes of the tokens joined; may end or begin inside a character.
  std::string decode_bytes(const std::vector<Rank>& tokens, std::size_t first = 0) const;

 private:
  BpeEncoding(std::string name, BpeRanks ranks, std::string pattern);

  template <class Sink>
  void each_piece_tokens(std::string_view text, Sink&& sink) const;

  std::string name_;
  BpeRanks ranks_;
  Pretokenizer pretokenizer_;
};

}  // namespace tavrel
