# Diff and text utilities, file-system edits, ranges in files, file systems.
tavrel_component(tavrel_diff
  libs/util/diff_unicode.cpp
  libs/util/sequence_matcher.cpp
  libs/util/diff_ndiff.cpp
)
# Plain link: the executables take every component whole (tavrel_all), and
# CMake refuses a library linked both plainly and whole.
target_link_libraries(tavrel_diff PUBLIC tavrel_records)
