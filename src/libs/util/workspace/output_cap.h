#pragma once
// A command's output can be endless (a build log, a test run printing a
// megabyte). What reaches the model keeps its head, where the command says
// what it does, and its tail, where the error and the summary are, with the
// cut in the middle said in so many words.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::workspace {

struct OutputCap {
  std::size_t max_bytes = 30'000;
  std::size_t max_lines = 400;
};

// `output` unchanged when it fits both limits; otherwise at most half of
// each limit from its head and from its tail (cut at line ends where a line
// fits, never inside a UTF-8 sequence), and between them the line
// "[... N lines (M bytes) cut from the middle of the output ...]".
std::string cap_output(std::string_view output, const OutputCap& cap = {});

}  // namespace tavrel::workspace
