tavrel_test(test_python
  SOURCES
    libs/python/test_tavreldev.cpp
  LIBS tavrel_config)

tavrel_test(test_config
  SOURCES
    core/test_config.cpp
    core/test_config_loader.cpp
  LIBS tavrel_config)
