#pragma once
// Names of the global folder's parts and of the data files shipped with the
// server. Other components find files through the functions of
// libs/util/paths.h rather than joining these names themselves.

#include <string_view>

namespace tavrel {

inline constexpr std::string_view TAVREL_GLOBAL_FOLDER = ".tavrel";
inline constexpr std::string_view TAVREL_SESSIONS_FOLDER = "sessions";
inline constexpr std::string_view TAVREL_SERVER_FOLDER = "server";
inline constexpr std::string_view TAVREL_SERVER_VERSION_FILE = "server_version.txt";

inline constexpr std::string_view TAVREL_LOG_FILE = "tavrel.log";
inline constexpr std::string_view TAVREL_CONFIG_FILE = "config.py";
inline constexpr std::string_view TAVREL_SESSION_FILE_SUFFIX = ".json";

// Data files live in a folder "constants" beside the executable's folder in a
// build folder, and in "share/tavrel" beside it once installed.
inline constexpr std::string_view TAVREL_DATA_CONSTANTS_FOLDER = "constants";
inline constexpr std::string_view TAVREL_INSTALLED_DATA_FOLDER = "share/tavrel";
inline constexpr std::string_view TAVREL_DEFAULT_CONFIG_TEMPLATE = "default_config.py.txt";

}  // namespace tavrel
