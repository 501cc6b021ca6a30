# Compiler set-up of the fuzzing configuration (QB_FUZZ=ON): every source is compiled with
# clang's coverage instrumentation for libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer;
# only the programs of fuzz/ link the libFuzzer driver (-fsanitize=fuzzer, see qb_fuzz_target).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QB_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-16)")
endif()
if(QB_SANITIZE OR QB_TSAN)
  message(FATAL_ERROR "QB_FUZZ brings its own sanitizers; leave QB_SANITIZE and QB_TSAN off")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts at the level
# g++ does; clang 16 announces an older level although it compiles that code.
add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
# Clang's thread-safety analysis over the annotations of core/util/thread_annotations.h: what a
# mutex guards is read and written only with it held (QB_WERROR makes a fault an error).
add_compile_options(-Wthread-safety)
# Optimised enough for many runs per second, with line tables for the reports' stack traces.
add_compile_options(-O1 -gline-tables-only)
