# Fuzz drivers: every one is listed in cmake/fuzz_drivers.txt, which this file
# and scripts/fuzz both read. A driver is built two ways:
#  - by default (dev, ci, ...) with tests/fuzz_main.cpp as a replayer of its
#    seeds, its kept corpus and bounded random inputs, run by ctest (label fuzz);
#  - with EKV_FUZZ=ON (the fuzz preset, clang) against libFuzzer, for scripts/fuzz.

option(EKV_FUZZ "Build the fuzz drivers against libFuzzer (clang only)" OFF)
set(EKV_FUZZ_LIST ${PROJECT_SOURCE_DIR}/cmake/fuzz_drivers.txt)
set(EKV_FUZZ_CORPUS ${PROJECT_SOURCE_DIR}/tests/fuzz_corpus)

if(EKV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "EKV_FUZZ needs clang (libFuzzer); use the fuzz preset")
  endif()
  # Coverage feedback for every library the drivers link, not just the drivers.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Registration outside the list would hide a driver from scripts/fuzz.
function(ekv_fuzz name source)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  message(FATAL_ERROR "fuzz drivers are registered in cmake/fuzz_drivers.txt only; "
    "replace this call by the line\n  ${name} ${rel} ${P_DEPS}")
endfunction()

function(ekv_fuzz_driver name source)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/${source})
  target_link_libraries(${name} PRIVATE ekv_fuzz_main ${ARGN})
  target_compile_options(${name} PRIVATE ${EKV_WARNINGS})
  set_property(TARGET ${name} PROPERTY RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  if(EKV_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_test(NAME ${name} COMMAND ${name} --iterations 20000 ${EKV_FUZZ_CORPUS}/${name})
    set_tests_properties(${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()

# Called once every package exists: the drivers link against them.
function(ekv_fuzz_drivers)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${EKV_FUZZ_LIST})
  # The harness is the same for every driver: compiled once, not once per driver.
  add_library(ekv_fuzz_main OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz_main.cpp)
  target_compile_options(ekv_fuzz_main PRIVATE ${EKV_WARNINGS})
  if(EKV_FUZZ)
    target_compile_definitions(ekv_fuzz_main PRIVATE EKV_LIBFUZZER=1)
  endif()
  file(STRINGS ${EKV_FUZZ_LIST} lines)
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields n)
    if(n LESS 3)
      message(FATAL_ERROR "cmake/fuzz_drivers.txt: want 'name source deps...': ${line}")
    endif()
    list(POP_FRONT fields name source)
    if(name IN_LIST names)
      message(FATAL_ERROR "cmake/fuzz_drivers.txt: ${name} is listed twice")
    endif()
    list(APPEND names ${name})
    ekv_fuzz_driver(${name} ${source} ${fields})
  endforeach()
  add_custom_target(ekv_fuzz_drivers DEPENDS ${names})
endfunction()
