# The target `headers` compiles every header of the tree on its own: one
# generated source per header, which includes that header and nothing else,
# built with the settings of the header's folder (lib/ as botlib,
# keybaseclient/ as keybaseclient, the role files as botcore, tests/ as the
# tests, bench/ as the benchmarks' test tools). A header that leans on what its includer happened to include
# first fails to build here. The default build leaves it out; CI builds it:
#
#   cmake --build build --target headers

add_custom_target(headers)

# header_check(NAME DIR LIBRARY [RECURSE]): every header in DIR (and in its
# subfolders, with RECURSE), compiled alone with LIBRARY's settings.
function(header_check name dir library)
  set(glob GLOB)
  if(ARGN STREQUAL "RECURSE")
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/${dir}/*.h)
  set(sources "")
  foreach(header ${headers})
    set(source ${PROJECT_BINARY_DIR}/headers/${header}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
    list(APPEND sources ${source})
  endforeach()
  if(sources)
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${sources})
    target_link_libraries(${name} PRIVATE ${library} bot_warnings)
    add_dependencies(headers ${name})
  endif()
endfunction()

header_check(headers_lib lib botlib)
header_check(headers_keybaseclient keybaseclient keybaseclient)
header_check(headers_top . botcore)
if(TARGET test_support)
  header_check(headers_tests tests test_support RECURSE)
endif()
if(TARGET bot_bench)
  header_check(headers_bench bench test_tools RECURSE)
endif()
