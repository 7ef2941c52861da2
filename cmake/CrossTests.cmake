# Tests of a cross build (the Windows pelkFS.exe built on Linux, run under
# Wine). Included by the top-level CMakeLists.txt when CMAKE_CROSSCOMPILING.

# Debian ships GoogleTest built for the host only: compile it for the target
# from the sources its googletest package installs.
find_package(GTest QUIET)
if(NOT GTest_FOUND)
  set(PELKFS_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
  if(NOT EXISTS ${PELKFS_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest for the target and no sources in ${PELKFS_GTEST_SOURCE_DIR} "
                        "(install Debian's googletest package)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PELKFS_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main)
    # Its code is not ours: none of our warnings (or -Werror) apply to it, and
    # its headers are read as system headers.
    set_property(TARGET ${lib} PROPERTY COMPILE_OPTIONS -w)
    get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    set_property(TARGET ${lib} PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${dirs})
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

# Paths compiled into the tests name Linux files. A Wine process reads "/x" on
# its current drive, which is C: once a test works in Windows' temp folder;
# Wine's Z: drive is the Linux root wherever the test stands.
if(WIN32)
  set(PELKFS_TEST_PATH_PREFIX "Z:")
endif()

# A Windows test binary cannot be listed at build time, and starting Wine once
# per test would cost seconds each: the whole binary runs as a few CTest
# tests, each taking one shard of the GoogleTest cases.
set(PELKFS_CROSS_TEST_SHARDS 2 CACHE STRING "CTest tests the cross-built test binary is split into")
set(PELKFS_CROSS_TEST_FILTER "" CACHE STRING "GTEST_FILTER for the cross-built tests (empty: all)")
function(pelkfs_add_cross_tests target)
  math(EXPR last "${PELKFS_CROSS_TEST_SHARDS} - 1")
  foreach(shard RANGE ${last})
    set(name ${target}_shard${shard})
    add_test(NAME ${name} COMMAND ${target} --gtest_brief=1)
    set(env "GTEST_TOTAL_SHARDS=${PELKFS_CROSS_TEST_SHARDS}" "GTEST_SHARD_INDEX=${shard}" "WINEDEBUG=-all")
    if(PELKFS_CROSS_TEST_FILTER)
      list(APPEND env "GTEST_FILTER=${PELKFS_CROSS_TEST_FILTER}")
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 1200)
  endforeach()
endfunction()
