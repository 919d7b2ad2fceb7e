/*
 * Installs a local Meilisearch engine when it is missing and launches it as a process that
 * outlives its parent's interest in it. The start call first probes for an engine that already
 * answers, then goes through installation, and only then forks. Installation is serialised by a
 * flag and a list of timers kept in the SearchEngine object, so callers on the event loop queue up
 * instead of downloading twice. The download is hashed while it is written to a temporary file,
 * which takes the executable's name only after the digest matches.
 */
#include "server/meilisearch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "libs/util/http/http_client.h"
#include "libs/util/http/meilisearch_client.h"
#include "libs/util/logging.h"
#include "libs/util/paths.h"
#include "server/temp_file.h"

namespace tavrel::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// An unset variable and one set to nothing both come back empty, so the settings count either as
// not configured.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char may hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Owns one OpenSSL context, hence no copies: two owners would free it twice. Call hex() once and
// last, since it finalises the context.
struct Digest {
  Digest() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("Cannot compute SHA-256");
  }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const std::string& data) { EVP_DigestUpdate(ctx, data.data(), data.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
      // High half of the byte first: 0xAF gives 10 and 15, so "af". The text is lowercase, which
      // is why the expected digest is lowered before comparing.
      text += digits[out[i] >> 4];
      text += digits[out[i] & 15];
    }
    return text;
  }
  EVP_MD_CTX* ctx;
};

