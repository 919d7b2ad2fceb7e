tavrel_test(test_python
  SOURCES
    libs/python/test_tavreldev.cpp
  LIBS tavrel_config)

tavrel_test(test_config
  SOURCES
    core/test_config.cpp
    core/test_config_loader.cpp
  LIBS tavrel_config)

# The shipped template names kinds of every component: link them all.
tavrel_test(test_default_config
  SOURCES
    core/test_default_config.cpp
  LIBS tavrel_all)
