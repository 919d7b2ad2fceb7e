#pragma once
// Loading of KEY=VALUE lines from ".env" files into the environment, never
// replacing a variable that is already set.

#include <string>
#include <utility>
#include <vector>

namespace tavrel {

// The assignments of a ".env" text, in order: "KEY=VALUE" lines, optionally
// after "export "; '#' starts a comment outside quotes; single-quoted values
// are taken as they are, double-quoted ones understand \n, \t, \" and \\.
// A quoted value ends on its line. Lines that are not assignments are skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text);

// Sets the file's variables that are not already set. Returns false when the
// file does not exist or cannot be read.
bool load_dotenv(const std::string& path);

// ".env" in the working folder, then in the global folder (~/.tavrel); the
// first file wins for a variable set by both.
void load_dotenv_files();

}  // namespace tavrel