// Downloads `url` into `file`, following a few redirects; returns the
// SHA-256 of what was written.
asio::awaitable<std::string> download(std::string url, TempFile& file) {
  tavrel::http::ClientOptions options;
  options.max_body_size = std::size_t{2} << 30;
  tavrel::http::HttpClient client(co_await asio::this_coro::executor, options);
  // Five redirects are followed; a sixth, or one without a Location header, throws.
  for (int redirects = 0;; ++redirects) {
    tavrel::http::Request request;
    request.url = url;
    request.timeout = std::chrono::seconds(60);
    auto response = co_await client.open(std::move(request));
    const int status = response->status();
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      auto location = response->header("Location");
      if (!location || redirects >= 5)
        throw tavrel::http::HttpError("Download of MeiliSearch failed: too many redirects");
      if (location->rfind("http://", 0) == 0 || location->rfind("https://", 0) == 0) {
        url = *location;
      } else {
        // A Location without a scheme keeps the scheme, host and port of the URL just requested:
        // "/b" replaces the whole path.
        tavrel::http::Url base = tavrel::http::Url::parse(url);
        url = std::string(base.tls ? "https://" : "http://") + base.host + ":" + base.port +
              (location->empty() || location->front() != '/' ? "/" : "") + *location;
      }
      continue;
    }
    if (status != 200)
      throw tavrel::http::HttpError("Download of MeiliSearch failed: HTTP " + std::to_string(status) + " " +
                                    response->reason());
    // Created only after a 200, so bodies of redirect responses never enter the hash. Each piece
    // is hashed and written in turn, without holding the whole download in memory.
    Digest digest;
    while (auto piece = co_await response->next_piece()) {
      digest.update(piece->data);
      file.write(piece->data);
    }
    file.close();
    co_return digest.hex();
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

// Starts the engine detached: a new session, no descriptor of the server,
// output to /dev/null, reaped at once through an intermediate child. A pipe
// that closes on exec reports whether the program could be started.
asio::awaitable<void> spawn_engine(const std::string& folder) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t child = ::fork();
  if (child < 0) {
    // Saved first because the close calls may overwrite errno.
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::system_error(e, std::generic_category(), "Cannot start MeiliSearch");
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    auto fail = [&](int e) {
      // The parent reads this errno from the pipe. _exit is used so that the exit handlers copied
      // from the server do not run in the child.
      [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    ::close(report[0]);
    // Moves the pipe's write end to 3 or above, since the dup2 calls below would overwrite it if
    // it sat on 0, 1 or 2.
    int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    if (out < 0) fail(errno);
    report[1] = out;
    if (::setsid() < 0) fail(errno);
    // The second fork leaves the engine without session leadership, so it cannot gain a
    // controlling terminal, and orphaned, so the server never has to reap it.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) fail(errno);
    if (grandchild > 0) ::_exit(0);
    if (::chdir(folder.c_str()) != 0) fail(errno);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // With the pipe on 7, this closes 3 to 6 and the next call 8 and up. With it on 3 there is
    // nothing below to close, and the range 3 to 2 would be invalid.
    if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    ::execl("./meilisearch", "./meilisearch", "--no-analytics", static_cast<char*>(nullptr));
    fail(errno);
  }
  ::close(report[1]);
  int status = 0;
  // Waits only for the intermediate child, which exits right after its fork; a signal merely
  // repeats the wait.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, report[0]);
  int error = 0;
  // A successful exec closes the last write end, so the read ends with no bytes; a full int is the
  // errno of a failed step. This relies on the parent having closed its own write end above, or
  // end of file would not come.
  auto [ec, n] = co_await asio::async_read(reader, asio::buffer(&error, sizeof error),
                                           asio::as_tuple(asio::use_awaitable));
  if (n == sizeof error) throw std::system_error(error, std::generic_category(), "Cannot start MeiliSearch");
}

}  // namespace

MeilisearchSettings meilisearch_settings() {
  return {env("TAVREL_MEILISEARCH_URL"), env("TAVREL_MEILISEARCH_SHA256")};
}

// Holds the engine's installation for one caller.
class SearchEngine::InstallGuard {
 public:
  explicit InstallGuard(SearchEngine& engine) : engine_(engine) {}
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;
  ~InstallGuard() {
    // A caller that goes away while still waiting must not release an installation held by
    // another.
    if (!held_) return;
    engine_.installing_ = false;
    for (auto& timer : engine_.install_waiters_) timer->cancel();
    engine_.install_waiters_.clear();
  }
  asio::awaitable<void> acquire() {
    // A loop, because the release wakes all waiters: the first to resume takes the flag and the
    // others queue again.
    while (engine_.installing_) {
      const auto executor = co_await asio::this_coro::executor;
      // Never expires by itself; only the cancel in the destructor ends the wait, arriving as an
      // error code instead of an exception.
      auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
      engine_.install_waiters_.push_back(timer);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    engine_.installing_ = true;
    held_ = true;
  }

 private:
  SearchEngine& engine_;
  bool held_ = false;
};

asio::awaitable<bool> SearchEngine::ensure_installed() {
  // Declared before the temporary file and so destroyed after it: the next caller enters only once
  // that file has been dealt with.
  InstallGuard guard(*this);
  co_await guard.acquire();

  const fs::path folder = getServerFolderPath();
  const fs::path executable = folder / "meilisearch";
  const fs::path data = folder / "data.ms";
  const fs::path dumps = folder / "dumps";
  // All three must exist. If only dumps is missing, the executable and the data folder are removed
  // as well and the engine is downloaded again.
  if (fs::exists(executable) && fs::exists(data) && fs::exists(dumps)) co_return true;

  const MeilisearchSettings settings = meilisearch_settings();
  if (!settings.configured())
    throw MeilisearchNotConfigured("MeiliSearch is not installed and TAVREL_MEILISEARCH_URL or "
                                   "TAVREL_MEILISEARCH_SHA256 is not set");

  for (const fs::path& part : {executable, data, dumps}) remove_quietly(part);
  logger().debug("Downloading MeiliSearch...");
  // Placed in the target folder so that the rename below stays within one file system and replaces
  // the name in a single step.
  const std::string pattern = (folder / ".meilisearch-download-XXXXXX").string();
  TempFile file(pattern, "Cannot create " + pattern);
  const std::string actual = co_await download(settings.download_url, file);
  const std::string expected = lower(settings.sha256);
  if (actual != expected)
    throw std::runtime_error("SHA-256 mismatch for the MeiliSearch download: expected " + expected + ", got " +
                             actual);
  fs::permissions(file.path(), fs::perms::owner_all, fs::perm_options::add);
  fs::rename(file.path(), executable);
  file.keep();
  // The engine makes `dumps` only when asked for a dump; without it the next
  // connection would take the installation for incomplete and wipe it.
  fs::create_directories(data);
  fs::create_directories(dumps);
  co_return false;
}

// A refused connection or any other standard exception counts as not running, so callers need no
// error handling.
asio::awaitable<bool> check_meilisearch_running() {
  try {
    meilisearch::Client client(co_await asio::this_coro::executor);
    const std::string status = co_await client.health();
    co_return status == "available";
  } catch (const std::exception&) {
    co_return false;
  }
}

asio::awaitable<void> SearchEngine::start() {
#if defined(__unix__) || defined(__APPLE__)
  if (co_await check_meilisearch_running()) co_return;
  try {
    co_await ensure_installed();
  } catch (const MeilisearchNotConfigured&) {
    if (!told_) {
      told_ = true;
      logger().info(
          "MeiliSearch is not installed; workspace files are offered through the context index alone. To run "
          "the engine as well, put the "
          "meilisearch executable in " +
          getServerFolderPath() +
          " (with the folders data.ms and dumps beside it) or run one on port 7700, or set "
          "TAVREL_MEILISEARCH_URL to its release file for this machine and TAVREL_MEILISEARCH_SHA256 to that "
          "file's SHA-256 digest.");
    }
    co_return;
  }
  logger().debug("Starting MeiliSearch...");
  const std::string folder = getServerFolderPath();
  // Returns once the program has been executed, not once it answers health calls.
  co_await spawn_engine(folder);
#else
  // Keeps the body a coroutine on platforms where the engine is not started.
  co_return;
#endif
}

}  // namespace tavrel::server
