# nuvro_fuzz_target(NAME DEPS...): fuzz/NAME.cpp defines its entry with NUVRO_FUZZ_TARGET(NAME)
# and checks its property on every input; fuzz/corpus/NAME/ keeps its seeds and every crasher
# found so far.
#   normal build:      fuzz_replay NAME runs that corpus once, registered with ctest as fuzz_NAME;
#                      one executable holds every target (nuvro_fuzz_replayer, after the last one)
#   -DNUVRO_FUZZ=ON:   fuzz_NAME is a libFuzzer executable (clang) for long runs by hand
option(NUVRO_FUZZ "Build libFuzzer executables (needs clang) instead of corpus replayers" OFF)

function(nuvro_fuzz_target name)
  set(_src ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
  set(_corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NUVRO_FUZZ)
    add_executable(fuzz_${name} ${_src})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  elseif(NUVRO_BUILD_TESTS)
    set_property(GLOBAL APPEND PROPERTY NUVRO_FUZZ_SOURCES ${_src})
    set_property(GLOBAL APPEND PROPERTY NUVRO_FUZZ_DEPS ${ARGN})
    add_test(NAME fuzz_${name} COMMAND fuzz_replay ${name} ${_corpus})
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# The replayer of every target named so far.
function(nuvro_fuzz_replayer)
  get_property(_srcs GLOBAL PROPERTY NUVRO_FUZZ_SOURCES)
  if(NUVRO_FUZZ OR NOT _srcs)
    return()
  endif()
  get_property(_deps GLOBAL PROPERTY NUVRO_FUZZ_DEPS)
  list(REMOVE_DUPLICATES _deps)
  add_executable(fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp ${_srcs})
  target_compile_definitions(fuzz_replay PRIVATE NUVRO_FUZZ_REPLAY)
  target_include_directories(fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_replay PRIVATE ${_deps})
endfunction()
