/*
 * Runs the command line parser on argument lists and checks the status, the options and the text
 * it writes. parse() gathers these into one Outcome, with string streams in place of the standard
 * ones. No status means the server may start, while 0 and 2 are exit codes for help and for a
 * usage error.
 */
#include "server/cli.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrel::server {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  std::optional<int> status;
  ServerOptions options;
  std::string out;
  std::string err;
};

Outcome parse(std::vector<std::string> args) {
  // The parser expects the program name in argv[0].
  args.insert(args.begin(), "tavrel-server");
  std::vector<const char*> argv;
  // The pointers refer to the strings in args, which must not change from here on.
  for (const auto& a : args) argv.push_back(a.c_str());
  Outcome outcome;
  std::ostringstream out, err;
  outcome.status = parse_command_line(static_cast<int>(argv.size()), argv.data(), outcome.options, out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

TEST(CommandLineTest, PortOption) {
  struct Case {
    std::vector<std::string> args;
    std::uint16_t port;
  };
  const Case cases[] = {
      {{}, 65432},
      {{"-p", "8080"}, 8080},
      {{"--port", "9000"}, 9000},
      {{"--port=9001"}, 9001},
      {{"-p9002"}, 9002},
  };
  for (const auto& c : cases) {
    const Outcome o = parse(c.args);
    EXPECT_EQ(o.status, std::nullopt) << o.err;
    EXPECT_EQ(o.options.port, c.port);
    EXPECT_EQ(o.err, "");
  }
}

TEST(CommandLineTest, UsageErrorsEndWithAMessageOnStandardError) {
  // A port must be a whole number from 1 to 65535. 70000 has to be refused, since cut to 16 bits
  // it would become 4464.
  const std::vector<std::string> cases[] = {
      {"--port", "abc"}, {"-p", "12.5"}, {"--port"},     {"--verbose"},
      {"extra"},         {"-p", "70000"}, {"-p", "0"},   {"-p", "-1"},
  };
  for (const auto& args : cases) {
    const Outcome o = parse(args);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_THAT(o.err, HasSubstr("Usage:")) << args[0];
    EXPECT_THAT(o.err, HasSubstr("error: ")) << args[0];
    EXPECT_EQ(o.out, "");
  }
}

TEST(CommandLineTest, HelpNamesThePortOption) {
  const Outcome o = parse({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("-p,--port"));
  EXPECT_THAT(o.out, HasSubstr("server port"));
}

}  // namespace
}  // namespace tavrel::server
