/*
 * Runs the user's config script and turns the outcome into a configuration that a session can
 * start with. read_config_file does the running and the checking and hands trouble back as data in
 * LoadedConfig; load_config sits on top of it, logs that failure and puts the step built by
 * invalid_config_step into the history. On each handled failure the script's configuration is
 * dropped as a whole and a newly built default takes its place, so no half-accepted settings get
 * through.
 */
#include "core/config_loader.h"

#include <exception>

#include <boost/json/object.hpp>

#include "core/context_provider.h"
#include "libs/python/interpreter.h"
#include "libs/util/text/error_format.h"
#include "libs/util/logging.h"
#include "libs/util/paths.h"

namespace tavrel {

namespace {

// A provider's title names it in item ids ("<title>-<item>") and picks it
// out among the session's providers, where the built-in ones take "code" and
// "file": such a title would never be reached.
std::optional<std::string> refused_provider_title(const TavrelConfig& config) {
  // Stops at the first provider that is refused, so a file with several bad titles reports them
  // one load at a time. Null entries in the list are passed over.
  for (const ContextProviderPtr& provider : config.context_providers) {
    if (!provider) continue;
    const std::string which =
        "context provider " + provider->kind().name + ": the title \"" + provider->title + "\" ";
    if (provider->title == "code" || provider->title == "file")
      return which + "is taken by a built-in provider (\"code\" and \"file\" are); give it another title";
    // ContextItemId::from_string splits at the first "-": title "my-docs" with item "a" would read
    // back as provider "my" and item "docs-a".
    if (provider->title.find('-') != std::string::npos)
      return which + "holds \"-\", which separates a provider's title from its item ids; give it a title without one";
  }
  return std::nullopt;
}

}  // namespace

LoadedConfig read_config_file(std::optional<std::string> path) {
  LoadedConfig loaded;
  try {
    std::string file = path ? *path : getConfigFilePath();
    python::ScriptLoad load;
    RecordPtr config = python::run_file_for_record(file, "config", "config", TavrelConfig::kind_info(), &load);
    loaded.config = std::static_pointer_cast<TavrelConfig>(std::move(config));
    if (auto refused = refused_provider_title(*loaded.config)) {
      loaded.failure = ConfigLoadFailure{*refused, *refused};
      loaded.config = std::make_shared<TavrelConfig>();
      return loaded;
    }
    if (load) {
      // Whoever holds the configuration keeps the script's kinds working.
      struct Kept {
        TavrelConfigPtr config;
        python::ScriptLoad load;
      };
      auto kept = std::make_shared<Kept>(Kept{loaded.config, std::move(load)});
      // The aliasing pointer addresses the configuration but shares ownership of `kept`, so the
      // script's load lives until the last copy of this pointer is gone. Handing out the plain
      // pointer would let the load end with this function.
      loaded.config = TavrelConfigPtr(kept, kept->config.get());
    }
    return loaded;
  } catch (const python::ScriptError& e) {
    loaded.failure = ConfigLoadFailure{e.what(), e.traceback()};
  } catch (const std::exception& e) {
    // The template or the folder could not be had, or Python did not start.
    loaded.failure = ConfigLoadFailure{e.what(), user_error_text(std::current_exception())};
  }
  // Reached only from the two handlers; a good load and a refused title have returned by now.
  loaded.config = std::make_shared<TavrelConfig>();
  return loaded;
}

StepPtr invalid_config_step(const ConfigLoadFailure& failure, const EngineServices& services) {
  return services.message_step(
      "Invalid Tavrel Config File", failure.trace,
      "Falling back to default config settings.\n```\n" + failure.trace +
          "\n```\n\nIt's possible this error was caused by an update to the Tavrel config format. If you'd like to "
          "see the new recommended default `config.py`, check [here](" +
          std::string(DEFAULT_CONFIG_TEMPLATE_URL) + ").");
}

TavrelConfigPtr load_config(History& history, const EngineServices& services) {
  LoadedConfig loaded = read_config_file();
  if (loaded.failure) {
    logger().error("Failed to load config.py: " + loaded.failure->text);
    history.add_node(HistoryNode::make(invalid_config_step(*loaded.failure, services), 0, nullptr, false));
  }
  return loaded.config;
}

}  // namespace tavrel
