# quarbsl_layer_root(NAME FOLDER)
# The include root of a layer: a folder in the build tree holding links to
# the headers of src/<FOLDER> (and nothing else) as <FOLDER>/<file>.h, so
# that a library sees exactly the layers it links. Its path goes to
# QUARBSL_LAYER_ROOT_<NAME>; a header generated into a layer goes into
# ${QUARBSL_LAYER_ROOT_<NAME>}/<FOLDER>.
function(quarbsl_layer_root name folder)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  set(dir ${root}/${folder})
  file(MAKE_DIRECTORY ${dir})
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
  set(wanted "")
  foreach(header ${headers})
    get_filename_component(file ${header} NAME)
    list(APPEND wanted ${file})
    file(CREATE_LINK ${header} ${dir}/${file} SYMBOLIC)
  endforeach()
  # A header that left the folder leaves the root too.
  file(GLOB present LIST_DIRECTORIES false ${dir}/*.h)
  foreach(link ${present})
    get_filename_component(file ${link} NAME)
    if(IS_SYMLINK ${link} AND NOT file IN_LIST wanted)
      file(REMOVE ${link})
    endif()
  endforeach()
  set(QUARBSL_LAYER_ROOT_${name} ${root} PARENT_SCOPE)
endfunction()

# quarbsl_require_targets(USER libs...)
# Every library of this project that USER names must be configured already:
# a missing one stops the configuration instead of turning into a link
# error or a silently smaller build.
function(quarbsl_require_targets user)
  foreach(lib ${ARGN})
    if(lib MATCHES "^quar" AND NOT TARGET ${lib})
      message(FATAL_ERROR "${user} needs ${lib}, which is not configured")
    endif()
  endforeach()
endfunction()

# quarbsl_layer(NAME SOURCES... [DEPS libs...] [FOLDER folder])
# One static library per layer, named quar_<NAME>; sources are relative to
# the calling folder, headers are included as "<FOLDER>/<file>.h" (FOLDER
# defaults to NAME). The library exposes only its own include root and links
# only the layers it names (those below it): a layer that includes a header
# of a layer it does not link does not build.
function(quarbsl_layer name)
  cmake_parse_arguments(L "" "FOLDER" "SOURCES;DEPS" ${ARGN})
  if(NOT L_FOLDER)
    set(L_FOLDER ${name})
  endif()
  quarbsl_require_targets(quar_${name} ${L_DEPS})
  quarbsl_layer_root(${name} ${L_FOLDER})
  add_library(quar_${name} STATIC ${L_SOURCES})
  target_include_directories(quar_${name} PUBLIC ${QUARBSL_LAYER_ROOT_${name}})
  if(L_DEPS)
    target_link_libraries(quar_${name} PUBLIC ${L_DEPS})
  endif()
  set(QUARBSL_LAYER_ROOT_${name} ${QUARBSL_LAYER_ROOT_${name}} PARENT_SCOPE)
endfunction()

# quarbsl_test(NAME SOURCES... [LIBS libs...])
# A GoogleTest executable registered with CTest, one CTest entry per test case.
function(quarbsl_test name)
  cmake_parse_arguments(T "RUNS_CLI" "" "SOURCES;LIBS;ENV" ${ARGN})
  quarbsl_require_targets(${name} ${T_LIBS})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # A test that runs quarbsl-cli as a process of its own gets its path.
  if(T_RUNS_CLI)
    add_dependencies(${name} quarbsl-cli)
    target_compile_definitions(${name} PRIVATE QUARBSL_CLI_PATH="$<TARGET_FILE:quarbsl-cli>")
  endif()
  # The environment goes through env(1) as the test's launcher, so every
  # entry reaches both the test discovery and the test run.
  if(T_ENV)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "env;${T_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
