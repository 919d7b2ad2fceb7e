# Tokenizer, chat compilation, templating, the model interface.
tavrel_test(tokens_bpe_test
  SOURCES libs/util/bpe_test.cpp
  LIBS tavrel_tokens)
tavrel_test(tokens_templating_test
  SOURCES libs/util/mustache_test.cpp libs/util/templating_test.cpp
  LIBS tavrel_tokens)
tavrel_test(tokens_count_tokens_test
  SOURCES libs/util/count_tokens_test.cpp
  LIBS tavrel_tokens)

# The scripted model the engine's tests use (tests/support/scripted_llm.h).
add_library(tavrel_scripted_llm STATIC support/scripted_llm.cpp)
target_include_directories(tavrel_scripted_llm PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tavrel_scripted_llm PUBLIC tavrel_tokens)

tavrel_test(tokens_llm_test
  SOURCES libs/llm/llm_test.cpp libs/llm/markdown_encoder_test.cpp
  LIBS tavrel_scripted_llm tavrel_tokens)
