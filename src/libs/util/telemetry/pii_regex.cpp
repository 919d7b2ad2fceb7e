// Rewrites Python regular expressions into PCRE2 syntax, compiles them and runs the find-all loop
// that searching and replacing share. Construction does the one-time work: a single pass
// translates the pattern and may switch on ignore_case, and the resulting flags then pick the
// compile options. A search asks the guard, if there is one, where to begin, then matches
// repeatedly, with callouts in the pattern consulting the same guard. Results land in a buffer
// owned by the object, even in const methods, so one regex must not run two searches at once. The
// width macro has to precede pcre2.h; with it, offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "libs/util/telemetry/pii_regex.h"

#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace tavrel::pii {

// Python's str.isspace() set: PCRE2's \s lacks U+001C..U+001F and has U+180E.
const char* const kPythonSpaceMembers =
    "\\x{09}-\\x{0d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

namespace {

constexpr const char* kCaselessI = "[iI\\x{130}\\x{131}]";
// Members without brackets, because char_class() splices them into a class that is already open.
constexpr const char* kDotlessAndDottedI = "\\x{130}\\x{131}";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

// Single left-to-right pass: i_ is the read position in p_, out_ collects the result. flags_ is a
// reference so that a leading "(?i)" reaches the caller.
class Translator {
 public:
  Translator(std::string_view p, PyFlags& flags) : p_(p), flags_(flags) {}

  std::string run() {
    if (p_.substr(0, 4) == "(?i)") {
      flags_.ignore_case = true;
      i_ = 4;
    }
    while (i_ < p_.size()) {
      char c = p_[i_];
      // Escapes are tested first, so that "\[" or "\(" is copied as a literal and does not open a
      // class or a group.
      if (c == '\\') {
        escape_outside();
      } else if (c == '[') {
        char_class();
      } else if (c == '(' && i_ + 1 < p_.size() && p_[i_ + 1] == '?') {
        group_opening();
      } else if (flags_.ignore_case && (c == 'i' || c == 'I')) {
        // A bracketed class is still one item, so a quantifier that follows the letter in the
        // pattern applies to it unchanged.
        out_ += kCaselessI;
        ++i_;
      } else {
        copy_char();
      }
    }
    return out_;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::invalid_argument(std::string(what) + " at offset " + std::to_string(i_) +
                                " of pattern " + std::string(p_));
  }

  void copy_char() {
    std::size_t n = utf8_length(static_cast<unsigned char>(p_[i_]));
    out_.append(p_.substr(i_, n));
    i_ += n;
  }

  // Reads the hex digits of \xHH, \uXXXX or \UXXXXXXXX starting at i_ (on the
  // letter); returns the code point.
  std::uint32_t hex_escape(char kind) {
    std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
    if (i_ + 1 + digits > p_.size()) fail("incomplete escape");
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      int v = hex_value(p_[i_ + 1 + k]);
      if (v < 0) fail("bad hex escape");
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    i_ += 1 + digits;
    return cp;
  }

  static std::string hex_cp(std::uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", cp);
    return buf;
  }

  void escape_outside() {
    if (i_ + 1 >= p_.size()) fail("trailing backslash");
    char e = p_[i_ + 1];
    ++i_;  // now on the escaped character
    switch (e) {
      case 's':
        out_ += "[";
        out_ += kPythonSpaceMembers;
        out_ += "]";
        ++i_;
        return;
      case 'S':
        out_ += "[^";
        out_ += kPythonSpaceMembers;
        out_ += "]";
        ++i_;
        return;
      case 'x':
      case 'u':
      case 'U':
        out_ += hex_cp(hex_escape(e));
        return;
      // PCRE2's own \Z would also match before a final newline.
      case 'Z':  // Python's \Z is PCRE2's \z
        out_ += "\\z";
        ++i_;
        return;
      default:
        out_ += '\\';
        copy_char();
    }
  }

  // Translates just the opening of a "(?" group; the contents and the closing parenthesis go
  // through run()'s loop. Syntax not listed here, such as a named group or an inline flag further
  // inside the pattern, is refused.
  void group_opening() {
    out_ += "(?";
    i_ += 2;
    if (i_ >= p_.size()) fail("unterminated group");
    char c = p_[i_];
    if (c == ':' || c == '=' || c == '!') {
      out_ += c;
      ++i_;
    } else if (c == '<' && i_ + 1 < p_.size() && (p_[i_ + 1] == '=' || p_[i_ + 1] == '!')) {
      out_.append(p_.substr(i_, 2));
      i_ += 2;
    } else if (c == 'C') {  // callout: copy through ')'
      std::size_t close = p_.find(')', i_);
      if (close == std::string_view::npos) fail("unterminated callout");
      out_.append(p_.substr(i_, close - i_));
      i_ = close;
    } else {
      fail("unsupported group syntax");
    }
  }

