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
endif()
# Sanitized tests run much faster with the product code a little optimised. The test code itself
# stays unoptimised: that compiles in less than half the time and costs the tests next to nothing.
set(VELTO_PRODUCT_OPTIMISE "")
set(VELTO_TESTS_DIR ${PROJECT_SOURCE_DIR}/Tests)
if(VELTO_SANITIZE_FLAGS AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(VELTO_PRODUCT_OPTIMISE -O1)
endif()

# Test files are compiled several to a unit: they share their heavy headers (GoogleTest, the
# library's templates), which costs more to compile than the tests themselves.
set(VELTO_UNITY_BATCH 8 CACHE STRING "Test files of one folder compiled as one unit (0: each alone)")
set(VELTO_TEST_SHARDS 4 CACHE STRING "CTest tests per test binary, each running one GoogleTest shard")
option(VELTO_TEST_EACH_CASE "One CTest test per test case instead of shards (slower, finer reports)" OFF)

# Applies the project's flags to a target of our own code; what is defined under Tests/ is test code.
function(velto_target_defaults target)
  target_compile_options(${target} PRIVATE ${VELTO_WARNINGS})
  cmake_path(IS_PREFIX VELTO_TESTS_DIR "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE is_test)
  if(NOT is_test)
    target_compile_options(${target} PRIVATE ${VELTO_PRODUCT_OPTIMISE})
  endif()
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

# velto_add_tests(<Module> [DEPENDS <targets...>] [ALONE <test files...>])
# Two GoogleTest binaries per module: <Module>ConcurrencyTests from the test sources whose path
# below the module's test folder contains "Concurrency", and <Module>Tests from the rest. Sources
# under Support/ are helpers linked into both. Each binary becomes VELTO_TEST_SHARDS CTest tests
# (GoogleTest shards), or one CTest test per test case with VELTO_TEST_EACH_CASE. Every test runs
# in the ordinary and AddressSanitizer builds; the ThreadSanitizer build compiles only the
# concurrency binaries and runs their "*Concurrency*" suites, so a suite with that name must live
# in such a file (scripts/check-concurrency-tests checks it). Test files are compiled in units of
# up to VELTO_UNITY_BATCH files of one folder; a file whose file-local names clash with another's
# in its unit is listed under ALONE and compiled on its own.
function(velto_add_tests module)
  cmake_parse_arguments(ARG "" "" "DEPENDS;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(support ${sources})
  list(FILTER support INCLUDE REGEX "^Support/")
  list(FILTER sources EXCLUDE REGEX "^Support/")
  set(concurrency ${sources})
  list(FILTER concurrency INCLUDE REGEX "Concurrency")
  list(FILTER sources EXCLUDE REGEX "Concurrency")

  set(libraries ${module} ${ARG_DEPENDS} VeltoTestSupport GTest::gtest GTest::gmock)
  if(support)
    add_library(${module}TestSupport STATIC ${support})
    velto_target_defaults(${module}TestSupport)
    target_include_directories(${module}TestSupport PUBLIC ${PROJECT_SOURCE_DIR}/Tests)
    target_link_libraries(${module}TestSupport PUBLIC ${libraries})
    list(APPEND libraries ${module}TestSupport)
  endif()

  if(concurrency)
    velto_unity_sources(${module}ConcurrencyTests concurrency "${concurrency}" "${ARG_ALONE}")
    velto_add_test_binary(${module}ConcurrencyTests "${concurrency}" "${libraries}" CONCURRENCY)
    add_dependencies(velto-concurrency-tests ${module}ConcurrencyTests)
  endif()
  if(sources AND NOT VELTO_SANITIZE STREQUAL "thread")
    velto_unity_sources(${module}Tests sources "${sources}" "${ARG_ALONE}")
    velto_add_test_binary(${module}Tests "${sources}" "${libraries}")
  endif()
endfunction()

# velto_unity_sources(<target> <variable> <sources> <alone>)
# Replaces the test files in <variable> (relative to the current folder) by generated units, each
# including up to VELTO_UNITY_BATCH files of one folder; the files in <alone> stay on their own.
# CMake's own unity builds include files by absolute path, which would make each clone's objects
# differ for ccache (__FILE__ is in every test); these units name them relative to the source folder.
function(velto_unity_sources target variable sources alone)
  if(VELTO_UNITY_BATCH LESS 2)
    return()
  endif()
  foreach(file IN LISTS alone)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      message(FATAL_ERROR "velto_add_tests: ALONE names ${file}, which does not exist")
    endif()
  endforeach()
  set(result "")
  set(folders "")
  foreach(source IN LISTS sources)
    if(source IN_LIST alone)
      list(APPEND result ${source})
      continue()
    endif()
    get_filename_component(folder "${source}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "folder_${folder}" key)
    list(APPEND folders ${key})
    list(APPEND ${key} ${source})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(unit 0)
  foreach(key IN LISTS folders)
    # A folder's files in as few units as the batch size allows, of nearly equal size.
    list(LENGTH ${key} left)
    math(EXPR units "(${left} + ${VELTO_UNITY_BATCH} - 1) / ${VELTO_UNITY_BATCH}")
    math(EXPR size "(${left} + ${units} - 1) / ${units}")
    set(count 0)
    set(content "")
    foreach(source IN LISTS ${key})
      file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      string(APPEND content "#include \"${path}\"\n")
      math(EXPR count "${count} + 1")
      math(EXPR left "${left} - 1")
      if(count EQUAL 1 AND left EQUAL 0)
        list(APPEND result ${source})
      elseif(count EQUAL size OR left EQUAL 0)
        set(output ${CMAKE_CURRENT_BINARY_DIR}/units/${target}-${unit}.cpp)
        file(CONFIGURE OUTPUT ${output} CONTENT "${content}")
        list(APPEND result ${output})
        math(EXPR unit "${unit} + 1")
        set(count 0)
        set(content "")
      endif()
    endforeach()
  endforeach()
  set(${variable} ${result} PARENT_SCOPE)
endfunction()

# velto_add_test_binary(<target> <sources> <libraries> [CONCURRENCY])
function(velto_add_test_binary target sources libraries)
  cmake_parse_arguments(ARG "CONCURRENCY" "" "" ${ARGN})
  add_executable(${target} ${sources})
  velto_target_defaults(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
  # The units include the test files relative to the source folder, as ccache sees every other path.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${libraries} GTest::gtest_main)
  set(environment "VELTO_JOURNAL_SYNC=0")
  set(arguments --gtest_brief=1)
  set(labels "")
  if(ARG_CONCURRENCY)
    set(labels concurrency)
    if(VELTO_SANITIZE STREQUAL "thread")
      list(APPEND arguments --gtest_filter=*Concurrency*)
      list(APPEND environment "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
    endif()
  endif()
  if(VELTO_TEST_EACH_CASE)
    set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    list(FILTER arguments EXCLUDE REGEX "^--gtest_brief")
    string(REPLACE "--gtest_filter=" "" filter "${arguments}")
    if(filter)
      list(APPEND discovery TEST_FILTER "${filter}")
    endif()
    gtest_discover_tests(${target} ${discovery} PROPERTIES LABELS "${labels}" ENVIRONMENT
                                                           "${environment}")
    return()
  endif()
  # A process per test costs more than most tests do (sanitizer start-up, the binary's own
  # set-up), so each binary runs as a few shards that CTest spreads over the cores.
  math(EXPR last "${VELTO_TEST_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${target}/${shard} COMMAND ${target} ${arguments})
    set_tests_properties(
      ${target}/${shard}
      PROPERTIES LABELS "${labels}" ENVIRONMENT
                 "${environment};GTEST_TOTAL_SHARDS=${VELTO_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# velto_add_bench(<name> <sources...> DEPENDS <targets...>)
function(velto_add_bench name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  velto_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} benchmark::benchmark)
  add_dependencies(velto-bench ${name})
endfunction()
