# Token counting, chat compilation, templating and the model interface.
tavrel_component(tavrel_tokens
  libs/util/bpe.cpp
  libs/util/bpe_pretokenizer.cpp
  libs/util/bpe_registry.cpp
  libs/util/mustache.cpp
  libs/util/templating.cpp
  libs/util/count_tokens.cpp
  libs/llm/llm.cpp
  libs/llm/markdown_encoder.cpp
)
target_link_libraries(tavrel_tokens PUBLIC tavrel_records tavrel_diff Boost::json PkgConfig::PCRE2)

# OpenAI's encodings come from the npm package `tiktoken`, fetched once into
# the build tree and installed beside the executables (<build>/constants).
set(TAVREL_TIKTOKEN_FILES)
foreach(e r50k_base p50k_base p50k_edit cl100k_base o200k_base gpt2 model_to_encoding)
  list(APPEND TAVREL_TIKTOKEN_FILES ${TAVREL_DATA_DIR}/tiktoken/${e}.json)
endforeach()
add_custom_command(
  OUTPUT ${TAVREL_TIKTOKEN_FILES}
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-tiktoken.sh ${CMAKE_BINARY_DIR} ${TAVREL_DATA_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/fetch-tiktoken.sh
  COMMENT "Fetching OpenAI's token encodings (npm package tiktoken)"
  VERBATIM)
add_custom_target(tavrel_tiktoken_data DEPENDS ${TAVREL_TIKTOKEN_FILES})
add_dependencies(tavrel_tokens tavrel_tiktoken_data)
