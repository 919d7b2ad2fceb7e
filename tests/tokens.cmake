# Tokenizer, chat compilation, templating, the model interface.
tavrel_test(tokens_bpe_test
  SOURCES libs/util/bpe_test.cpp
  LIBS tavrel_tokens)
tavrel_test(tokens_templating_test
  SOURCES libs/util/mustache_test.cpp libs/util/templating_test.cpp
  LIBS tavrel_tokens)
