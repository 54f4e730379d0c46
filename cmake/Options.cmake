# Interface targets for compile options shared by all of our own code.
add_library(tarnix_options INTERFACE)
target_compile_features(tarnix_options INTERFACE cxx_std_20)
target_include_directories(tarnix_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tarnix_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS)
target_link_libraries(tarnix_options INTERFACE Threads::Threads)

add_library(tarnix_warnings INTERFACE)
target_compile_options(tarnix_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wno-sign-conversion
  # GCC 12 misreports Asio's coroutine frame allocator as a new/delete mismatch.
  -Wno-mismatched-new-delete
  # At -O2, GCC 12 takes the assignment of a string literal to a std::string for an overlapping
  # copy (-Wrestrict); only the optimised build sees it.
  $<$<CONFIG:Release>:-Wno-restrict>)
if(TARNIX_WERROR)
  target_compile_options(tarnix_warnings INTERFACE -Werror)
endif()

if(TARNIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# tarnix_library(<name> SOURCES ... DEPS ...): one static library per subsystem.
function(tarnix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC tarnix_options ${ARG_DEPS} PRIVATE tarnix_warnings)
endfunction()

# tarnix_subsystem(<name> DEPS ...): the subsystem library of the current folder, made of every
# .cpp file in it; an interface library while the folder has none.
function(tarnix_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    tarnix_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tarnix_options ${ARG_DEPS})
  endif()
endfunction()
