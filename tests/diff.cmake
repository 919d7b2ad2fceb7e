# Diff component: the sequence matcher (also against Python's difflib), text
# utilities, file-system edits and file systems.
tavrel_test(test_diff
  SOURCES
    libs/util/test_sequence_matcher.cpp
    libs/util/test_sequence_matcher_reference.cpp
    libs/util/test_diff_text.cpp
    models/test_filesystem_edits.cpp
    models/test_filesystem.cpp
  LIBS tavrel_diff)
target_compile_definitions(test_diff PRIVATE
  DIFFLIB_REFERENCE_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/libs/util/difflib_reference.py")
