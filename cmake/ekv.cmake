# Conventions shared by every package: one folder, one library ekv_<name>,
# sources are the folder's *.cpp, tests are its *_test.cpp.

# g++ 12 reports a false mismatched-new-delete on every Asio coroutine frame at -O1 and above.
set(EKV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-mismatched-new-delete)

# ekv_package(<name> [DEPS targets...] [TEST_DEPS targets...] [TEST_LABELS labels...]
#             [TEST_TIMEOUT seconds])
function(ekv_package name)
  cmake_parse_arguments(P "" "TEST_TIMEOUT" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  set(target ekv_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS})
    target_compile_options(${target} PRIVATE ${EKV_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()

  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${target}_test PRIVATE ${EKV_WARNINGS})
    target_compile_definitions(${target}_test PRIVATE
      EKV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" EKV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(props LABELS "${name};${P_TEST_LABELS}")
    if(P_TEST_TIMEOUT)
      list(APPEND props TIMEOUT ${P_TEST_TIMEOUT})
    endif()
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
  endif()
endfunction()

# ekv_fuzz(<name> <source> DEPS targets...): a libFuzzer-style target. Without
# clang it is built as a corpus replayer so every decoder stays exercised in CI.
function(ekv_fuzz name source)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source} ${PROJECT_SOURCE_DIR}/tests/fuzz_main.cpp)
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  target_compile_options(${name} PRIVATE ${EKV_WARNINGS})
  add_test(NAME ${name} COMMAND ${name} --iterations 20000)
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()
