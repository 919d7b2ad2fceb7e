#include "libs/util/tokens/bpe.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <queue>
#include <sstream>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "libs/util/text/text.h"

namespace tavrel {

// ---------------------------------------------------------------- rank table

namespace {

// The first min(n, 8) bytes as one little-endian word, zero-padded; short
// keys are compared by this word alone.
inline std::uint64_t load_head(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  if (n >= 8) {
    std::memcpy(&v, p, 8);
  } else if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    v = lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
  } else if (n > 0) {
    v = p[0] | (static_cast<std::uint64_t>(p[n / 2]) << (8 * (n / 2))) |
        (static_cast<std::uint64_t>(p[n - 1]) << (8 * (n - 1)));
  }
  return v;
}

inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return h;
}

// Long keys are hashed by three words only (head, middle, tail) and their
// length: hashing every byte of a long run of spaces cost more than the
// rare collisions this allows, which the comparison settles.
inline std::uint64_t hash_key(std::uint64_t head, const unsigned char* p, std::size_t n) {
  std::uint64_t h = (head ^ (n * 0x9E3779B97F4A7C15ull)) * 0x94d049bb133111ebull;
  if (n > 8) {
    std::size_t k = n - 8 < 8 ? n - 8 : 8;
    h = (h ^ load_head(p + n - k, k)) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  if (n > 16) {
    h = (h ^ load_head(p + n / 2 - 4, 8)) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  return mix(h);
}

}  // namespace

void BpeRanks::add(std::string_view bytes, Rank rank) {
  if (bytes.empty() || bytes.size() > 0xffff) throw std::runtime_error("token of unsupported length in encoding");
  if (rank == kNone) throw std::runtime_error("token rank out of range in encoding");
  if (spans_.size() <= rank) spans_.resize(static_cast<std::size_t>(rank) + 1, 0);
  if (spans_[rank] != 0) throw std::runtime_error("rank " + std::to_string(rank) + " appears twice in encoding");
  spans_[rank] = (static_cast<std::uint64_t>(pool_.size()) << 16) | bytes.size();
  pool_.append(bytes);
  ++count_;
  if (bytes.size() > max_length_) max_length_ = bytes.size();
}

void BpeRanks::finish() {
  std::size_t capacity = 16;
  while (capacity < count_ * 2) capacity <<= 1;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (Rank r = 0; r < spans_.size(); ++r) {
    if (spans_[r] == 0) continue;
    std::string_view b = bytes_of(r);
    auto* p = reinterpret_cast<const unsigned char*>(b.data());
    if (find(p, b.size()) != kNone) throw std::runtime_error("a token appears twice in encoding");
    std::uint64_t head = load_head(p, b.size());
    std::size_t i = hash_key(head, p, b.size()) & mask_;
    while (slots_[i].rank_plus_one != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{head, r + 1, static_cast<std::uint32_t>(b.size())};
  }
}

Rank BpeRanks::find(const unsigned char* p, std::size_t n) const {
  if (n > max_length_ || slots_.empty()) return kNone;
  std::uint64_t head = load_head(p, n);
  std::size_t i = hash_key(head, p, n) & mask_;
  for (;;) {
    const Slot& s = slots_[i];
    if (s.rank_plus_one == 0) return kNone;
    if (s.head == head && s.length == n) {
      if (n <= 8) return s.rank_plus_one - 1;
      std::uint64_t span = spans_[s.rank_plus_one - 1];
      if (std::memcmp(pool_.data() + (span >> 16) + 8, p + 8, n - 8) == 0) return s.rank_plus_one - 1;
    }
    i = (i + 1) & mask_;
  }
}

std::string_view BpeRanks::bytes_of(Rank rank) const {
  if (rank >= spans_.size() || spans_[rank] == 0) return {};
  std::uint64_t span = spans_[rank];
  return std::string_view(pool_.data() + (span >> 16), span & 0xffff);
}

// ---------------------------------------------------------------- merging

namespace {

// Merges the bytes of one piece the way tiktoken does: repeatedly join the
// adjacent pair whose joined bytes have the lowest rank, the leftmost on
// ties. `emit(begin, end)` receives the final parts in order.
template <class Emit>
void merge_short(const BpeRanks& ranks, const unsigned char* p, std::size_t n, Emit&& emit) {
  struct Part {
    std::uint32_t start;
    Rank rank;
  };
  Part parts[66];
  std::size_t count = n + 1;
  for (std::size_t i = 0; i + 1 < n; ++i) parts[i] = {static_cast<std::uint32_t>(i), ranks.find(p + i, 2)};
  parts[n - 1] = {static_cast<std::uint32_t>(n - 1), BpeRanks::kNone};
  parts[n] = {static_cast<std::uint32_t>(n), BpeRanks::kNone};

  auto rank_at = [&](std::size_t i) -> Rank {
    if (i + 3 >= count) return BpeRanks::kNone;
    return ranks.find(p + parts[i].start, parts[i + 3].start - parts[i].start);
  };
  for (;;) {
    Rank best = BpeRanks::kNone;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    }
    if (best == BpeRanks::kNone) break;
    if (at > 0) parts[at - 1].rank = rank_at(at - 1);
    parts[at].rank = rank_at(at);
    std::memmove(&parts[at + 1], &parts[at + 2], (count - at - 2) * sizeof(Part));
    --count;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) emit(parts[i].start, parts[i + 1].start);
}

// The same merge for long pieces (long runs of white space, letters or
// digits), where the quadratic scan above would dominate: a heap of candidate
// pairs keyed by (rank, position) gives the same leftmost-lowest choice.
template <class Emit>
void merge_long(const BpeRanks& ranks, const unsigned char* p, std::size_t n, Emit&& emit) {
  constexpr std::uint32_t kEnd = 0xffffffffu;
  struct Node {
    std::uint32_t prev, next;  // neighbouring part starts
    Rank rank;                 // rank of this part joined with the next
  };
  // Candidates as one 64-bit key: rank high, position low, so the smallest
  // key is the lowest rank and, among equal ranks, the leftmost pair.
  using Key = std::uint64_t;
  thread_local std::vector<Node> nodes;
  thread_local std::vector<Key> heap;
  nodes.resize(n + 1);
  heap.clear();
  for (std::size_t i = 0; i < n; ++i) {
    Rank r = i + 1 < n ? ranks.find(p + i, 2) : BpeRanks::kNone;
    nodes[i] = {i == 0 ? kEnd : static_cast<std::uint32_t>(i - 1), static_cast<std::uint32_t>(i + 1), r};
    if (r != BpeRanks::kNone) heap.push_back((static_cast<Key>(r) << 32) | i);
  }
  nodes[n] = {static_cast<std::uint32_t>(n - 1), kEnd, BpeRanks::kNone};
  auto later = std::greater<Key>();
  std::make_heap(heap.begin(), heap.end(), later);

  // Rank of the part at `i` joined with its successor.
  auto pair_rank = [&](std::uint32_t i) -> Rank {
    std::uint32_t next = nodes[i].next;
    if (next >= n) return BpeRanks::kNone;
    return ranks.find(p + i, nodes[next].next - i);
  };
  auto push = [&](std::uint32_t i, Rank r) {
    if (r == BpeRanks::kNone) return;
    heap.push_back((static_cast<Key>(r) << 32) | i);
    std::push_heap(heap.begin(), heap.end(), later);
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Key top = heap.back();
    heap.pop_back();
    auto i = static_cast<std::uint32_t>(top);
    // A merged-away part has rank kNone; a part whose pair changed has
    // another rank (ranks are unique per byte string): both are stale.
    if (nodes[i].rank != static_cast<Rank>(top >> 32)) continue;
    std::uint32_t removed = nodes[i].next;
    nodes[removed].rank = BpeRanks::kNone;
    nodes[i].next = nodes[removed].next;
    nodes[nodes[removed].next].prev = i;
    nodes[i].rank = pair_rank(i);
    push(i, nodes[i].rank);
    if (nodes[i].prev != kEnd) {
      std::uint32_t prev = nodes[i].prev;
      nodes[prev].rank = pair_rank(prev);
      push(prev, nodes[prev].rank);
    }
  }
  for (std::uint32_t i = 0; i < n; i = nodes[i].next) emit(i, nodes[i].next);
}

template <class Emit>
void merge_piece(const BpeRanks& ranks, const unsigned char* p, std::size_t n, Emit&& emit) {
  if (n <= 64) {
    merge_short(ranks, p, n, emit);
  } else {
    merge_long(ranks, p, n, emit);
  }
}

}  // namespace

// ---------------------------------------------------------------- UTF-8

// ---------------------------------------------------------------- encoding

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

bool base64_decode(std::string_view in, std::string& out) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    if (c == '=') break;
    int v = base64_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return true;
}

