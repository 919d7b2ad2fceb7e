# Tokenizer, chat compilation, templating, the model interface.
tavrel_test(tokens_bpe_test
  SOURCES libs/util/bpe_test.cpp
  LIBS tavrel_tokens)
