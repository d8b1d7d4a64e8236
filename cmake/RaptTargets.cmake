# Shared compile settings and the two helpers every package uses.

add_library(rapt_warnings INTERFACE)
target_compile_options(rapt_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough)

# rapt_add_library(<package> <sources...> [DEPS <targets...>])
# One static library per package, aliased rapt::<package>; headers are
# included by their path from the repository root.
function(rapt_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(rapt_${name} STATIC ${ARG_SOURCES})
  add_library(rapt::${name} ALIAS rapt_${name})
  target_include_directories(rapt_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(rapt_${name} PUBLIC ${ARG_DEPS} PRIVATE rapt_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# rapt_add_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
# Builds one GoogleTest executable and registers its cases with CTest.
function(rapt_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main rapt_warnings)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # A NO_COLOR in the caller's environment would take the colour from the
  # console cases; the tests that need it set it themselves.
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT_MODIFICATION NO_COLOR=unset:)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Under the emulator (wine for Windows) a process costs a start of the
    # emulator: the executable runs as one test rather than one per case.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()
