# Telemetry: scrubbing of personal data (Python-compatible patterns on PCRE2),
# the local event log and the analytics client, the HTTP client they send
# through, and ".env" loading.
tavrel_component(tavrel_telemetry
  libs/util/pii_regex.cpp
  libs/util/pii_patterns.cpp
  libs/util/pii.cpp
)
target_link_libraries(tavrel_telemetry PUBLIC tavrel_records Boost::json PkgConfig::PCRE2)
