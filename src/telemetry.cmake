# Telemetry: scrubbing of personal data (Python-compatible patterns on PCRE2),
# the local event log and the analytics client, the HTTP client they send
# through, and ".env" loading.
tavrel_component(tavrel_telemetry
  libs/util/pii_regex.cpp
  libs/util/pii_patterns.cpp
  libs/util/pii.cpp
  libs/util/http_client.cpp
  libs/util/dotenv.cpp
  libs/util/telemetry_client.cpp
  libs/util/telemetry.cpp
)
# tavrel_server: logging, the global folder's paths, background tasks.
target_link_libraries(tavrel_telemetry PUBLIC tavrel_records tavrel_server Boost::json PkgConfig::PCRE2 OpenSSL::SSL OpenSSL::Crypto)
