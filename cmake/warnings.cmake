# Flags every target of ours gets: warnings, and the sanitizers when asked for.
add_library(tavrel_flags INTERFACE)
target_compile_options(tavrel_flags INTERFACE -Wall -Wextra)
target_compile_definitions(tavrel_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)
if(TAVREL_SANITIZE)
  target_compile_options(tavrel_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tavrel_flags INTERFACE -fsanitize=address,undefined)
endif()
# GCC 12 at -O2 reports string concatenations inside libstdc++ as overlapping
# copies (GCC bug 105329, fixed in 13); the warning is noise there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tavrel_flags INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
