#pragma once
// OpenAI's encodings by name and by model name. Each encoding is read from
// the data folder on first use and then shared for the life of the process.

#include <optional>
#include <string>
#include <string_view>

#include "libs/util/tokens/bpe.h"

namespace tavrel {

// The encodings this build carries.
inline constexpr const char* kEncodingNames[] = {"r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base",
                                                 "gpt2"};

// The encoding OpenAI's tokenizer assigns to a model: the exact names of the
// tiktoken package's model table, then its name prefixes (dated and
// fine-tuned variants). None when the name is unknown.
std::optional<std::string> encoding_name_for_model(std::string_view model);

// The named encoding, loaded on first use; throws when it is unknown or its
// file is missing or damaged.
const BpeEncoding& get_encoding(const std::string& name);

// "tiktoken" in the data files' folder (libs/util/paths.h).
std::string encodings_folder();

}  // namespace tavrel
