# The credits of this build: a probe linked with the outside libraries of every
# program library goes through scripts/credits-data, whose C++ output is compiled
# into quillon_view.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(credits_libs)
foreach(lib quillon_app quillon_shell quillon_view quillon_fx quillon_plugins quillon_multitrack quillon_speech_ui
            quillon_speech quillon_speech_engine quillon_gui quillon_core quillon_platform)
  get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
  foreach(d ${deps})
    # A private dependency of a static library is passed on as $<LINK_ONLY:…>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
    if(d AND NOT d MATCHES "^quillon_")
      list(APPEND credits_libs ${d})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES credits_libs)

add_executable(quillon_credits_probe ${CMAKE_CURRENT_LIST_DIR}/credits_probe.cpp)
# Every library listed stays a dependency, used or not, as in the program.
target_link_options(quillon_credits_probe PRIVATE "LINKER:--no-as-needed")
target_link_libraries(quillon_credits_probe PRIVATE ${credits_libs})

# Compiled in rather than loaded: the toolkit's archive and header-only libraries.
set(credits_files)
foreach(f ${IMGUI_LINK_LIBRARIES})
  if(f MATCHES "\\.a$")
    list(APPEND credits_files --file ${f})
  endif()
endforeach()
get_target_property(json_inc nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
foreach(d ${json_inc})
  list(APPEND credits_files --file ${d}/nlohmann/json.hpp)
endforeach()

# The decoding library and OpenBLAS are opened on first use, so the probe does not
# link them: they are listed by name, with what they need.
string(REGEX MATCH "^[0-9]+" avformat_major "${FFMPEG_libavformat_VERSION}")
set(credits_cpp ${CMAKE_BINARY_DIR}/generated/credits_packages.cpp)
add_custom_command(OUTPUT ${credits_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/credits-data
          --probe $<TARGET_FILE:quillon_credits_probe>
          # Opened by name at run time: the MP3 encoder and the GL library with its driver.
          --runtime libmp3lame.so.0 --runtime libGL.so.1 --runtime libGLX_mesa.so.0
          --runtime libavformat.so.${avformat_major} --runtime libopenblas.so.0
          --package fonts-dejavu-core --package zenity
          ${credits_files} --out ${credits_cpp}
  DEPENDS quillon_credits_probe ${PROJECT_SOURCE_DIR}/scripts/credits-data
  COMMENT "Listing the libraries of this build and their licences"
  VERBATIM)
add_custom_target(quillon_credits_data DEPENDS ${credits_cpp})
target_sources(quillon_view PRIVATE ${credits_cpp})
add_dependencies(quillon_view quillon_credits_data)
