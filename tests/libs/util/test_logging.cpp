/*
 * Checks how a record becomes a line, how long messages are capped, and how Logger writes to its
 * file, standard error and sinks. Most tests build their own Logger, and LoggerInstallation makes
 * it the one that logger() returns until the end of the scope; the others use the fallback and
 * switch its standard error output back on afterwards. Files live in a TempHome declared before
 * the loggers, so it outlasts them. The rotation tests depend on exact line lengths, so a change
 * to the line layout changes their arithmetic.
 */
#include "libs/util/logging.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <sys/stat.h>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Sets TZ for the length of a scope and then restores it. The C library keeps its own copy of the
// zone, so each change is followed by tzset. The environment is shared by the whole process, so
// this must not overlap with code on another thread that reads it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) previous_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) setenv("TZ", previous_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string previous_;
  // Tells an unset TZ from an empty one, which previous_ alone cannot do: unset means the system's
  // zone, empty means UTC.
  bool had_ = false;
};

std::chrono::system_clock::time_point at(std::time_t seconds, int millis) {
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

TEST(LogLineTest, LayoutLevelNamesAndLocalTime) {
  struct Case {
    // A POSIX zone string, whose offset is what must be added to local time to reach UTC. "XYZ-2"
    // is therefore two hours east: 1767222000 is 23:00 UTC on 31 December 2025 and prints as 01:00
    // on 1 January 2026.
    const char* tz;
    LogLevel level;
    std::time_t seconds;
    // Printed with three digits after a comma, so 6 must give ",006" and not ",6".
    int millis;
    const char* expected;
  };
  // 1767323045 = 2026-01-02 03:04:05 UTC.
  const Case cases[] = {
      {"UTC0", LogLevel::Debug, 1767323045, 6, "[2026-01-02 03:04:05,006] [DEBUG] hello"},
      {"UTC0", LogLevel::Info, 1767323045, 0, "[2026-01-02 03:04:05,000] [INFO] hello"},
      {"UTC0", LogLevel::Warning, 1767323045, 999, "[2026-01-02 03:04:05,999] [WARNING] hello"},
      {"UTC0", LogLevel::Error, 1767323045, 120, "[2026-01-02 03:04:05,120] [ERROR] hello"},
      {"UTC0", LogLevel::Critical, 1767323045, 7, "[2026-01-02 03:04:05,007] [CRITICAL] hello"},
      // Local time: two hours east of UTC, across midnight of new year's eve.
      {"XYZ-2", LogLevel::Debug, 1767222000, 42, "[2026-01-01 01:00:00,042] [DEBUG] hello"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(format_log_line(c.level, at(c.seconds, c.millis), "hello"), c.expected);
  }
}

TEST(LogLineTest, MessageIsWrittenAsIs) {
  ScopedTimeZone tz("UTC0");
  // Braces in a message must not be taken for format fields: a logged text can contain them, and a
  // second formatting pass would alter it or throw.
  EXPECT_EQ(format_log_line(LogLevel::Info, at(0, 1), "{} 100% {0}"),
            "[1970-01-01 00:00:00,001] [INFO] {} 100% {0}");
}

// A file that cannot be opened gives no lines, the same as an empty one, so a missing log shows up
// as a failed comparison and not as an exception.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LoggerTest, SetupAppendsToTheLogFileAndWritesToStandardError) {
  testing::TempHome home;
  const fs::path log = home.path() / ".tavrel" / "tavrel.log";
  fs::create_directories(log.parent_path());
  // Stands for the log of a previous run. It must still be the first line afterwards, which shows
  // that the file is opened for appending.
  std::ofstream(log) << "earlier run\n";

  Logger own;
  // Declared after the logger it installs, so it is undone first and logger() never returns a
  // destroyed object.
  LoggerInstallation installed(own);
  ::testing::internal::CaptureStderr();
  setup_logging(own);
  logger().warning("disk almost full");
  // Closing the file stops only that output. The next record still reaches standard error, which
  // is why the two expected lists differ in their last entries.
  logger().close_file();
  logger().info("after the file was closed");
  const std::string err = ::testing::internal::GetCapturedStderr();

  // MatchesRegex must match the whole line, so a second timestamp or trailing text would fail too.
  const char* line = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3}\] )";
  EXPECT_THAT(lines_of(log), ElementsAre("earlier run", MatchesRegex(std::string(line) + R"(\[DEBUG\] Testing logs)"),
                                         MatchesRegex(std::string(line) + R"(\[WARNING\] disk almost full)")));
  std::istringstream err_lines(err);
  std::vector<std::string> seen;
  for (std::string l; std::getline(err_lines, l);) seen.push_back(l);
  EXPECT_THAT(seen, ElementsAre(MatchesRegex(std::string(line) + R"(\[DEBUG\] Testing logs)"),
                                MatchesRegex(std::string(line) + R"(\[WARNING\] disk almost full)"),
                                MatchesRegex(std::string(line) + R"(\[INFO\] after the file was closed)")));
}

