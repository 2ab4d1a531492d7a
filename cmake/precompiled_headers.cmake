# Precompiled headers: the standard and third-party headers that most
# sources include are parsed once per build instead of once per source.
#
# Only headers from outside the project go in: a change to one of ours then
# rebuilds the sources that include it, not every source. The sources keep
# their own includes, so every one still compiles without the precompiled
# header (-DVELK_PRECOMPILED_HEADERS=OFF).
#
# One header serves every library and one every test program: GCC accepts a
# precompiled header only in compilations with the same defines, and all of
# ours have the same; each is made with the options of the sources that use
# it. A source compiled with -g0 may use a header made with -g1.
# The HTTP sources of the server precompile Beast and Asio on their own
# (src/server/CMakeLists.txt), so that no other source sees them.

set(VELK_PCH_HEADERS
    <algorithm> <array> <atomic> <charconv> <chrono> <cstddef> <cstdint> <cstdlib> <cstring>
    <expected> <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <set>
    <span> <string> <string_view> <thread> <tuple> <type_traits> <unordered_map> <utility>
    <variant> <vector>
    <boost/json.hpp> <fmt/format.h> <spdlog/spdlog.h>
    # Ours, but a declaration only that never changes: fmt's engine is
    # compiled once, not in every source (src/core/fmt_instances.h).
    ${PROJECT_SOURCE_DIR}/src/core/fmt_instances.h)

# The targets defined in the processed directory `dir` and below.
function(_velk_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _velk_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Makes `holder`, a library of one empty source whose only job is to build
# the precompiled header, and has every C++ target below the directories
# `dirs` that has none of its own use it; with a sixth argument, only the
# targets that link that library directly.
function(_velk_share_pch holder dirs headers links options)
  set(needed "${ARGV5}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${holder}.cpp CONTENT "// Builds the precompiled header; no code.\n")
  add_library(${holder} OBJECT ${CMAKE_BINARY_DIR}/${holder}.cpp)
  target_link_libraries(${holder} PRIVATE ${links})
  target_compile_options(${holder} PRIVATE ${options})
  target_precompile_headers(${holder} PRIVATE ${headers})
  _velk_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(dir ${dirs})
    foreach(t ${targets})
      get_target_property(source_dir ${t} SOURCE_DIR)
      string(FIND "${source_dir}/" "${dir}/" at)
      if(NOT at EQUAL 0)
        continue()
      endif()
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(own ${t} PRECOMPILE_HEADERS)
      get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      if(own OR reused)
        continue()
      endif()
      # A target that does not link `needed` lacks its defines
      # (GTEST_HAS_PTHREAD): GCC would refuse the header and parse it as
      # text, which costs more than the target's own includes.
      if(needed)
        get_target_property(linked ${t} LINK_LIBRARIES)
        if(NOT needed IN_LIST linked)
          continue()
        endif()
      endif()
      target_precompile_headers(${t} REUSE_FROM ${holder})
      # A header GCC cannot use is parsed as text instead: correct but slow,
      # so say so.
      target_compile_options(${t} PRIVATE -Winvalid-pch)
    endforeach()
  endforeach()
endfunction()

function(velk_precompile_libraries dir)
  if(VELK_PRECOMPILED_HEADERS)
    _velk_share_pch(velk_pch "${dir}" "${VELK_PCH_HEADERS}" "velk_logging;Boost::json" "")
  endif()
endfunction()

function(velk_precompile_tests dir)
  if(VELK_PRECOMPILED_HEADERS)
    _velk_share_pch(velk_test_pch "${dir}" "${VELK_PCH_HEADERS};<gtest/gtest.h>;<gmock/gmock.h>"
                    "velk_logging;Boost::json;GTest::gtest;GTest::gmock" "${VELK_TEST_COMPILE_OPTIONS}"
                    GTest::gmock)
  endif()
endfunction()
