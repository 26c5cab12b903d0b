# Imported targets for the Debian libraries the platform layers stand on.
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# Standalone Asio is header-only; Debian ships no pkg-config file for it.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(ekv_asio INTERFACE)
target_include_directories(ekv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Coroutine frames are freed with operator delete by g++ 12; keep Asio's
# allocations in the same family (aligned_alloc + free trips ASan).
target_compile_definitions(ekv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(ekv_asio INTERFACE Threads::Threads)
# Asio's handler fences are what ThreadSanitizer cannot follow (-Wtsan); the
# scheduler's mutexes that hand handlers between threads remain, and TSan sees those.
if(EKV_TSAN)
  target_compile_definitions(ekv_asio INTERFACE ASIO_DISABLE_FENCED_BLOCK)
endif()
# Asio's detection of coroutine support misses clang on libstdc++.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(ekv_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