// The mask drops the file type and keeps the permission and set-id bits. A file that cannot be
// examined gives 0, which fails a comparison with 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(LogCapTest, AMessageLongerThanTheCapKeepsItsStartAndItsLength) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string capped;
  };
  // The limit counts bytes of the message, not of the note added to it: 4096 bytes pass unchanged,
  // and 4097 are cut and get the note. In the last two rows the text is 8 bytes with "é" in bytes
  // 4 and 5, so a limit of 4 backs off to "abc" and a limit of 5 keeps the character. Those
  // literals are split because a hex escape would otherwise swallow the letters "def".
  const Case cases[] = {
      {"short", 4096, "short"},
      {std::string(4096, 'a'), 4096, std::string(4096, 'a')},
      {std::string(4097, 'a'), 4096, std::string(4096, 'a') + " ... (4097 bytes in all)"},
      {std::string(10'485'760, 'b'), 4096, std::string(4096, 'b') + " ... (10485760 bytes in all)"},
      // Never half a character: "é" is two bytes and would be cut after one.
      {"abc\xc3\xa9" "def", 4, "abc ... (8 bytes in all)"},
      {"abc\xc3\xa9" "def", 5, "abc\xc3\xa9 ... (8 bytes in all)"},
  };
  // Only the first 20 characters go into the failure message, since one input is 10 MiB long.
  for (const Case& c : cases) EXPECT_EQ(capped_for_log(c.text, c.limit), c.capped) << c.text.substr(0, 20);
}

// The log holds what the user typed: made the user's alone, and kept to a
// size, the oldest of three old files going first.
TEST(LoggerTest, TheLogFileIsPrivateAndRotatesAtItsSize) {
  testing::TempHome home;
  const fs::path log = home.path() / "tavrel.log";
  Logger own;
  own.set_stderr_enabled(false);
  own.open_file(log.string());
  own.set_rotation(200, 3);
  EXPECT_EQ(mode_of(log), 0600u);
  // A line takes 43 bytes with its newline, so four fit in 200 and a fifth would make 215. Forty
  // records fill ten files, of which four are kept: records 36 to 39 in tavrel.log, back to 24 to
  // 27 in tavrel.log.3.
  for (int i = 0; i < 40; ++i) own.info(fmt::format("record {:02}", i));  // about 45 bytes each
  own.close_file();
  for (const char* name : {"tavrel.log", "tavrel.log.1", "tavrel.log.2", "tavrel.log.3"}) {
    const fs::path file = home.path() / name;
    ASSERT_TRUE(fs::exists(file)) << name;
    // The size holds for each file because the move comes before the line that would pass the
    // limit, not after it.
    EXPECT_LE(fs::file_size(file), 200u) << name;
    EXPECT_EQ(mode_of(file), 0600u) << name;
  }
  EXPECT_FALSE(fs::exists(home.path() / "tavrel.log.4"));
  const std::vector<std::string> newest = lines_of(log);
  ASSERT_FALSE(newest.empty());
  EXPECT_THAT(newest.back(), ::testing::EndsWith("record 39"));
  // The files hold the last records in order, none lost between them.
  std::vector<std::string> kept;
  // From the oldest file to the newest, so that the records come out in the order they were
  // written.
  for (const char* name : {"tavrel.log.3", "tavrel.log.2", "tavrel.log.1", "tavrel.log"}) {
    // The last nine characters are "record NN", and the number starts at position 7 of them.
    for (const std::string& line : lines_of(home.path() / name)) kept.push_back(line.substr(line.size() - 9));
  }
  for (std::size_t i = 1; i < kept.size(); ++i) {
    // Steps of exactly one, also across the file boundaries, rule out a record lost, repeated or
    // misplaced during a move.
    EXPECT_EQ(std::stoi(kept[i].substr(7)), std::stoi(kept[i - 1].substr(7)) + 1) << kept[i];
  }

  // The telemetry log's appends rotate alike.
  const fs::path events = home.path() / "telemetry.log";
  // Each line is 61 bytes and two would be 122, over the limit of 100, so from the second append
  // on each call moves the file aside first. Every file then holds a single line.
  for (int i = 0; i < 10; ++i) append_to_log_file(events.string(), std::string(60, 'e') + "\n", 100, 3);
  EXPECT_EQ(mode_of(events), 0600u);
  EXPECT_EQ(fs::file_size(events), 61u);
  EXPECT_EQ(fs::file_size(home.path() / "telemetry.log.3"), 61u);
  EXPECT_FALSE(fs::exists(home.path() / "telemetry.log.4"));
}

