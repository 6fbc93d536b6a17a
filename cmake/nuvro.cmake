# Asio's awaitable frames use aligned new with a sized delete that GCC 12 misreads as a
# new/delete mismatch; every target reaching Asio gets the one exception through this target.
add_library(nuvro_asio INTERFACE)
target_link_libraries(nuvro_asio INTERFACE Boost::headers)
target_compile_options(nuvro_asio INTERFACE -Wno-mismatched-new-delete)
add_library(nuvro::asio ALIAS nuvro_asio)

# nuvro_engine_area(NAME [PUBLIC deps...] [PRIVATE deps...]): one static library per engine
# folder, built from every .cpp in it, and registered in the global property NUVRO_ENGINE_AREAS
# (in call order) that the engine tests and the extension module iterate. PUBLIC lists what the
# area's own headers include; everything else stays PRIVATE so it does not spread to dependents.
# New files are picked up without editing any CMake file.
function(nuvro_engine_area name)
  cmake_parse_arguments(PARSE_ARGV 1 _a "" "" "PUBLIC;PRIVATE")
  if(_a_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nuvro_engine_area(${name}): say PUBLIC or PRIVATE before ${_a_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(nuvro_${name} STATIC ${_srcs})
    target_include_directories(nuvro_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(nuvro_${name} PUBLIC ${_a_PUBLIC} PRIVATE ${_a_PRIVATE})
  else()
    add_library(nuvro_${name} INTERFACE)
    target_include_directories(nuvro_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(nuvro_${name} INTERFACE ${_a_PUBLIC} ${_a_PRIVATE})
  endif()
  add_library(nuvro::${name} ALIAS nuvro_${name})
  set_property(GLOBAL APPEND PROPERTY NUVRO_ENGINE_AREAS ${name})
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
