#include "libs/util/tokens/bpe_pretokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "libs/util/tokens/unicode_classes.h"

namespace tavrel {

namespace {

// Unicode White_Space, the meaning of \s in the encodings' own regex flavour.
// PCRE2's \s also takes U+180E and a few others, which would split differently.
constexpr const char* kWhiteSpace =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  return n < 0 ? "PCRE2 error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer));
}

// One JIT stack per thread: the default 32 KiB can run out on long runs of
// white space, and allocating one per call would cost more than short texts.
struct MatchResources {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchResources() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (!context || !stack) throw std::bad_alloc();
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchResources() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
};

MatchResources& match_resources() {
  thread_local MatchResources r;
  return r;
}

// Copies `text` into `out` with every character that PCRE2's tables class
// differently from OpenAI's tokenizer replaced by its stand-in; false, and
// `out` untouched, when the text has none (nearly always).
bool with_stand_ins(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  bool replaced = false;
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = p[i];
    if (b < 0xC0) {  // ASCII (or a stray continuation byte, which valid UTF-8 lacks)
      ++i;
      continue;
    }
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + length > n) break;
    // Most characters lie in blocks of 256 code points with none changed:
    // look the block up before decoding the whole character.
    const std::uint32_t block = length == 2   ? (b & 0x1Fu) >> 2
                                : length == 3 ? (b & 0x0Fu) << 4 | (p[i + 1] & 0x3Fu) >> 2
                                              : (b & 0x07u) << 10 | (p[i + 1] & 0x3Fu) << 4 | (p[i + 2] & 0x3Fu) >> 2;
    if (block >= std::size(unicode_classes::kBlockOf) || unicode_classes::kBlockOf[block] == 0) {
      i += length;
      continue;
    }
    char32_t cp = length == 2   ? (b & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu)
                  : length == 3 ? (b & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu)
                                : (b & 0x07u) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 |
                                      (p[i + 3] & 0x3Fu);
    if (char32_t s = unicode_classes::stand_in(cp, length)) {
      if (!replaced) {
        out.assign(text);
        replaced = true;
      }
      // A stand-in has the same UTF-8 length, so offsets stay put.
      if (length == 3) {
        out[i] = static_cast<char>(0xE0 | (s >> 12));
        out[i + 1] = static_cast<char>(0x80 | ((s >> 6) & 0x3F));
        out[i + 2] = static_cast<char>(0x80 | (s & 0x3F));
      } else if (length == 4) {
        out[i] = static_cast<char>(0xF0 | (s >> 18));
        out[i + 1] = static_cast<char>(0x80 | ((s >> 12) & 0x3F));
        out[i + 2] = static_cast<char>(0x80 | ((s >> 6) & 0x3F));
        out[i + 3] = static_cast<char>(0x80 | (s & 0x3F));
      } else {
        out[i] = static_cast<char>(0xC0 | (s >> 6));
        out[i + 1] = static_cast<char>(0x80 | (s & 0x3F));
      }
    }
    i += length;
  }
  return replaced;
}

}  // namespace

std::string Pretokenizer::to_pcre2(const std::string& pattern) {
  std::string out;
  out.reserve(pattern.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      ++i;
      if (n == 's') {
        out += in_class ? std::string(kWhiteSpace) : "[" + std::string(kWhiteSpace) + "]";
      } else if (n == 'S') {
        if (in_class) throw std::runtime_error("\\S inside a character class is not supported in a token pattern");
        out += "[^" + std::string(kWhiteSpace) + "]";
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A leading ^ or ] belongs to the class syntax, not to its end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

Pretokenizer::Pretokenizer(const std::string& pattern) {
  std::string translated = to_pcre2(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                             PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!code) {
    throw std::runtime_error("token pattern does not compile at offset " + std::to_string(offset) + ": " +
                             pcre2_message(error));
  }
  int rc = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  if (rc != 0) {
    pcre2_code_free(code);
    throw std::runtime_error("token pattern cannot be JIT-compiled: " + pcre2_message(rc));
  }
  code_ = code;
}

Pretokenizer::~Pretokenizer() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

Pretokenizer::Pretokenizer(Pretokenizer&& o) noexcept : code_(o.code_) { o.code_ = nullptr; }

Pretokenizer& Pretokenizer::operator=(Pretokenizer&& o) noexcept {
  if (this != &o) {
    pcre2_code_free(static_cast<pcre2_code*>(code_));
    code_ = o.code_;
    o.code_ = nullptr;
  }
  return *this;
}

void Pretokenizer::split(std::string_view text, const std::function<void(std::size_t, std::size_t)>& piece) const {
  for_each(text, piece);
}

Pretokenizer::Cursor::Cursor(const Pretokenizer& p, std::string_view text)
    : p_(p), text_(text), match_data_(pcre2_match_data_create(1, nullptr)) {
  if (!match_data_) throw std::bad_alloc();
  if (with_stand_ins(text, stand_ins_)) text_ = stand_ins_;
}

Pretokenizer::Cursor::~Cursor() { pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_)); }

bool Pretokenizer::Cursor::next(std::size_t& begin, std::size_t& length) {
  if (pos_ >= text_.size()) return false;
  auto* md = static_cast<pcre2_match_data*>(match_data_);
  // The caller guarantees valid UTF-8; checking it again on every call would
  // make a find-all loop quadratic.
  int rc = pcre2_jit_match(static_cast<const pcre2_code*>(p_.code_), reinterpret_cast<PCRE2_SPTR>(text_.data()),
                           text_.size(), pos_, PCRE2_NO_UTF_CHECK, md, match_resources().context);
  if (rc == PCRE2_ERROR_NOMATCH) {
    // The encodings' patterns match every character; keep any leftover as one piece.
    begin = pos_;
    length = text_.size() - pos_;
    pos_ = text_.size();
    return true;
  }
  if (rc < 0) throw std::runtime_error("token pattern match failed: " + pcre2_message(rc));
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  begin = ov[0];
  std::size_t end = ov[1];
  if (begin > pos_) {
    // Unmatched text before the match: hand it out as its own piece first.
    // (Does not happen with the published patterns.)
    length = begin - pos_;
    begin = pos_;
    pos_ = begin + length;
    return true;
  }
  if (end == begin) {
    // An empty match would not advance; take one whole character instead.
    end = begin + 1;
    while (end < text_.size() && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) ++end;
  }
  length = end - begin;
  pos_ = end;
  return true;
}

}  // namespace tavrel