  // One member of a class; returns its code point, or -1 for a class escape
  // such as \w.
  long class_item() {
    char c = p_[i_];
    if (c != '\\') {
      unsigned char lead = static_cast<unsigned char>(c);
      std::size_t n = utf8_length(lead);
      // The mask keeps the payload bits of the lead byte. For U+201C (E2 80 9C), n is 3, so E2 &
      // 0x0F gives 2, and the two following bytes extend it to 0x80 and then 0x201C. Decoding
      // comes before copy_char(), which moves i_.
      std::uint32_t cp = n == 1 ? lead : (lead & (0xFF >> (n + 1)));
      for (std::size_t k = 1; k < n && i_ + k < p_.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(p_[i_ + k]) & 0x3F);
      copy_char();
      return cp;
    }
    if (i_ + 1 >= p_.size()) fail("trailing backslash");
    char e = p_[i_ + 1];
    ++i_;
    switch (e) {
      case 's':
        out_ += kPythonSpaceMembers;
        ++i_;
        return -1;
      case 'S':
        // A negated set cannot be written as a plain list of members inside a larger class, so it
        // is refused.
        fail("\\S inside a class");
      case 'x':
      case 'u':
      case 'U': {
        std::uint32_t cp = hex_escape(e);
        out_ += hex_cp(cp);
        return cp;
      }
      case 'w': case 'W': case 'd': case 'D':
        out_ += '\\';
        out_ += e;
        ++i_;
        return -1;
      case 'n': out_ += "\\n"; ++i_; return '\n';
      case 't': out_ += "\\t"; ++i_; return '\t';
      case 'r': out_ += "\\r"; ++i_; return '\r';
      case 'f': out_ += "\\f"; ++i_; return '\f';
      // In PCRE2 \v stands for all vertical white space, in Python for U+000B alone.
      case 'v': out_ += "\\x{0b}"; ++i_; return '\v';
      default:
        if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9'))
          fail("unsupported escape inside a class");
        out_ += '\\';
        return class_item_after_backslash();
    }
  }

  long class_item_after_backslash() {
    unsigned char lead = static_cast<unsigned char>(p_[i_]);
    long cp = lead;
    copy_char();
    return cp;
  }

  // Copies one class and notes whether it covers the letter i. Under ignore_case "[a-z]" becomes
  // "[\x{130}\x{131}a-z]", since 'i' lies between the ends of the range; "[0-9]" stays as it is.
  // In a negated class the extra members go after the "^", so they are excluded too.
  void char_class() {
    out_ += '[';
    ++i_;
    if (i_ < p_.size() && p_[i_] == '^') {
      out_ += '^';
      ++i_;
    }
    // Extra members go first: at the end they could turn a final "-" into a range.
    const std::size_t body = out_.size();
    bool covers_i = false;
    bool first = true;
    while (true) {
      if (i_ >= p_.size()) fail("unterminated class");
      if (p_[i_] == ']' && !first) break;
      first = false;
      if (p_[i_] == ']') {  // a leading ']' is literal in Python
        out_ += "\\]";
        ++i_;
        continue;
      }
      long lo = class_item();
      long hi = lo;
      // A "-" right before the closing "]" is a literal: in "[+-]" the "+" stands alone and the
      // "-" is read as the next item.
      if (lo >= 0 && i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        out_ += '-';
        ++i_;
        hi = class_item();
        if (hi < 0) fail("range ending in a class escape");
      }
      if (lo >= 0 && ((lo <= 'i' && 'i' <= hi) || (lo <= 'I' && 'I' <= hi))) covers_i = true;
    }
    if (flags_.ignore_case && covers_i) out_.insert(body, kDotlessAndDottedI);
    out_ += ']';
    ++i_;
  }

  std::string_view p_;
  PyFlags& flags_;
  std::size_t i_ = 0;
  std::string out_;
};

// PCRE2 continues the attempt on 0; a positive result fails it at this point only, so other
// alternatives and later starts are still tried. A negative result would end the whole search.
int callout_trampoline(pcre2_callout_block* block, void* data) {
  auto* guard = static_cast<SearchGuard*>(data);
  return guard->allow(static_cast<int>(block->callout_number), block->start_match,
                      block->current_position)
             ? 0
             : 1;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}

}  // namespace

std::string translate_python_pattern(std::string_view pattern, PyFlags& flags) {
  return Translator(pattern, flags).run();
}

// Owns the PCRE2 objects. The match context keeps plain pointers to the JIT stack and the guard,
// so both must live as long as it does. Members still null when construction fails are fine to
// pass to the free functions.
struct PyRegex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_data* match_data = nullptr;
  pcre2_match_context* match_context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  std::unique_ptr<SearchGuard> guard;

  ~Impl() {
    pcre2_match_context_free(match_context);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_data_free(match_data);
    pcre2_code_free(code);
  }
};

