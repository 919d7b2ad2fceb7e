# Records, the JSON text writer, positions and ranges, the engine's state records.
tavrel_component(tavrel_records
  libs/util/json_writer.cpp
  models/record.cpp
)
target_link_libraries(tavrel_records PUBLIC Boost::json fmt::fmt)
