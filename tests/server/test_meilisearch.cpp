/*
 * Runs the search engine's install and start steps against a local HTTP server and a shell script
 * that plays the engine. The fixture publishes the script's digest and a closed engine address,
 * and file_server() then sets the download address, so it must be called before a test picks
 * another path. The started script appends a line to started.txt, which tests poll through
 * starts() because it is written by another process. Request counts show whether a download took
 * place, and the server folder shows what an install left there.
 */
#include "server/meilisearch.h"

#include <fstream>
#include <iomanip>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "libs/util/http/meilisearch_client.h"
#include "libs/util/paths.h"
#include "support/log_capture.h"
#include "support/meilisearch_standin.h"
#include "support/run_async.h"
#include "support/temp_home.h"

namespace tavrel::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::StandInServer;

std::string sha256_hex(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  std::ostringstream s;
  // setw applies to one output only, so it is repeated for each byte. Byte 0x0a becomes "0a";
  // without the padding it would be "a" and the digest would come out too short.
  for (unsigned char c : out) s << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
  return s.str();
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "engine": a script that notes each start (its arguments, whether it
// got the test's marked descriptor, its session id) in the folder it runs in.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    marked_fd_ = ::open("/dev/null", O_RDONLY);  // no close-on-exec: must not reach the engine
    // Each start adds one line with the arguments, "clean" or "inherited", and the session id,
    // which is field 6 of the process's stat file. An example is "--no-analytics clean 4242".
    script_ = "#!/bin/sh\n"
              "if [ -e /proc/$$/fd/" + std::to_string(marked_fd_) + " ]; then fd=inherited; else fd=clean; fi\n"
              "echo \"$* $fd $(cut -d' ' -f6 /proc/$$/stat)\" >> started.txt\n";
    // Nothing listens on this port, so the engine counts as not running until a test sets another
    // address.
    meilisearch::set_engine_url_override("http://127.0.0.1:" + std::to_string(testing::closed_port()));
    setenv("TAVREL_MEILISEARCH_SHA256", sha256_hex(script_).c_str(), 1);
    server_ = fs::path(getServerFolderPath());
  }
  // The address override and the environment variables belong to the whole process and would
  // otherwise carry over into later tests.
  void TearDown() override {
    ::close(marked_fd_);
    meilisearch::set_engine_url_override("");
    unsetenv("TAVREL_MEILISEARCH_URL");
    unsetenv("TAVREL_MEILISEARCH_SHA256");
  }

  // Serves the script at /engine, a redirect to it at /moved, 404 elsewhere.
  std::unique_ptr<StandInServer> file_server(asio::io_context& ioc, std::chrono::milliseconds delay = {}) {
    auto server = std::make_unique<StandInServer>(
        ioc.get_executor(), [this, delay](StandInServer::Socket& s, const testing::RecordedRequest& r)
                                -> asio::awaitable<void> {
          // Holds back every reply, so that other callers can arrive while a download is still
          // under way.
          if (delay.count() > 0) co_await StandInServer::pause(delay);
          if (r.target == "/engine") {
            std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(script_.size()) + "\r\n\r\n" + script_;
            co_await StandInServer::send(s, reply);
          } else if (r.target == "/moved") {
            // The location is relative, so the client has to resolve it against the address it
            // asked first.
            std::string reply = "HTTP/1.1 302 Found\r\nLocation: /engine\r\nContent-Length: 0\r\n\r\n";
            co_await StandInServer::send(s, reply);
          } else {
            std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            co_await StandInServer::send(s, reply);
          }
        });
    setenv("TAVREL_MEILISEARCH_URL", server->url("/engine").c_str(), 1);
    return server;
  }

  void install_by_hand() {
    // The unnamed stream closes at the end of this statement, so the script is fully written
    // before its permissions change and before it can be run.
    std::ofstream(server_ / "meilisearch") << script_;
    fs::permissions(server_ / "meilisearch", fs::perms::owner_all);
    fs::create_directories(server_ / "data.ms");
    fs::create_directories(server_ / "dumps");
  }

  // The lines of started.txt once `count` starts were noted.
  asio::awaitable<std::vector<std::string>> starts(std::size_t count) {
    std::vector<std::string> lines;
    co_await testing::wait_until([&] {
      std::istringstream in(read(server_ / "started.txt"));
      // Each poll reads the whole file again, so lines from the poll before must go or they would
      // be counted twice.
      lines.clear();
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines.size() >= count;
    });
    co_return lines;
  }

  // Iterating throws if the folder is missing, so a failed install must keep the server folder
  // itself. The order of names is unspecified, which doesn't matter when comparing with an empty
  // list.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(server_)) names.push_back(e.path().filename().string());
    return names;
  }

  testing::TempHome home_;
  SearchEngine engine_;
  int marked_fd_ = -1;
  std::string script_;
  fs::path server_;
};

