# How the third-party libraries are linked.
#
# A program started as often as velk-server (once per test, per CI job) pays
# for every shared library at each start: the loader maps it, looks up each
# symbol it exports to us and relocates it, before main runs. Debian ships
# static archives of most of what we use, so by default those are linked
# into the program and resolved once, by the linker. A library without an
# archive here (or on another system) stays shared: the build never fails
# for want of an archive.
#
# Included after the libraries are found; it changes the imported targets
# the sources link, so the CMakeLists of the libraries name them as before.

# VELK_STATIC_LIBRARIES is declared in the top-level CMakeLists (Boost is found with it).

# `target`'s library becomes the archive `lib<archive>.a`, with `ARGN` (more
# archives by name, targets, or system libraries as `-l<name>`) after it. Nothing
# changes when the archive is not found.
function(velk_link_archive target archive)
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT VELK_STATIC_LIBRARIES)
    set_property(GLOBAL APPEND PROPERTY VELK_SHARED_LIBRARIES ${target})
    return()
  endif()
  set(paths "")
  foreach(name ${archive} ${ARGN})
    if(name MATCHES "^-" OR name MATCHES "::")
      list(APPEND paths ${name})
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "VELK_ARCHIVE_${name}" var)
    find_library(${var} NAMES lib${name}.a)
    if(${var})
      list(APPEND paths ${${var}})
    elseif(name STREQUAL archive)
      message(STATUS "velk: no static archive of ${archive}; ${target} stays shared")
      set_property(GLOBAL APPEND PROPERTY VELK_SHARED_LIBRARIES ${target})
      return()
    else()
      list(APPEND paths ${name})
    endif()
  endforeach()
  list(POP_FRONT paths main)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    # pkg-config targets: the libraries are the interface itself. These
    # (ICU's data alone is 30 MB) go into the programs that ask for them with
    # the VELK_STATIC_ARCHIVES property (velk-server); the test programs,
    # built by the dozen, keep linking the shared ones.
    get_target_property(shared ${target} INTERFACE_LINK_LIBRARIES)
    set(static_on "$<BOOL:$<TARGET_PROPERTY:VELK_STATIC_ARCHIVES>>")
    set(items "")
    foreach(item ${main} ${paths})
      list(APPEND items "$<${static_on}:${item}>")
    endforeach()
    foreach(item ${shared})
      list(APPEND items "$<$<NOT:${static_on}>:${item}>")
    endforeach()
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${items})
  else()
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION ${main})
    if(configs)
      foreach(config ${configs})
        set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_${config} ${main})
        set_property(TARGET ${target} PROPERTY IMPORTED_IMPLIB_${config} "")
      endforeach()
    endif()
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${paths})
  endif()
  message(STATUS "velk: ${target} linked from ${main}")
endfunction()

# The pkg-config targets of the libraries linked below, made once for the
# whole tree (a subdirectory asking for them again gets these).
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET GLOBAL lua5.4)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET GLOBAL icu-uc)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp REQUIRED)

velk_link_archive(SQLite::SQLite3 sqlite3 -lm -ldl Threads::Threads)
velk_link_archive(OpenSSL::Crypto crypto -ldl Threads::Threads)
velk_link_archive(ZLIB::ZLIB z)
velk_link_archive(yaml-cpp yaml-cpp)
velk_link_archive(PkgConfig::PUGIXML pugixml)
velk_link_archive(PkgConfig::NGHTTP2 nghttp2)
velk_link_archive(PkgConfig::LUA lua5.4 -lm -ldl)
velk_link_archive(PkgConfig::ICU_UC icuuc icudata -lm -ldl Threads::Threads)

# The C++ runtime itself can be linked in only when no C++ library stays
# shared (each would bring the shared runtime beside ours);
# src/server/CMakeLists.txt asks this for the program.
function(velk_can_link_runtime_statically out)
  get_property(shared GLOBAL PROPERTY VELK_SHARED_LIBRARIES)
  if(VELK_STATIC_LIBRARIES AND NOT shared AND Boost_USE_STATIC_LIBS AND VELK_OWN_LOGGING_LIBRARY
     AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT VELK_SANITIZE)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()
