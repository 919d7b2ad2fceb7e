# Configuration: the embedded Python interpreter with the generated `tavreldev`
# package, the configuration records, the loader of ~/.tavrel/config.py, and
# the message step it shows.
tavrel_component(tavrel_config
  libs/python/bindings.cpp
  libs/python/interpreter.cpp
  core/config.cpp
  core/config_loader.cpp
  plugins/steps/core_steps.cpp
)
# tavrel_server: logging and the global folder's paths; tavrel_tokens: the model interface.
target_link_libraries(tavrel_config PUBLIC tavrel_records tavrel_tokens tavrel_server pybind11::embed)
target_compile_definitions(tavrel_config PRIVATE PYBIND11_DETAILED_ERROR_MESSAGES)
