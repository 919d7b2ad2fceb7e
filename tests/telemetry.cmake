# Telemetry component: scrubbing (also against Python's re), the local event
# log, the analytics client, the HTTP client and ".env" loading.
add_test(NAME test_scrub_property
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/libs/util/test_scrub_property.py
          $<TARGET_FILE:tavrel-tool>)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-home/test_scrub_property)
set_tests_properties(test_scrub_property PROPERTIES
  ENVIRONMENT "HOME=${CMAKE_BINARY_DIR}/test-home/test_scrub_property" TIMEOUT 600)

tavrel_test(test_pii SOURCES libs/util/pii_test.cpp LIBS tavrel_telemetry)
tavrel_test(test_http_client SOURCES libs/util/http_client_test.cpp LIBS tavrel_telemetry)
tavrel_test(test_telemetry SOURCES libs/util/telemetry_test.cpp LIBS tavrel_telemetry)