// The package's rank list: lines of "<anything> <first rank> <base64 token> ...",
// the tokens of a line having consecutive ranks.
BpeRanks parse_ranks(std::string_view text, const std::string& name) {
  BpeRanks ranks;
  std::string bytes;
  for (std::string_view line : split_lf(text)) {
    if (line.empty()) continue;
    std::size_t field = 0;
    std::uint64_t rank = 0;
    std::size_t pos = 0;
    while (pos <= line.size()) {
      std::size_t end = line.find(' ', pos);
      if (end == std::string_view::npos) end = line.size();
      std::string_view word = line.substr(pos, end - pos);
      pos = end + 1;
      if (field == 1) {
        if (word.empty()) throw std::runtime_error("encoding " + name + ": malformed rank list");
        for (char c : word) {
          if (c < '0' || c > '9') throw std::runtime_error("encoding " + name + ": malformed rank list");
          rank = rank * 10 + static_cast<std::uint64_t>(c - '0');
          if (rank >= BpeRanks::kNone) throw std::runtime_error("encoding " + name + ": rank out of range");
        }
      } else if (field >= 2 && !word.empty()) {
        if (!base64_decode(word, bytes) || bytes.empty())
          throw std::runtime_error("encoding " + name + ": malformed token " + std::string(word));
        if (rank >= BpeRanks::kNone) throw std::runtime_error("encoding " + name + ": rank out of range");
        ranks.add(bytes, static_cast<Rank>(rank));
        ++rank;
      }
      ++field;
    }
  }
  ranks.finish();
  // Every byte must be a token, or some texts could not be encoded at all.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (ranks.find(std::string_view(&c, 1)) == BpeRanks::kNone)
      throw std::runtime_error("encoding " + name + ": byte " + std::to_string(b) + " is not a token");
  }
  return ranks;
}

}  // namespace

