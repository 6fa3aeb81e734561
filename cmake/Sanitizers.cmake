option(ENABLE_ASAN_UBSAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ENABLE_TSAN "Build with ThreadSanitizer" OFF)
if(ENABLE_ASAN_UBSAN AND ENABLE_TSAN)
  message(FATAL_ERROR "ENABLE_ASAN_UBSAN and ENABLE_TSAN exclude each other")
endif()
if(ENABLE_ASAN_UBSAN)
  # g++ 12 with the sanitizers sees coroutine frames freed by asio's
  # allocator as a mismatched new and delete; AddressSanitizer checks the
  # real pairs at run time.
  # The vptr check is left out: its runtime tests an object's memory through
  # a pipe, so with every descriptor taken (the tests under RLIMIT_NOFILE)
  # it reports objects that are fine.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr
    -fno-omit-frame-pointer -fno-sanitize-recover=all
    -Wno-error=mismatched-new-delete)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ENABLE_TSAN)
  # g++ 12 warns that TSan does not follow atomic_thread_fence, which asio
  # uses; its fences are not where our threads meet.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-error=tsan)
  add_link_options(-fsanitize=thread)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()
