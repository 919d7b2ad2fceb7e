# Records, the JSON text writer, text and line helpers, positions and ranges,
# and the engine's state records.
tavrel_component(tavrel_records
  libs/util/json_writer.cpp
  libs/util/text.cpp
  models/record.cpp
  models/position.cpp
  models/range.cpp
  models/traceback.cpp
  core/chat.cpp
  core/observation.cpp
  core/step.cpp
  core/history.cpp
  core/context_item.cpp
  core/full_state.cpp
  core/function_schema.cpp
)
target_link_libraries(tavrel_records PUBLIC Boost::json fmt::fmt)
