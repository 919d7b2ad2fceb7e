# Configuration: the embedded Python interpreter with the generated `tavreldev`
# package, the configuration records and the loader of ~/.tavrel/config.py.
tavrel_component(tavrel_config
  libs/python/bindings.cpp
  libs/python/interpreter.cpp
)
target_link_libraries(tavrel_config PUBLIC tavrel_records pybind11::embed)
target_compile_definitions(tavrel_config PRIVATE PYBIND11_DETAILED_ERROR_MESSAGES)
