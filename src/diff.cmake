# Diff and text utilities, file-system edits, ranges in files, file systems.
tavrel_component(tavrel_diff
  libs/util/diff_unicode.cpp
  libs/util/sequence_matcher.cpp
  libs/util/diff_ndiff.cpp
  libs/util/diff.cpp
  libs/util/strings.cpp
  libs/util/traceback_parsers.cpp
  models/filesystem_edits.cpp
  models/range_in_file.cpp
  models/filesystem.cpp
)
target_link_libraries(tavrel_diff PUBLIC tavrel_records)