BpeEncoding::BpeEncoding(std::string name, BpeRanks ranks, std::string pattern)
    : name_(std::move(name)), ranks_(std::move(ranks)), pretokenizer_(pattern) {}

std::unique_ptr<BpeEncoding> BpeEncoding::from_json_text(const std::string& name, std::string_view json) {
  boost::json::value doc;
  try {
    doc = boost::json::parse(json);
  } catch (const std::exception& e) {
    throw std::runtime_error("encoding " + name + " is not valid JSON: " + e.what());
  }
  const auto* obj = doc.if_object();
  const boost::json::value* pat = obj ? obj->if_contains("pat_str") : nullptr;
  const boost::json::value* ranks = obj ? obj->if_contains("bpe_ranks") : nullptr;
  if (!pat || !pat->is_string() || !ranks || !ranks->is_string())
    throw std::runtime_error("encoding " + name + " lacks pat_str or bpe_ranks");
  std::string pattern(pat->get_string());
  BpeRanks parsed = parse_ranks(ranks->get_string(), name);
  return std::unique_ptr<BpeEncoding>(new BpeEncoding(name, std::move(parsed), pattern));
}

std::unique_ptr<BpeEncoding> BpeEncoding::load_file(const std::string& name, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open token encoding " + name + " at " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read token encoding " + name + " at " + path);
  return from_json_text(name, text.str());
}

template <class Sink>
void BpeEncoding::each_piece_tokens(std::string_view text, Sink&& sink) const {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_with_replacements(text);
    text = repaired;
  }
  const auto* base = reinterpret_cast<const unsigned char*>(text.data());
  pretokenizer_.for_each(text, [&](std::size_t begin, std::size_t length) {
    const unsigned char* p = base + begin;
    Rank whole = ranks_.find(p, length);
    if (whole != BpeRanks::kNone) {
      sink.whole(whole);
      return;
    }
    merge_piece(ranks_, p, length, [&](std::size_t b, std::size_t e) { sink.part(p + b, e - b); });
  });
}

std::vector<Rank> BpeEncoding::encode(std::string_view text) const {
  struct Sink {
    const BpeRanks& ranks;
    std::vector<Rank>& out;
    void whole(Rank r) { out.push_back(r); }
    void part(const unsigned char* p, std::size_t n) { out.push_back(ranks.find(p, n)); }
  };
  std::vector<Rank> out;
  out.reserve(text.size() / 3 + 1);
  each_piece_tokens(text, Sink{ranks_, out});
  return out;
}

std::size_t BpeEncoding::count(std::string_view text) const {
  // Every part a merge leaves is a token, so counting needs no lookups of them.
  struct Sink {
    std::size_t n = 0;
    void whole(Rank) { ++n; }
    void part(const unsigned char*, std::size_t) { ++n; }
  };
  Sink sink;
  each_piece_tokens(text, sink);
  return sink.n;
}

std::string BpeEncoding::decode_bytes(const std::vector<Rank>& tokens, std::size_t first) const {
  std::string out;
  for (std::size_t i = first; i < tokens.size(); ++i) {
    std::string_view b = ranks_.bytes_of(tokens[i]);
    if (b.empty()) throw std::runtime_error("token " + std::to_string(tokens[i]) + " is not in encoding " + name_);
    out.append(b);
  }
  return out;
}

}  // namespace tavrel
