#pragma once
// Paths of the per-user global folder (~/.tavrel) and of the data files that
// ship beside the executable.
//
// The global folder holds what the user typed (sessions, logs): it and its
// sessions folder are made 0700, and the files the server writes there 0600,
// on creation; make_global_folder_private() mends what older versions left.
//
// Every function returns an absolute path. Those that name a folder of the
// global folder create it (with its parents) on each call, so a folder deleted
// while the server runs comes back on next use. Failures throw errors derived
// from std::runtime_error (std::filesystem::filesystem_error for the disk).

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// A session id that cannot serve as a file's base name.
class InvalidSessionIdError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A data file shipped with the server is missing or unreadable.
class DataFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's home folder: $HOME, or the password database's entry.
std::string getHomeFolderPath();

std::string getGlobalFolderPath();    // ~/.tavrel, created
std::string getSessionsFolderPath();  // ~/.tavrel/sessions, created
std::string getServerFolderPath();    // ~/.tavrel/server, created
// ~/.tavrel/sessions/<id>.json; creates the sessions folder, never the file.
// Refuses ids that are empty, "." or "..", or hold "/", "\" or NUL.
std::string getSessionFilePath(std::string_view session_id);
std::string getLogFilePath();  // ~/.tavrel/tavrel.log; never creates the file
// ~/.tavrel/config.py; written from the default template when absent, never
// rewritten once present. A template read failure leaves no file behind.
std::string getConfigFilePath();
// The default configuration template's text.
std::string getDefaultConfigFile();

// Takes the group's and others' permissions off ~/.tavrel and its sessions
// folder, the files at the top of ~/.tavrel, the session files and the
// context index's files in the server folder (symbolic links are left
// alone). Returns the paths it changed, for the log.
std::vector<std::string> make_global_folder_private();

// The folder holding the running executable.
std::string getDataFolderPath();
// The folder of the data files shipped with the executables: <bin>/../constants
// in a build folder, else <bin>/../share/tavrel once installed.
std::string data_files_folder();
// The data folder joined with `filename`.
std::string find_data_file(std::string_view filename);

// Points the data folder elsewhere (tests and tools); empty restores the
// executable's folder.
void set_data_folder_path_override(std::string folder);

}  // namespace tavrel