// Two servers share ~/.tavrel: the one that comes second to the size takes
// up the file the first made anew, rather than moving it aside at once.
TEST(LoggerTest, ALogMovedAsideByAnotherProcessIsTakenUpNotMovedAgain) {
  testing::TempHome home;
  const fs::path log = home.path() / "tavrel.log";
  Logger first;
  Logger second;
  for (Logger* l : {&first, &second}) l->set_stderr_enabled(false);
  first.open_file(log.string());
  first.set_rotation(200, 3);
  for (int i = 0; i < 4; ++i) first.info(fmt::format("first {:02}", i));  // 42 bytes each
  // Opened while the file holds 4 x 42 = 168 bytes, and before the first logger moves it, so both
  // loggers reckon from the same size.
  second.open_file(log.string());
  second.set_rotation(200, 3);
  first.info("first 04");  // past 200 bytes: moved aside
  ASSERT_TRUE(fs::exists(home.path() / "tavrel.log.1"));
  // 168 + 43 passes 200, yet the path now names a new file of 42 bytes, while this logger's open
  // handle still leads to the renamed one. It has to notice that and reopen the path. Moving the
  // file again would push the four old records into tavrel.log.2 and leave "first 04" alone in
  // tavrel.log.1.
  second.info("second 00");  // its count passes 200 too
  first.close_file();
  second.close_file();
  EXPECT_FALSE(fs::exists(home.path() / "tavrel.log.2"));
  EXPECT_THAT(lines_of(log), ElementsAre(::testing::EndsWith("first 04"), ::testing::EndsWith("second 00")));
  EXPECT_EQ(lines_of(home.path() / "tavrel.log.1").size(), 4u);
}

TEST(LoggerTest, ABatchIsWrittenByTheScheduledFlushAndErrorsAtOnce) {
  testing::TempHome home;
  Logger own;
  LoggerInstallation installed(own);
  setup_logging(own);
  const fs::path log = home.path() / ".tavrel" / "tavrel.log";
  std::vector<std::function<void()>> scheduled;
  logger().set_stderr_enabled(false);
  // Keeps the flushes instead of running them, so the test decides when a batch is written. The
  // lambda refers to a local that is destroyed before the logger, so the scheduler is unset below.
  logger().set_flush_scheduler([&](std::function<void()> flush) { scheduled.push_back(std::move(flush)); });

  logger().debug("one");
  logger().info("two");
  // Two records ask for one flush: the first of a batch schedules it and the second joins.
  EXPECT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(lines_of(log).size(), 1u);  // "Testing logs" only
  scheduled.front()();
  EXPECT_EQ(lines_of(log).size(), 3u);

  logger().warning("three");
  logger().error("four");  // written at once, after what was waiting
  EXPECT_THAT(lines_of(log), ElementsAre(MatchesRegex(".*Testing logs"), MatchesRegex(".*one"),
                                         MatchesRegex(".*two"), MatchesRegex(".*three"),
                                         MatchesRegex(".*\\[ERROR\\] four")));
  logger().debug("five");
  logger().set_flush_scheduler({});  // unsetting flushes
  // "Testing logs" and the records one to five make six lines, so the waiting record was written
  // when the scheduler was unset, not lost with it.
  EXPECT_EQ(lines_of(log).size(), 6u);
  logger().close_file();
  logger().set_stderr_enabled(true);
}

TEST(LoggerTest, SinksSeeEveryRecordUntilRemoved) {
  logger().set_stderr_enabled(false);
  {
    testing::LogCapture capture;
    logger().debug("one");
    logger().critical("two");
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[1].level, LogLevel::Critical);
    EXPECT_EQ(capture.records()[1].message, "two");
    EXPECT_THAT(capture.records()[1].line, MatchesRegex(R"(\[.*\] \[CRITICAL\] two)"));
  }
  // The first capture has gone with its block. This one starts empty and sees only what is logged
  // from here on.
  testing::LogCapture later;
  logger().info("three");
  EXPECT_THAT(later.messages(LogLevel::Info), ElementsAre("three"));
  logger().set_stderr_enabled(true);
}

// Each test or process builds its own logger; records go to the one
// installed, and before or after it to a fallback, never nowhere.
TEST(LoggerTest, RecordsGoToTheInstalledLoggerAndBackToThePreviousOneAfterwards) {
  Logger& fallback = logger();
  fallback.set_stderr_enabled(false);
  // Attached to the logger current at this point, the fallback, so it must miss all that goes to
  // the loggers installed below.
  testing::LogCapture before;
  {
    Logger own;
    own.set_stderr_enabled(false);
    LoggerInstallation installed(own);
    EXPECT_EQ(&logger(), &own);
    testing::LogCapture inside;
    logger().info("to the installed logger");
    {
      Logger inner;
      inner.set_stderr_enabled(false);
      // Installations nest like a stack: the end of this block brings back own, not the fallback.
      // The capture on own therefore lacks the inner record but has those on either side of it.
      LoggerInstallation nested(inner);
      logger().info("to the inner one");
    }
    logger().info("back to the installed logger");
    EXPECT_THAT(inside.messages(LogLevel::Info), ElementsAre("to the installed logger", "back to the installed logger"));
  }
  EXPECT_EQ(&logger(), &fallback);
  logger().info("to the fallback");
  EXPECT_THAT(before.messages(LogLevel::Info), ElementsAre("to the fallback"));
  fallback.set_stderr_enabled(true);
}

}  // namespace
}  // namespace tavrel
