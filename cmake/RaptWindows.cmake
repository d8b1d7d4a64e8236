# The third-party targets of a Windows build, under the names the Linux
# packages give them, so the packages' own CMake files are the same on both:
# libcurl and libbacktrace from the prefix scripts/windows.sh deps builds
# (named by its rapt-windows.cmake, given with -C), {fmt}, nlohmann-json and
# Boost header-only from the Linux packages' headers (they need nothing but
# the standard library), GoogleTest built from Debian's sources.
if(NOT RAPT_WINDOWS_PREFIX OR NOT RAPT_BACKTRACE_LIBRARY)
  message(FATAL_ERROR "A Windows build needs the prefix of scripts/windows.sh deps: "
                      "run scripts/windows.sh build, or configure with "
                      "-C <prefix>/rapt-windows.cmake (scripts/windows.sh prefix names it).")
endif()

# Static run-time libraries: rapt.exe and the tests run without the
# compiler's DLLs beside them.
add_link_options(-static)

# std::stop_callback's destructor, when its callback runs on another thread
# at that moment, waits for it on a std::binary_semaphore, which GCC 12 builds
# on its atomic wait; off Linux that wait can miss its wake-up, and rapt.exe
# hung at exit in the stop signals' watcher. The system's semaphores
# (winpthreads' sem_t) take its place in every translation unit, since the
# choice changes the layout of the standard library's stop state.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

find_package(CURL CONFIG REQUIRED)

# Only the named folders of /usr/include go on the include path: the rest of
# it is Linux's own C library, which must never reach a Windows compiler.
set(rapt_linux_headers ${CMAKE_BINARY_DIR}/linux-headers)
file(MAKE_DIRECTORY ${rapt_linux_headers})
foreach(folder fmt nlohmann boost)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} not found: run scripts/setup.sh as root first.")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${rapt_linux_headers}/${folder} SYMBOLIC)
endforeach()

add_library(fmt::fmt-header-only INTERFACE IMPORTED)
target_include_directories(fmt::fmt-header-only SYSTEM INTERFACE ${rapt_linux_headers})
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${rapt_linux_headers})

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${rapt_linux_headers})

# The same name as the Linux link library, gcc's own libbacktrace.a.
add_library(backtrace STATIC IMPORTED)
set_target_properties(backtrace PROPERTIES IMPORTED_LOCATION ${RAPT_BACKTRACE_LIBRARY})
target_include_directories(backtrace SYSTEM INTERFACE ${RAPT_BACKTRACE_INCLUDE_DIR})
# backtrace.h takes <stdint.h> on glibc or when told the C library has it,
# and a header of GCC's build tree otherwise.
target_compile_definitions(backtrace INTERFACE HAVE_STDINT_H=1)

if(RAPT_BUILD_TESTS)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
