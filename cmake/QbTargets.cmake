# Target helpers shared by the folders of the tree.

# qb_library(<name> LINK <libs...>): a static library of every .cpp below the current folder
# except *_test.cpp, and a GoogleTest binary <name>_tests of the *_test.cpp files, registered
# with CTest.
function(qb_library name)
  cmake_parse_arguments(QB "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources)
  set(tests)
  foreach(src IN LISTS all)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND tests ${src})
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${QB_LINK})

  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# qb_embed_files(<target> <folder> <namespace>): compiles every file below <folder> into
# <target> as text, reachable through `<namespace>::embedded_file("<path below folder>")`
# declared in core/resources/embedded.h. Editing an embedded file re-runs the configuration.
function(qb_embed_files target folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(body "// Generated at configure time from ${folder}. Do not edit.\n")
  string(APPEND body "#include \"core/resources/embedded.h\"\n\n#include <array>\n#include <utility>\n\n")
  string(APPEND body "namespace qb::resources {\nnamespace {\n\n")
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
  string(APPEND body "  return std::nullopt;\n}\n\n}  // namespace qb::resources\n")
  # Written through a copy so an unchanged result does not force a rebuild.
  file(WRITE ${out}.in "${body}")
  configure_file(${out}.in ${out} COPYONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
