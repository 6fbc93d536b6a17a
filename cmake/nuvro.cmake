# nuvro_engine_area(NAME DEPS...): one static library per engine folder, built from every
# .cpp in it. New files are picked up without editing any CMake file.
function(nuvro_engine_area name)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(nuvro_${name} STATIC ${_srcs})
    set(_scope PUBLIC)
  else()
    add_library(nuvro_${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(nuvro_${name} ${_scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(nuvro_${name} ${_scope} ${ARGN})
  add_library(nuvro::${name} ALIAS nuvro_${name})
endfunction()

# nuvro_engine_tests(AREA DEPS...): one GoogleTest executable per engine area from
# tests/engine/AREA/*_test.cpp, registered with ctest as engine_AREA.
function(nuvro_engine_tests area)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*_test.cpp)
  if(NOT _tests)
    return()
  endif()
  add_executable(engine_${area}_tests ${_tests})
  target_link_libraries(engine_${area}_tests PRIVATE nuvro::${area} GTest::gtest GTest::gtest_main ${ARGN})
  add_test(NAME engine_${area} COMMAND engine_${area}_tests --gtest_brief=1)
  set_tests_properties(engine_${area} PROPERTIES TIMEOUT 300)
endfunction()
