option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ON)
add_library(bot_warnings INTERFACE)
target_compile_options(bot_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wimplicit-fallthrough)
if(WARNINGS_AS_ERRORS)
  target_compile_options(bot_warnings INTERFACE -Werror)
endif()