TEST_F(InstallerTest, MissingDumpsWipesDownloadsVerifiesAndStartsDetached) {
  asio::io_context ioc;
  auto files = file_server(ioc);
  // A binary and data.ms without dumps make an incomplete install, which must be replaced as a
  // whole, old index included.
  std::ofstream(server_ / "meilisearch") << "old";
  fs::create_directories(server_ / "data.ms");
  std::ofstream(server_ / "data.ms" / "old-index") << "x";
  testing::LogCapture log;
  testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    co_await engine_.start();
    auto lines = co_await starts(1);
    EXPECT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // "clean" shows that the marked descriptor was not passed on.
    EXPECT_EQ(lines[0].rfind("--no-analytics clean ", 0), 0u) << lines[0];
    // The text after the last space is the engine's session id. It differs from the test's own
    // when the engine was started in a new session.
    EXPECT_NE(std::stol(lines[0].substr(lines[0].rfind(' ') + 1)), static_cast<long>(::getsid(0)));
  });
  EXPECT_EQ(read(server_ / "meilisearch"), script_);
  EXPECT_TRUE(fs::is_directory(server_ / "dumps"));
  EXPECT_TRUE(fs::is_directory(server_ / "data.ms"));
  EXPECT_FALSE(fs::exists(server_ / "data.ms" / "old-index"));
  EXPECT_EQ(files->requests().size(), 1u);
  EXPECT_EQ(log.messages(LogLevel::Debug),
            (std::vector<std::string>{"Downloading MeiliSearch...", "Starting MeiliSearch..."}));
}

TEST_F(InstallerTest, DownloadFollowsARedirect) {
  asio::io_context ioc;
  auto files = file_server(ioc);
  setenv("TAVREL_MEILISEARCH_URL", files->url("/moved").c_str(), 1);
  testing::run_async(ioc, [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await engine_.ensure_installed()); });
  EXPECT_EQ(read(server_ / "meilisearch"), script_);
  // One request for /moved and one for /engine.
  EXPECT_EQ(files->requests().size(), 2u);
}

TEST_F(InstallerTest, FailedInstallLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string path;
    std::string digest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong digest", "/engine", std::string(64, '0'), "SHA-256 mismatch"},
      {"missing file", "/missing", "", "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto files = file_server(ioc);
    setenv("TAVREL_MEILISEARCH_URL", files->url(c.path).c_str(), 1);
    // An empty digest leaves the variable as it was, so the second case keeps the first one's
    // digest and must still report the HTTP status rather than a mismatch.
    if (!c.digest.empty()) setenv("TAVREL_MEILISEARCH_SHA256", c.digest.c_str(), 1);
    try {
      // An exception thrown in the coroutine comes out of run_async, where the catch below checks
      // its text. Both cases use the same engine_, so one failed start must not stop the next from
      // trying again.
      testing::run_async(ioc, [&]() -> asio::awaitable<void> { co_await engine_.start(); });
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(InstallerTest, InstalledEngine) {
  asio::io_context ioc;
  auto files = file_server(ioc);
  install_by_hand();
  testing::MeilisearchStandIn running(ioc.get_executor());
  testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    // Answering: no download and no new process.
    meilisearch::set_engine_url_override(running.url());
    co_await engine_.start();
    EXPECT_TRUE(co_await check_meilisearch_running());
    // A wrongly started engine would write its line a little later, so the absence of the file
    // means something only after a wait.
    co_await StandInServer::pause(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(server_ / "started.txt"));

    // Not answering: no download, one start.
    meilisearch::set_engine_url_override("http://127.0.0.1:" + std::to_string(testing::closed_port()));
    EXPECT_FALSE(co_await check_meilisearch_running());
    co_await engine_.start();
    auto lines = co_await starts(1);
    EXPECT_EQ(lines.size(), 1u);
  });
  // Covers both halves above, since the same file server was set throughout.
  EXPECT_EQ(files->requests().size(), 0u);
}

TEST_F(InstallerTest, ConcurrentConnectionsDownloadOnce) {
  asio::io_context ioc;
  auto files = file_server(ioc, std::chrono::milliseconds(100));
  testing::run_async(ioc, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The operator waits for all three starts. The first download is held for 100 ms, so the other
    // two arrive before it is done and must share it; separate downloads would give three
    // requests.
    co_await (engine_.start() && engine_.start() && engine_.start());
    co_await starts(1);
  });
  EXPECT_EQ(files->requests().size(), 1u);
  EXPECT_EQ(read(server_ / "meilisearch"), script_);
}

TEST_F(InstallerTest, WithoutSettingsNothingIsTouchedAndTheUserIsToldOnce) {
  unsetenv("TAVREL_MEILISEARCH_SHA256");
  // Without dumps this folder would normally be wiped, as in the first test. The file survives
  // only if the settings are checked before anything is removed.
  std::ofstream(server_ / "meilisearch") << "kept";
  testing::LogCapture log;
  testing::run_async([&]() -> asio::awaitable<void> {
    co_await engine_.start();
    co_await engine_.start();
  });
  EXPECT_EQ(read(server_ / "meilisearch"), "kept");
  // An assertion that stops the test, because the next line reads element 0.
  ASSERT_EQ(log.messages(LogLevel::Info).size(), 1u);
  EXPECT_NE(log.messages(LogLevel::Info)[0].find("TAVREL_MEILISEARCH_SHA256"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::server
