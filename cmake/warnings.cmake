# Flags every target of ours gets: warnings, and the sanitizers when asked for.
add_library(tavrel_flags INTERFACE)
target_compile_options(tavrel_flags INTERFACE -Wall -Wextra)
target_compile_definitions(tavrel_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)
if(TAVREL_SANITIZE)
  target_compile_options(tavrel_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tavrel_flags INTERFACE -fsanitize=address,undefined)
endif()