PyRegex::PyRegex(std::string_view pattern, PyFlags flags, std::unique_ptr<SearchGuard> guard)
    : impl_(std::make_unique<Impl>()) {
  // Must come before the options are built, because a leading "(?i)" sets flags.ignore_case here.
  translated_ = translate_python_pattern(pattern, flags);
  // UCP makes \w, \d and \b follow Unicode properties, as they do in Python's str patterns.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags.ignore_case) options |= PCRE2_CASELESS;
  if (flags.verbose) options |= PCRE2_EXTENDED;
  if (flags.dot_all) options |= PCRE2_DOTALL;

  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);  // Python's $ knows only \n
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated_.data()), translated_.size(),
                              options, &error, &error_offset, cc);
  // Freed before the error check, so that the throw below does not leak it.
  pcre2_compile_context_free(cc);
  if (!impl_->code)
    throw std::invalid_argument("PCRE2 refused pattern at offset " + std::to_string(error_offset) +
                                ": " + pcre2_message(error) + ": " + translated_);
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  // Room for one offset pair, the whole match. With capture groups in the pattern pcre2_match then
  // returns 0 on success, which is why callers treat only negative codes as failures.
  impl_->match_data = pcre2_match_data_create(1, nullptr);
  impl_->match_context = pcre2_match_context_create(nullptr);
  impl_->jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
  // With a null callback the last argument is the stack itself. It can grow to 8 MiB; a match that
  // needs more ends in an error, which the search methods throw as std::runtime_error.
  pcre2_jit_stack_assign(impl_->match_context, nullptr, impl_->jit_stack);
  impl_->guard = std::move(guard);
  if (impl_->guard)
    pcre2_set_callout(impl_->match_context, callout_trampoline, impl_->guard.get());
}

// Defined here, where Impl is complete, as std::unique_ptr needs for deletion.
PyRegex::~PyRegex() = default;

template <class OnMatch>
void PyRegex::for_each_match(std::string_view subject, OnMatch&& on_match, bool known_valid) const {
  const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::size_t pos = impl_->guard ? impl_->guard->prepare(subject) : 0;
  bool checked = known_valid;
  bool last_empty = false;
  // An offset equal to the size is still searched, since an empty match may sit at the end. A
  // guard that rules out any match returns size() + 1, and the loop is skipped.
  while (pos <= subject.size()) {
    // UTF-8 is checked on the first call at most; repeating it per match would rescan the
    // remaining text. After an empty match the next one may not be empty at the same place, which
    // keeps the loop moving: "x*" on "axb" gives (0,0), (1,2), (2,2), (3,3).
    std::uint32_t options = (checked ? PCRE2_NO_UTF_CHECK : 0u) |
                            (last_empty ? PCRE2_NOTEMPTY_ATSTART : 0u);
    // The full subject is passed with an offset, not a suffix, so look-behinds see the text before
    // pos and "^" does not match again at each restart.
    int rc = pcre2_match(impl_->code, data, subject.size(), pos, options, impl_->match_data,
                         impl_->match_context);
    checked = true;
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) throw std::runtime_error("regular expression search failed: " + pcre2_message(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(impl_->match_data);
    std::size_t begin = ov[0], end = ov[1];
    on_match(begin, end);
    // Python allows an empty match right after a non-empty one, but never two
    // matches at the same place.
    last_empty = begin == end;
    pos = end;
  }
}

std::vector<std::pair<std::size_t, std::size_t>> PyRegex::find_all(std::string_view subject) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for_each_match(subject, [&](std::size_t b, std::size_t e) { out.emplace_back(b, e); });
  return out;
}

// Copies the gap before each match, then the replacement; `copied` is the end of the last match.
// Replacing \d+ by "<N>" in "a 12 b" finds (2,4): "a " and "<N>" are appended, then the tail from
// 4, giving "a <N> b".
std::string PyRegex::substitute(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t copied = 0;
  bool any = false;
  for_each_match(subject, [&](std::size_t b, std::size_t e) {
    if (!any) out.reserve(subject.size());
    any = true;
    out.append(subject.substr(copied, b - copied));
    out.append(replacement);
    copied = e;
  });
  if (!any) return std::string(subject);
  out.append(subject.substr(copied));
  return out;
}

// The result is built aside because the running search still reads `text`. It is moved in only
// after the loop, so `text` is unchanged if the search throws or finds nothing.
bool PyRegex::substitute_in_place(std::string& text, std::string_view replacement, bool known_valid) const {
  std::string out;
  std::size_t copied = 0;
  bool any = false;
  for_each_match(text, [&](std::size_t b, std::size_t e) {
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text, copied, b - copied);
    out.append(replacement);
    copied = e;
  }, known_valid);
  if (!any) return false;
  out.append(text, copied);
  text = std::move(out);
  return true;
}

// No UTF-8 check is made here: the subject must be valid and `offset` must fall on a character
// boundary. Look-behinds can still see the text before it.
bool PyRegex::matches_at(std::string_view subject, std::size_t offset) const {
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       offset, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK, impl_->match_data,
                       impl_->match_context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throw std::runtime_error("regular expression search failed: " + pcre2_message(rc));
  return true;
}

}  // namespace tavrel::pii
