tavrel_test(test_records
  SOURCES
    libs/util/test_json_writer.cpp
    models/test_record.cpp
    models/test_position_range.cpp
  LIBS tavrel_records)

tavrel_test(test_core_records
  SOURCES
    core/test_history.cpp
    core/test_step.cpp
    core/test_full_state.cpp
  LIBS tavrel_records)
