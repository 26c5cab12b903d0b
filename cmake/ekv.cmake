# Conventions shared by every package: one folder, one library ekv_<name>,
# sources are the folder's *.cpp, tests are its *_test.cpp.

option(EKV_WERROR "Turn warnings into errors (the ci preset)" OFF)
set(EKV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports a false mismatched-new-delete on every Asio coroutine frame at -O1 and above.
  list(APPEND EKV_WARNINGS -Wno-mismatched-new-delete)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12's stable_sort calls its own get_temporary_buffer, deprecated in C++23.
  list(APPEND EKV_WARNINGS -Wno-deprecated-declarations)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unity build makes every source an included file, and g++ then reports
  # each coroutine frame that holds a type of a file's anonymous namespace.
  list(APPEND EKV_WARNINGS -Wno-subobject-linkage)
endif()
if(EKV_WERROR)
  list(APPEND EKV_WARNINGS -Werror)
endif()

# The packages whose threads and strands the tsan preset watches.
set(EKV_TSAN_PACKAGES "^(base|desktop|app_(service|config|distribution|catalog|scheduler|transfer|route|usage|committee|monitor|meeting|solo|launch|upload|spread|payments|repair|operations|deletion|welcome|parcels|relay|lifecycle|onboarding)|libp2p.*|storage|crypto|filecrypto|tor|ledger|webview|proof|monitor|launchproof|rewards|p2p|repair|chainnet(_.*)?)$")
add_custom_target(ekv_tsan_tests)

# ekv_package(<name> [DEPS targets...] [TEST_DEPS targets...] [TEST_LABELS labels...]
#             [TEST_TIMEOUT seconds])
# Every test gets the label <name> plus TEST_LABELS.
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
    # Fixtures shared across packages live under tests/; searched last, so a
    # header there never shadows the library's own of the same name.
    target_compile_options(${target}_test PRIVATE -idirafter ${PROJECT_SOURCE_DIR}/tests)
    target_compile_options(${target}_test PRIVATE ${EKV_WARNINGS})
    target_compile_definitions(${target}_test PRIVATE
      EKV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" EKV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(timeout)
    if(P_TEST_TIMEOUT)
      set(timeout TIMEOUT ${P_TEST_TIMEOUT})
    endif()
    set(labels ${name} ${P_TEST_LABELS})
    if(EKV_TSAN AND name MATCHES "${EKV_TSAN_PACKAGES}")
      list(APPEND labels tsan)
      add_dependencies(ekv_tsan_tests ${target}_test)
    endif()
    ekv_discover_tests(${target}_test LABELS ${labels} ${timeout})
  endif()
endfunction()

# Tests that each run a validator and several node services on loopback: one
# at a time, since side by side on a loaded machine they miss their deadlines.
set(EKV_LOOPBACK_NETWORK_TESTS
  "^(LabUpload|KilledLabUpload|LabUploadMemory|CommitteeRepair|DevelopmentRepair)\\.|^Devnet\\.TheNextProofRound")

# ekv_discover_tests(<target> [LABELS labels...] [TIMEOUT seconds] [RESOURCE_LOCK name]): GoogleTest
# discovery with several labels. gtest_discover_tests flattens its PROPERTIES
# list, so "a;b" as LABELS would keep only "a" and read "b" as a property name;
# the labels are set from a script that ctest runs after discovery instead.
function(ekv_discover_tests target)
  cmake_parse_arguments(P "RUN_SERIAL" "TIMEOUT;RESOURCE_LOCK" "LABELS" ${ARGN})
  set(props)
  if(P_TIMEOUT)
    set(props PROPERTIES TIMEOUT ${P_TIMEOUT})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_LIST ${target}_discovered ${props})
  if(P_LABELS OR P_RESOURCE_LOCK OR P_RUN_SERIAL OR EKV_LOOPBACK_NETWORK_TESTS)
    set(more)
    if(P_LABELS)
      string(APPEND more " LABELS [==[${P_LABELS}]==]")
    endif()
    if(P_RESOURCE_LOCK)
      string(APPEND more " RESOURCE_LOCK ${P_RESOURCE_LOCK}")
    endif()
    if(P_RUN_SERIAL)
      string(APPEND more " RUN_SERIAL TRUE")
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    set(set_more)
    if(more)
      set(set_more "  set_tests_properties(\${${target}_discovered} PROPERTIES${more})\n")
    endif()
    file(WRITE ${script}
      "if(${target}_discovered)\n"
      "${set_more}"
      "  foreach(t IN LISTS ${target}_discovered)\n"
      "    if(t MATCHES [==[${EKV_LOOPBACK_NETWORK_TESTS}]==])\n"
      "      set_tests_properties(\${t} PROPERTIES RESOURCE_LOCK loopback_network)\n"
      "    endif()\n"
      "  endforeach()\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
