#pragma once
// The local Meilisearch engine that holds the context-item index: installed
// into ~/.tavrel/server (the executable `meilisearch` and its folders
// `data.ms` and `dumps`), started on demand, detached from the server.
//
// Where the engine comes from is a setting: TAVREL_MEILISEARCH_URL (the
// release file for this machine) and TAVREL_MEILISEARCH_SHA256 (its digest).
// Nothing is downloaded without both, and a download whose digest differs is
// deleted, never run.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tavrel::server {

struct MeilisearchSettings {
  std::string download_url;
  std::string sha256;  // hexadecimal, either case
  bool configured() const { return !download_url.empty() && !sha256.empty(); }
};
// From the environment (a .env file is loaded into it at start).
MeilisearchSettings meilisearch_settings();

// An installation is needed but the download settings are missing.
class MeilisearchNotConfigured : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One health call: true when the engine answers "available".
boost::asio::awaitable<bool> check_meilisearch_running();

// The server's search engine process. One is built at start and shared by
// every IDE connection; used from the event loop's thread only.
class SearchEngine {
 public:
  SearchEngine() = default;
  SearchEngine(const SearchEngine&) = delete;
  SearchEngine& operator=(const SearchEngine&) = delete;

  // True when the engine was already installed. Otherwise wipes whatever part
  // of the installation exists, downloads and verifies the engine, makes its
  // two folders and returns false. Installations never overlap: a caller that
  // comes while one runs waits for it, then finds the engine installed.
  // Throws MeilisearchNotConfigured (nothing touched) or the download's or the
  // verification's failure (nothing left behind).
  boost::asio::awaitable<bool> ensure_installed();

  // Makes sure an engine runs: one that already answers is used, whoever
  // installed it; otherwise installs it if needed and starts `./meilisearch
  // --no-analytics` in the server folder, in a session of its own, with no
  // descriptor of the server and its output discarded, without waiting for it.
  // Without download settings it logs once how to get an engine and returns.
  // Failures (download, digest, start) reach the caller.
  boost::asio::awaitable<void> start();

 private:
  class InstallGuard;

  // The installation running holds this; the others wait on timers that its
  // end cancels.
  bool installing_ = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> install_waiters_;
  // The user was told how to get an engine.
  bool told_ = false;
};

}  // namespace tavrel::server
