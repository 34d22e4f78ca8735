# vantiro_library(NAME DIR DEPS...)
# One static library from every .cpp below DIR. Globbing keeps the many
# per-concept files of a component from each needing a CMake edit.
function(vantiro_library name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# vantiro_test(NAME DIR [FLAT] LIBS...)
# One GoogleTest executable from every .cpp below DIR (only those directly in
# DIR with FLAT, when its subfolders have executables of their own),
# registered with CTest.
function(vantiro_test name dir)
  set(_libs ${ARGN})
  if(_libs AND "${ARGV2}" STREQUAL "FLAT")
    list(REMOVE_AT _libs 0)
    file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  else()
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  endif()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${_libs} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/cpp")
  target_precompile_headers(${name} REUSE_FROM vantiro_async_pch_executables)
  # Test tables name only the fields a case sets; GCC 12 reports every
  # designated initializer that leaves a defaulted member out.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
