# quillon_library(name folder [RECURSE] [PUBLIC deps...] [PRIVATE deps...]): a static
# library of every .cpp in the folder (with RECURSE, of its sub-folders too). New
# modules need no edit here. A dependency is PUBLIC only when the library's own
# headers include it; the rest is PRIVATE (a static library still passes it on to
# the link).
function(quillon_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "RECURSE" "" "PUBLIC;PRIVATE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quillon_library(${name}): put each dependency after PUBLIC or PRIVATE: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PUBLIC QUILLON_VERSION="${PROJECT_VERSION}")
  target_link_libraries(${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
endfunction()
