// The event-stream decoder: events come out the same however the body is cut.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/util/http/sse.h"

using tavrel::http::SseDecoder;
using tavrel::http::SseEvent;

namespace {

// Feeds event-stream bodies to SseDecoder, whole or in pieces, and checks the events, the last id
// and the retry time that come out. Within one body the pieces go to the same decoder in order and
// events are appended to one vector; finish() comes last, as it delivers an event the body left
// without its closing blank line. Most checks compare just the data of the events.
std::vector<SseEvent> decode(const std::vector<std::string>& pieces) {
  SseDecoder decoder;
  std::vector<SseEvent> out;
  for (const auto& p : pieces) decoder.feed(p, out);
  decoder.finish(out);
  return out;
}

std::vector<std::string> datas(const std::vector<SseEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.data);
  return out;
}

}  // namespace

TEST(SseDecoder, ReadsTheFormsServersSend) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  };
  // A data field without a value still makes an event, while an event without a data field makes
  // none. After the colon one space is dropped, so "data:  x" gives " x".
  const Case cases[] = {
      {"LF", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
      {"CRLF", "data: one\r\n\r\ndata: two\r\n\r\n", {"one", "two"}},
      {"CR alone", "data: one\r\rdata: two\r\r", {"one", "two"}},
      {"comments and keep-alives", ": ping - 2023-08-01 10:00:00\r\n\r\ndata: x\n\n: tail\n\n", {"x"}},
      {"several data lines join", "data: a\ndata: b\n\n", {"a\nb"}},
      {"no space after the colon", "data:x\n\n", {"x"}},
      {"only the first space is dropped", "data:  x\n\n", {" x"}},
      {"empty data is an event", "data\n\n", {""}},
      {"other fields carry no data", "event: ping\nid: 7\nretry: 10\n\n", {}},
      {"unterminated last event still counts", "data: last", {"last"}},
      {"blank lines alone give nothing", "\n\n\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(datas(decode({c.body})), c.expected) << c.name;
}

// The body mixes CR LF, LF and CR line ends, so some cuts fall between a CR and its LF.
TEST(SseDecoder, EveryCutOfTheBodyGivesTheSameEvents) {
  const std::string body =
      ": comment\r\nevent: message\r\ndata: {\"choices\": [{\"delta\": {\"content\": \"h\\u00e9\"}}]}\r\n\r\n"
      "data: second\ndata: line\n\ndata: third\r\rdata: [DONE]\r\n\r\n";
  const auto whole = decode({body});
  ASSERT_EQ(datas(whole),
            (std::vector<std::string>{"{\"choices\": [{\"delta\": {\"content\": \"h\\u00e9\"}}]}", "second\nline",
                                      "third", "[DONE]"}));
  EXPECT_EQ(whole[0].event, "message");
  // The cuts at 0 and at body.size() also feed an empty piece, which must change nothing.
  for (std::size_t cut = 0; cut <= body.size(); ++cut)
    EXPECT_EQ(datas(decode({body.substr(0, cut), body.substr(cut)})), datas(whole)) << "cut at " << cut;
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(datas(decode(bytes)), datas(whole));
}

TEST(SseDecoder, ALineBeyondTheLimitFails) {
  SseDecoder decoder(64);
  std::vector<SseEvent> out;
  // The 106 bytes hold no line end, so the limit of 64 must act while the line is still
  // incomplete.
  EXPECT_THROW(decoder.feed("data: " + std::string(100, 'x'), out), tavrel::http::HttpError);
}

TEST(SseDecoder, KeepsWhatAReconnectingClientNeeds) {
  struct Case {
    const char* name;
    std::string body;
    std::string last_id;
    std::optional<long long> retry;
  };
  // The body with a NUL needs its length of 16 given, since a string built from the bare literal
  // would stop at the NUL. Its expected id is 5, kept from the event before.
  const Case cases[] = {
      {"an id on an event without data still counts", "id: 7\nretry: 250\n\n", "7", 250},
      {"the last of each wins", "id: 1\ndata: a\n\nid: 2\nretry: 10\nretry: 3000\ndata: b\n\n", "2", 3000},
      {"a retry that is not digits is ignored", "retry: 1s\nretry: -5\ndata: a\n\n", "", std::nullopt},
      {"an id holding NUL is ignored", std::string("id: 5\n\nid: a\0b\n\n", 16), "5", std::nullopt},
  };
  for (const auto& c : cases) {
    SseDecoder decoder;
    std::vector<SseEvent> out;
    // The id and retry are read without calling finish(), so complete events alone must set them.
    decoder.feed(c.body, out);
    EXPECT_EQ(decoder.last_event_id(), c.last_id) << c.name;
    EXPECT_EQ(decoder.retry_ms(), c.retry) << c.name;
  }
}
