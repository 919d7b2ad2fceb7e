/*
 * Follows a log record from the layout of its line to the places it is written. Code logs through
 * logger(), which returns the Logger installed last, or a fallback when there is none. Tests that
 * write a file build their own Logger, install it and only then call setup_logging, under a
 * temporary home that receives the log. The fallback outlives each test, so tests that silence its
 * stderr output switch it back on at the end.
 */
#include "libs/util/logging.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Sets the process's time zone for one scope and puts back the earlier value, or its absence, at
// the end. TZ is shared by the whole process, so other threads would see the change too.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // had_ tells an unset variable from one set to an empty text.
    if (const char* old = std::getenv("TZ")) previous_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // The C library may keep using the old zone until tzset reads TZ again.
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) setenv("TZ", previous_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string previous_;
  bool had_ = false;
};

// Joins whole seconds and a millisecond part: at(1767323045, 6) is the instant printed with
// ",006".
std::chrono::system_clock::time_point at(std::time_t seconds, int millis) {
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

TEST(LogLineTest, LayoutLevelNamesAndLocalTime) {
  struct Case {
    const char* tz;
    LogLevel level;
    std::time_t seconds;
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
    // The zone must be set before formatting. POSIX zone strings count westwards, so "XYZ-2" lies
    // two hours ahead of UTC: 1767222000 is 2025-12-31 23:00 UTC and prints as 01:00 on 1 January.
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(format_log_line(c.level, at(c.seconds, c.millis), "hello"), c.expected);
  }
}

TEST(LogLineTest, MessageIsWrittenAsIs) {
  ScopedTimeZone tz("UTC0");
  // Braces and percent signs in a message must not be taken for format placeholders, since
  // messages may carry arbitrary text.
  EXPECT_EQ(format_log_line(LogLevel::Info, at(0, 1), "{} 100% {0}"),
            "[1970-01-01 00:00:00,001] [INFO] {} 100% {0}");
}

// A final newline adds no empty last entry, and a file that cannot be opened gives an empty list.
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
  // This line must survive, which shows that setup appends to the file instead of truncating it.
  std::ofstream(log) << "earlier run\n";

  Logger own;
  // Declared after the logger, so it is destroyed first and the logger is no longer installed when
  // it goes away.
  LoggerInstallation installed(own);
  ::testing::internal::CaptureStderr();
  // Setup itself logs "Testing logs", the first new line expected in both outputs.
  setup_logging(own);
  logger().warning("disk almost full");
  logger().close_file();
  // With the file closed, a record still reaches standard error but no longer the log file.
  logger().info("after the file was closed");
  const std::string err = ::testing::internal::GetCapturedStderr();

  // The time is the moment of the run, so only its shape can be checked. MatchesRegex has to match
  // the whole line, hence the level and message appended to this prefix.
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

TEST(LoggerTest, ABatchIsWrittenByTheScheduledFlushAndErrorsAtOnce) {
  testing::TempHome home;
  Logger own;
  LoggerInstallation installed(own);
  setup_logging(own);
  const fs::path log = home.path() / ".tavrel" / "tavrel.log";
  std::vector<std::function<void()>> scheduled;
  logger().set_stderr_enabled(false);
  // Collects the flush requests so that the test decides when each one runs. The lambda refers to
  // a local vector, so the scheduler is unset before the test ends.
  logger().set_flush_scheduler([&](std::function<void()> flush) { scheduled.push_back(std::move(flush)); });

  logger().debug("one");
  logger().info("two");
  // Two records but one request: the second joins the batch already waiting.
  EXPECT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(lines_of(log).size(), 1u);  // "Testing logs" only
  // Running the request writes the whole batch: "Testing logs", "one" and "two" make three lines.
  scheduled.front()();
  EXPECT_EQ(lines_of(log).size(), 3u);

  logger().warning("three");
  logger().error("four");  // written at once, after what was waiting
  EXPECT_THAT(lines_of(log), ElementsAre(MatchesRegex(".*Testing logs"), MatchesRegex(".*one"),
                                         MatchesRegex(".*two"), MatchesRegex(".*three"),
                                         MatchesRegex(".*\\[ERROR\\] four")));
  logger().debug("five");
  logger().set_flush_scheduler({});  // unsetting flushes
  // Five lines were there already; "five" was still waiting and is the sixth.
  EXPECT_EQ(lines_of(log).size(), 6u);
  logger().close_file();
  logger().set_stderr_enabled(true);
}

TEST(LoggerTest, SinksSeeEveryRecordUntilRemoved) {
  logger().set_stderr_enabled(false);
  {
    // The capture attaches to the current logger, here the fallback, and stops receiving records
    // when its scope ends.
    testing::LogCapture capture;
    logger().debug("one");
    logger().critical("two");
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[1].level, LogLevel::Critical);
    EXPECT_EQ(capture.records()[1].message, "two");
    EXPECT_THAT(capture.records()[1].line, MatchesRegex(R"(\[.*\] \[CRITICAL\] two)"));
  }
  // A new capture starts empty: it holds "three" and nothing logged before it was created.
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
  // Attached while the fallback is current. It must end up with only the last message, which shows
  // that nothing sent to the two other loggers leaked into it.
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
      // Installations nest: leaving this scope makes the outer logger current again, not the
      // fallback.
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
