tavrel_test(test_python
  SOURCES
    libs/python/test_tavreldev.cpp
  LIBS tavrel_config)
