// The scrubbing table. Patterns are Python regular expressions; four of them
// are restructured here (same matches, same order) because the originals
// backtrack badly on long texts in any backtracking engine:
//  - unix_absolute_filepath: "(?:[\/\w]+\/)*" splits a path in exponentially
//    many ways before failing; "(?:[\/\w]+\/)?" accepts the same texts and,
//    trying the longest prefix first, ends at the same place.
//  - links: a failed start rescans its whole host-name run; a callout answers
//    "is there a dot followed by a listed domain further on in this run" from
//    a per-run cache.
//  - emails: a local part succeeds or fails regardless of where in its run it
//    starts, so only the first start in each run is tried.
//  - ipv6s: the look-ahead "(?!.*::.*::)" rescans the rest of the text at
//    every position; it holds exactly at positions after the last "::" that
//    still has another non-overlapping "::" after it, so the search starts
//    there. Starts inside or right after a white-space run cannot succeed
//    when the run's first position failed, so those are skipped.

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <unordered_set>

#include "libs/util/telemetry/pii.h"
#include "libs/util/telemetry/pii_regex.h"
#include "libs/util/text/unicode.h"

namespace tavrel {
namespace {

using pii::PyFlags;
using pii::PyRegex;
using pii::SearchGuard;

constexpr std::array<std::string_view, 365> kTopLevelDomains = {
    "international", "construction", "contractors", "enterprises", "photography", "immobilien",
    "management", "technology", "directory", "education", "equipment", "institute", "marketing",
    "solutions", "builders", "clothing", "computer", "democrat", "diamonds", "graphics",
    "holdings", "lighting", "plumbing", "training", "ventures", "academy", "careers", "company",
    "domains", "florist", "gallery", "guitars", "holiday", "kitchen", "recipes", "shiksha",
    "singles", "support", "systems", "agency", "berlin", "camera", "center", "coffee", "estate",
    "kaufen", "luxury", "monash", "museum", "photos", "repair", "social", "tattoo", "travel",
    "viajes", "voyage", "build", "cheap", "codes", "dance", "email", "glass", "house", "ninja",
    "photo", "shoes", "solar", "today", "aero", "arpa", "asia", "bike", "buzz", "camp", "club",
    "coop", "farm", "gift", "guru", "info", "jobs", "kiwi", "land", "limo", "link", "menu", "mobi",
    "moda", "name", "pics", "pink", "post", "rich", "ruhr", "sexy", "tips", "wang", "wien", "zone",
    "biz", "cab", "cat", "ceo", "com", "edu", "gov", "int", "mil", "net", "onl", "org", "pro",
    "red", "tel", "uno", "xxx", "ac", "ad", "ae", "af", "ag", "ai", "al", "am", "an", "ao", "aq",
    "ar", "as", "at", "au", "aw", "ax", "az", "ba", "bb", "bd", "be", "bf", "bg", "bh", "bi", "bj",
    "bm", "bn", "bo", "br", "bs", "bt", "bv", "bw", "by", "bz", "ca", "cc", "cd", "cf", "cg", "ch",
    "ci", "ck", "cl", "cm", "cn", "co", "cr", "cu", "cv", "cw", "cx", "cy", "cz", "de", "dj", "dk",
    "dm", "do", "dz", "ec", "ee", "eg", "er", "es", "et", "eu", "fi", "fj", "fk", "fm", "fo", "fr",
    "ga", "gb", "gd", "ge", "gf", "gg", "gh", "gi", "gl", "gm", "gn", "gp", "gq", "gr", "gs", "gt",
    "gu", "gw", "gy", "hk", "hm", "hn", "hr", "ht", "hu", "id", "ie", "il", "im", "in", "io", "iq",
    "ir", "is", "it", "je", "jm", "jo", "jp", "ke", "kg", "kh", "ki", "km", "kn", "kp", "kr", "kw",
    "ky", "kz", "la", "lb", "lc", "li", "lk", "lr", "ls", "lt", "lu", "lv", "ly", "ma", "mc", "md",
    "me", "mg", "mh", "mk", "ml", "mm", "mn", "mo", "mp", "mq", "mr", "ms", "mt", "mu", "mv", "mw",
    "mx", "my", "mz", "na", "nc", "ne", "nf", "ng", "ni", "nl", "no", "np", "nr", "nu", "nz", "om",
    "pa", "pe", "pf", "pg", "ph", "pk", "pl", "pm", "pn", "pr", "ps", "pt", "pw", "py", "qa", "re",
    "ro", "rs", "ru", "rw", "sa", "sb", "sc", "sd", "se", "sg", "sh", "si", "sj", "sk", "sl", "sm",
    "sn", "so", "sr", "st", "su", "sv", "sx", "sy", "sz", "tc", "td", "tf", "tg", "th", "tj", "tk",
    "tl", "tm", "tn", "to", "tp", "tr", "tt", "tv", "tw", "tz", "ua", "ug", "uk", "us", "uy", "uz",
    "va", "vc", "ve", "vg", "vi", "vn", "vu", "wf", "ws", "ye", "yt", "za", "zm", "zw"};

std::string domain_alternatives() {
  std::string out;
  for (std::string_view tld : kTopLevelDomains) {
    if (!out.empty()) out += '|';
    out += "(?:";
    out += tld;
    out += ')';
  }
  return out;
}

std::string date_pattern() {
  const std::string month =
      R"(jan\.?|january|feb\.?|february|mar\.?|march|apr\.?|april|may|jun\.?|june|jul\.?|july|)"
      R"(aug\.?|august|sep\.?|september|oct\.?|october|nov\.?|november|dec\.?|december)";
  const std::string day = R"((?<!\:)(?<!\:\d)[0-3]?\d(?:st|nd|rd|th)?)";
  return "(?:" + day + R"(\s+(?:of\s+)?(?:)" + month + ")|(?:" + month + R"()\s+)" + day +
         R"()(?:\,)?\s*(?:\d{4})?|[0-3]?\d[-\./][0-3]?\d[-\./]\d{2,4})";
}

std::string ipv4_pattern() {
  const std::string octet = "(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)";
  return octet + R"(\.)" + octet + R"(\.)" + octet + R"(\.)" + octet;
}

// Decodes the code point at `i` (valid UTF-8) and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// Letters that Python's case-insensitive [a-z] also takes.
bool is_caseless_latin_extra(char32_t cp) {
  return cp == 0x130 || cp == 0x131 || cp == 0x17F || cp == 0x212A;
}

bool is_ascii_alnum(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// End of the run of characters satisfying `member`, starting at `from`.
template <class Member>
std::size_t run_end(std::string_view s, std::size_t from, Member member) {
  std::size_t i = from;
  while (i < s.size()) {
    auto [cp, n] = code_point_at(s, i);
    if (!member(cp)) break;
    i += n;
  }
  return i;
}

// Whether one of the listed domains begins at `at`, matched the way the
// case-insensitive pattern matches it: ASCII letters in either case, and the
// four letters Python's case folding maps onto ASCII ones.
class DomainPrefixes {
 public:
  DomainPrefixes() {
    for (std::string_view tld : kTopLevelDomains) {
      names_.emplace(tld);
      longest_ = std::max(longest_, tld.size());
    }
  }

  bool starts_at(std::string_view s, std::size_t at) const {
    std::string folded;
    for (std::size_t i = at; i < s.size() && folded.size() < longest_;) {
      auto [cp, n] = code_point_at(s, i);
      char c;
      if (cp >= 'a' && cp <= 'z') c = static_cast<char>(cp);
      else if (cp >= 'A' && cp <= 'Z') c = static_cast<char>(cp - 'A' + 'a');
      else if (cp == 0x130 || cp == 0x131) c = 'i';
      else if (cp == 0x17F) c = 's';
      else if (cp == 0x212A) c = 'k';
      else break;
      folded += c;
      i += n;
      if (folded.size() >= 2 && names_.count(folded)) return true;
    }
    return false;
  }

 private:
  std::unordered_set<std::string> names_;
  std::size_t longest_ = 0;
};

class LinkGuard : public SearchGuard {
 public:

  std::size_t prepare(std::string_view subject) override {
    subject_ = subject;
    from_ = end_ = 0;
    cached_ = false;
    return 0;
  }

  // Called where the host name begins.
  bool allow(int, std::size_t, std::size_t position) override {
    if (!cached_ || position < from_ || position >= end_) {
      cached_ = true;
      from_ = position;
      end_ = run_end(subject_, position, [](char32_t cp) {
        return is_ascii_alnum(cp) || cp == '.' || cp == '-' || is_caseless_latin_extra(cp);
      });
      last_good_dot_ = std::string_view::npos;
      for (std::size_t d = end_; d-- > position + 1;) {
        if (subject_[d] == '.' && domains_.starts_at(subject_, d + 1)) {
          last_good_dot_ = d;
          break;
        }
      }
    }
    return last_good_dot_ != std::string_view::npos && last_good_dot_ >= position + 1;
  }

 private:
  DomainPrefixes domains_;
  std::string_view subject_;
  bool cached_ = false;
  std::size_t from_ = 0, end_ = 0, last_good_dot_ = std::string_view::npos;
};

class EmailGuard : public SearchGuard {
 public:
  std::size_t prepare(std::string_view subject) override {
    subject_ = subject;
    from_ = end_ = 0;
    return 0;
  }

  bool allow(int, std::size_t start, std::size_t) override {
    if (start > from_ && start < end_) return false;  // the run's first start already failed
    from_ = start;
    end_ = run_end(subject_, start, [](char32_t cp) {
      return is_ascii_alnum(cp) || is_caseless_latin_extra(cp) ||
             (cp < 0x80 && std::string_view("!#$%&'*+/=?^_`{|.}~-").find(static_cast<char>(cp)) !=
                               std::string_view::npos);
    });
    return true;
  }

 private:
  std::string_view subject_;
  std::size_t from_ = 0, end_ = 0;
};

class Ipv6Guard : public SearchGuard {
 public:
  std::size_t prepare(std::string_view s) override {
    // Every match consumes a colon or follows "::", within four hex digits of
    // where its white space ends: nothing before the first colon's
    // neighbourhood can match.
    std::size_t first_colon = s.find(':');
    if (first_colon == std::string_view::npos) return s.size() + 1;
    std::size_t earliest = first_colon >= 4 ? first_colon - 4 : 0;
    while (earliest > 0 && (static_cast<unsigned char>(s[earliest]) & 0xC0) == 0x80) --earliest;
    while (earliest > 0) {
      std::size_t prev = earliest - 1;
      while (prev > 0 && (static_cast<unsigned char>(s[prev]) & 0xC0) == 0x80) --prev;
      if (!is_python_space(code_point_at(s, prev).first)) break;
      earliest = prev;
    }
    return std::max(earliest, after_last_double_colon_pair(s));
  }
  bool allow(int, std::size_t, std::size_t) override { return true; }

 private:
  static std::size_t after_last_double_colon_pair(std::string_view s) {
    std::size_t last = std::string_view::npos;
    for (std::size_t i = s.size(); i-- > 1;) {
      if (s[i] == ':' && s[i - 1] == ':') {
        last = i - 1;
        break;
      }
    }
    if (last == std::string_view::npos || last < 2) return 0;
    for (std::size_t a = last - 1; a-- > 0;) {
      if (s[a] == ':' && s[a + 1] == ':') return a + 1;  // a + 2 <= last holds
    }
    return 0;
  }
};

struct Table {
  std::vector<std::unique_ptr<PyRegex>> owned;
  std::vector<PiiPattern> patterns;

  void add(std::string_view key, std::string_view placeholder, const std::string& pattern,
           PyFlags flags, std::unique_ptr<SearchGuard> guard = nullptr) {
    owned.push_back(std::make_unique<PyRegex>(pattern, flags, std::move(guard)));
    patterns.push_back(PiiPattern{key, placeholder, owned.back().get(), needs_of(key)});
  }

  // \d takes any decimal digit (Unicode); [0-9] and friends only ASCII ones.
  static PiiNeeds needs_of(std::string_view key) {
    for (std::string_view k : {"dates", "times", "phones", "credit_cards", "street_addresses", "zip_codes", "po_boxes"})
      if (k == key) return PiiNeeds::any_digit;
    for (std::string_view k : {"phones_with_exts", "ips", "prices", "btc_addresses", "ssn_number"})
      if (k == key) return PiiNeeds::ascii_digit;
    return PiiNeeds::nothing;
  }
};

Table build_table() {
  const PyFlags plain{};
  const PyFlags icase{.ignore_case = true};
  Table t;
  t.add("win_absolute_filepath", "<FILEPATH>",
        R"(^(?:[a-zA-Z]\:|\\\\[\w\.]+\\[\w.$]+)\\(?:[\w]+\\)*\w([\w.])+)", icase);
  t.add("unix_absolute_filepath", "<FILEPATH>", R"(^\/(?:[\/\w]+\/)?\w([\w.])+)", icase);
  t.add("dates", "<DATE>", date_pattern(), icase);
  t.add("times", "<TIME>", R"(\d{1,2}:\d{2} ?(?:[ap]\.?m\.?)?|\d[ap]\.?m\.?)", icase);
  t.add("phones", "<PHONE>",
        R"(((?:(?<![\d-])(?:\+?\d{1,3}[-.\s*]?)?(?:\(?\d{3}\)?[-.\s*]?)?\d{3}[-.\s*]?\d{4}(?![\d-])))"
        R"(|(?:(?<![\d-])(?:(?:\(\+?\d{2}\))|(?:\+?\d{2}))\s*\d{2}\s*\d{3}\s*\d{4}(?![\d-]))))",
        plain);
  t.add("phones_with_exts", "<PHONE_WITH_EXT>",
        R"(((?:(?:\+?1\s*(?:[.-]\s*)?)?(?:\(\s*(?:[2-9]1[02-9]|[2-9][02-8]1|[2-9][02-8][02-9])\s*\))"
        R"(|(?:[2-9]1[02-9]|[2-9][02-8]1|[2-9][02-8][02-9]))\s*(?:[.-]\s*)?)?)"
        R"((?:[2-9]1[02-9]|[2-9][02-9]1|[2-9][02-9]{2})\s*(?:[.-]\s*)?(?:[0-9]{4}))"
        R"((?:\s*(?:#|x\.?|ext\.?|extension)\s*(?:\d+)?)))",
        icase);
  const std::string domains = domain_alternatives();
  t.add("links", "<LINK>",
        R"((?i)((?:https?://|www\d{0,3}[.])?(?C1)[a-z0-9.\-]+[.](?:)" + domains +
            R"()(?:/[^\s()<>]+[^\s`!()\[\]{};:'".,<>?«»“”‘’])?))",
        icase, std::make_unique<LinkGuard>());
  t.add("emails", "<EMAIL>",
        R"((?C2)([a-z0-9!#$%&'*+\/=?^_`{|.}~-]+@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+)"
        R"([a-z0-9](?:[a-z0-9-]*[a-z0-9])?))",
        icase, std::make_unique<EmailGuard>());
  t.add("ips", "<IP>", ipv4_pattern(), icase);
  t.add("ipv6s", "<IPV6>",
        R"((?:\G|(?<!\s))\s*(?:(?!:)|:(?=:))(?:[0-9a-f]{0,4}(?:(?<=::)|(?<!::):)){6})"
        R"((?:[0-9a-f]{0,4}(?:(?<=::)|(?<!::):)[0-9a-f]{0,4}(?:(?<=::)|(?<!:)|(?<=:)(?<!::):))"
        R"(|(?:25[0-4]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-4]|2[0-4]\d|1\d\d|[1-9]?\d)){3})\s*)",
        PyFlags{.ignore_case = true, .verbose = true, .dot_all = true}, std::make_unique<Ipv6Guard>());
  t.add("prices", "<PRICE>", R"([$]\s?[+-]?[0-9]{1,3}(?:(?:,?[0-9]{3}))*(?:\.[0-9]{1,2})?)", plain);
  t.add("hex_colors", "<HEX_COLOR>", R"((#(?:[0-9a-fA-F]{8})|#(?:[0-9a-fA-F]{3}){1,2})\b)", plain);
  t.add("credit_cards", "<CREDIT_CARD>", R"(((?:(?:\d{4}[- ]?){3}\d{4}|\d{15,16}))(?![\d]))", plain);
  t.add("btc_addresses", "<BTC_ADDRESS>",
        R"((?<![a-km-zA-HJ-NP-Z0-9])[13][a-km-zA-HJ-NP-Z0-9]{26,33}(?![a-km-zA-HJ-NP-Z0-9]))", plain);
  t.add("street_addresses", "<STREET_ADDRESS>",
        R"(\d{1,4} [\w\s]{1,20}(?:street|st|avenue|ave|road|rd|highway|hwy|square|sq|trail|trl|)"
        R"(drive|dr|court|ct|park|parkway|pkwy|circle|cir|boulevard|blvd)\W?(?=\s|$))",
        icase);
  t.add("zip_codes", "<ZIP_CODE>", R"(\b\d{5}(?:[-\s]\d{4})?\b)", plain);
  t.add("po_boxes", "<PO_BOX>", R"(P\.? ?O\.? Box \d+)", icase);
  t.add("ssn_number", "<SSN>",
        R"((?!000|666|333)0*(?:[0-6][0-9][0-9]|[0-7][0-6][0-9]|[0-7][0-7][0-2])[- ](?!00)[0-9]{2}[- ])"
        R"((?!0000)[0-9]{4})",
        plain);
  return t;
}

}  // namespace

const std::vector<PiiPattern>& pii_patterns() {
  static const Table table = build_table();
  return table.patterns;
}

}  // namespace tavrel
