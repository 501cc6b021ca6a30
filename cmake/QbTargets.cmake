# Target helpers shared by the folders of the tree.

# qb_layer(<name> FOLDERS <folders...> LINK <libs...>): one layer of the tree as a static library
# of every .cpp below the listed folders (relative to the current folder) except *_test.cpp, and
# its tests: the *_test.cpp files go into <name>_tests, registered with CTest; a test file that
# holds the line "// Test label: concurrent" goes into <name>_concurrent_tests instead, whose
# tests carry the CTest label "concurrent" (they run again under ThreadSanitizer). The test
# programs link <name> and QB_TEST_SUPPORT (the test-support library) when that is set.
# ARCHITECTURE.md's layer table lists the same folders; scripts/check-layers compares them.
function(qb_layer name)
  cmake_parse_arguments(QB "" "" "FOLDERS;LINK" ${ARGN})
  set(all)
  foreach(folder IN LISTS QB_FOLDERS)
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "qb_layer(${name}): no folder ${folder}")
    endif()
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  set(sources)
  set(tests)
  foreach(src IN LISTS all)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND tests ${src})
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  qb_split_concurrent(tests plain_tests concurrent_tests)

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${QB_LINK})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${QB_LINK})
  endif()

  qb_test_program(${name}_tests "" ${name} ${plain_tests})
  qb_test_program(${name}_concurrent_tests concurrent ${name} ${concurrent_tests})
endfunction()

# qb_split_concurrent(<list var> <plain out> <concurrent out>): splits test files into those that
# hold the line "// Test label: concurrent" and the others.
function(qb_split_concurrent list plain_out concurrent_out)
  set(plain)
  set(concurrent)
  foreach(src IN LISTS ${list})
    file(STRINGS ${src} label REGEX "^// Test label: concurrent$" LIMIT_COUNT 1)
    if(label)
      list(APPEND concurrent ${src})
    else()
      list(APPEND plain ${src})
    endif()
  endforeach()
  set(${plain_out} ${plain} PARENT_SCOPE)
  set(${concurrent_out} ${concurrent} PARENT_SCOPE)
endfunction()

# qb_test_program(<program> <label> <library> <sources...>): a GoogleTest program of the sources
# linked with the library, the test support and GoogleTest, registered with CTest.
function(qb_test_program program label library)
  set(sources ${ARGN})
  if(NOT sources OR QB_FUZZ)
    return()
  endif()
  add_executable(${program} ${sources})
  target_link_libraries(${program} PRIVATE ${library} ${QB_TEST_SUPPORT} GTest::gtest GTest::gmock
                                           GTest::gtest_main)
  set(props TIMEOUT 300)
  if(label)
    list(APPEND props LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY QB_LABELLED_${label} ${program})
  endif()
  gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# qb_embed_files(<target> <folder> [NAMESPACE <ns> HEADER <header>]): compiles every file below
# <folder> into <target> as text, reachable through `<ns>::embedded_file("<path below folder>")`
# declared in <header> (by default qb::resources and core/resources/embedded.h). Editing an
# embedded file re-runs the configuration.
function(qb_embed_files target folder)
  cmake_parse_arguments(QB_EMBED "" "NAMESPACE;HEADER" "" ${ARGN})
  if(NOT QB_EMBED_NAMESPACE)
    set(QB_EMBED_NAMESPACE qb::resources)
    set(QB_EMBED_HEADER core/resources/embedded.h)
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(body "// Generated at configure time from ${folder}. Do not edit.\n")
  string(APPEND body "#include \"${QB_EMBED_HEADER}\"\n\n#include <array>\n#include <utility>\n\n")
  string(APPEND body "namespace ${QB_EMBED_NAMESPACE} {\nnamespace {\n\n")
  string(APPEND body "constexpr std::array<std::pair<std::string_view, std::string_view>, FILE_COUNT> kFiles{{\n")
  set(count 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${folder} ${f})
    file(READ ${f} content)
    string(FIND "${content}" ")qb_embed\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${f} holds the raw-string delimiter )qb_embed\"")
    endif()
    string(APPEND body "    {\"${rel}\", R\"qb_embed(${content})qb_embed\"},\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    math(EXPR count "${count} + 1")
  endforeach()
  string(REPLACE "FILE_COUNT" "${count}" body "${body}")
  string(APPEND body "}};\n\n}  // namespace\n\n")
  string(APPEND body "std::optional<std::string_view> embedded_file(std::string_view path) {\n")
  string(APPEND body "  for (const auto& [name, content] : kFiles) {\n    if (name == path) return content;\n  }\n")
  string(APPEND body "  return std::nullopt;\n}\n\n}  // namespace ${QB_EMBED_NAMESPACE}\n")
  # Written through a copy so an unchanged result does not force a rebuild.
  file(WRITE ${out}.in "${body}")
  configure_file(${out}.in ${out} COPYONLY)
  # Embedded files are single string literals, some longer than the 64 KiB the standard asks
  # compilers to support; both compilers here take them.
  set_source_files_properties(${out} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
  target_sources(${target} PRIVATE ${out})
endfunction()

# qb_program_sources(<sources var> <tests var>): the .cpp files below a program's folder, split
# into its library's sources (everything but the tests and the entry point main.cpp) and the
# tests beside them.
function(qb_program_sources sources_var tests_var)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources)
  set(tests)
  foreach(src IN LISTS all)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND tests ${src})
    elseif(NOT src STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")
      list(APPEND sources ${src})
    endif()
  endforeach()
  set(${sources_var} ${sources} PARENT_SCOPE)
  set(${tests_var} ${tests} PARENT_SCOPE)
endfunction()
