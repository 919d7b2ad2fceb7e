#pragma once
// Splits text into the pieces an encoding's byte-pair merges run on, with the
// encoding's regular expression compiled once by PCRE2 (with JIT). Characters
// that PCRE2's Unicode tables class differently from OpenAI's tokenizer are
// matched through stand-ins (unicode_classes.h), so the pieces are the same.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel {

class Pretokenizer {
 public:
  // `pattern` is in the syntax of OpenAI's encodings (Rust regex flavour).
  explicit Pretokenizer(const std::string& pattern);
  ~Pretokenizer();
  Pretokenizer(Pretokenizer&&) noexcept;
  Pretokenizer& operator=(Pretokenizer&&) noexcept;

  // Calls `piece(begin, length)` for every match, in order. `text` must be valid UTF-8.
  void split(std::string_view text, const std::function<void(std::size_t, std::size_t)>& piece) const;

  // Same, without the indirection, for the hot path.
  template <class F>
  void for_each(std::string_view text, F&& piece) const {
    Cursor c(*this, text);
    std::size_t begin = 0, length = 0;
    while (c.next(begin, length)) piece(begin, length);
  }

  // Translates an encoding's pattern into PCRE2 syntax: `\s` / `\S` become the
  // exact Unicode White_Space set, which PCRE2's own \s does not match exactly.
  static std::string to_pcre2(const std::string& pattern);

 private:
  class Cursor {
   public:
    Cursor(const Pretokenizer& p, std::string_view text);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    bool next(std::size_t& begin, std::size_t& length);

   private:
    const Pretokenizer& p_;
    std::string_view text_;  // the caller's text, or stand_ins_
    std::string stand_ins_;
    void* match_data_;
    std::size_t pos_ = 0;
  };

  void* code_ = nullptr;  // pcre2_code_8*
};

}  // namespace tavrel
