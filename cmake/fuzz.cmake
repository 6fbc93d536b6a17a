# nuvro_fuzz_target(NAME DEPS...): fuzz/NAME.cpp defines LLVMFuzzerTestOneInput and checks its
# property on every input; fuzz/corpus/NAME/ keeps its seeds and every crasher found so far.
#   normal build:      fuzz_NAME_replay runs that corpus once, registered with ctest as fuzz_NAME
#   -DNUVRO_FUZZ=ON:   fuzz_NAME is a libFuzzer executable (clang) for long runs by hand
option(NUVRO_FUZZ "Build libFuzzer executables (needs clang) instead of corpus replayers" OFF)

function(nuvro_fuzz_target name)
  set(_src ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
  set(_corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NUVRO_FUZZ)
    add_executable(fuzz_${name} ${_src})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set(_target fuzz_${name})
  elseif(NUVRO_BUILD_TESTS)
    # The replayers share one compiled main.
    if(NOT TARGET nuvro_fuzz_replay_main)
      add_library(nuvro_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
      target_include_directories(nuvro_fuzz_replay_main PRIVATE ${PROJECT_SOURCE_DIR})
    endif()
    add_executable(fuzz_${name}_replay ${_src} $<TARGET_OBJECTS:nuvro_fuzz_replay_main>)
    add_test(NAME fuzz_${name} COMMAND fuzz_${name}_replay ${_corpus})
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 300)
    set(_target fuzz_${name}_replay)
  else()
    return()
  endif()
  target_include_directories(${_target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${_target} PRIVATE ${ARGN})
endfunction()
