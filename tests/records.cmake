tavrel_test(test_records
  SOURCES
    libs/util/test_json_writer.cpp
    models/test_record.cpp
    models/test_position_range.cpp
  LIBS tavrel_records)
