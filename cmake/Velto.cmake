# Build rules shared by every module, test binary and benchmark.

option(VELTO_WERROR "Treat compiler warnings as errors (make test and CI turn it on)" OFF)

set(VELTO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(VELTO_WERROR)
  list(APPEND VELTO_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 optimising std::string concatenation inlined from libstdc++ reports overlapping
  # memcpy calls that cannot happen (GCC bug 105651). Unoptimised builds keep the warning.
  list(APPEND VELTO_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()

set(VELTO_SANITIZE_FLAGS "")
if(VELTO_SANITIZE STREQUAL "address")
  set(VELTO_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                           -fno-omit-frame-pointer)
elseif(VELTO_SANITIZE STREQUAL "thread")
  set(VELTO_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VELTO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELTO_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(VELTO_SANITIZE_FLAGS)
  add_compile_options(${VELTO_SANITIZE_FLAGS})
  add_link_options(${VELTO_SANITIZE_FLAGS})
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    # Sanitized tests run much faster with a little optimisation.
    add_compile_options(-O1)
  endif()
endif()

# Applies the project's flags to a target of our own code.
function(velto_target_defaults target)
  target_compile_options(${target} PRIVATE ${VELTO_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
  target_compile_definitions(${target} PUBLIC _GNU_SOURCE)
endfunction()

# velto_add_module(<Name> [DEPENDS <targets...>])
# One static library per module from every .cpp below its folder.
function(velto_add_module name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT sources)
    # A module whose first sources have not landed yet still links for its dependents.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  velto_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
endfunction()

# velto_add_tests(<Module> [DEPENDS <targets...>])
# One GoogleTest binary per module. Each test becomes one CTest test. Suites whose
# name contains "Concurrency" are also labelled "concurrency" and run once more
# under ThreadSanitizer.
function(velto_add_tests module)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(target ${module}Tests)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  velto_target_defaults(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(${target} PRIVATE ${module} ${ARG_DEPENDS} VeltoTestSupport
                        GTest::gtest GTest::gmock GTest::gtest_main)
  set(test_env "VELTO_JOURNAL_SYNC=0")
  if(VELTO_SANITIZE STREQUAL "thread")
    gtest_discover_tests(${target} TEST_FILTER "*Concurrency*" DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 PROPERTIES LABELS concurrency ENVIRONMENT
                         "${test_env};TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
    add_dependencies(velto-concurrency-tests ${target})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "${test_env}")
  endif()
endfunction()

# velto_add_bench(<name> <sources...> DEPENDS <targets...>)
function(velto_add_bench name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  velto_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} benchmark::benchmark)
  add_dependencies(velto-bench ${name})
endfunction()
