# orvanta_component(NAME SOURCES ... [DEPS ...])
# One static library per component, named orvanta_<NAME>; include paths start below core/pkg.
function(orvanta_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvanta_${name} STATIC ${ARG_SOURCES})
  target_include_directories(orvanta_${name} PUBLIC ${CMAKE_SOURCE_DIR}/core/pkg)
  target_link_libraries(orvanta_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ORVANTA_COMPONENTS orvanta_${name})
endfunction()

# orvanta_header_library(NAME HEADERS ... [DEPS ...]): a header-only component, an INTERFACE
# library named orvanta_<NAME> that lists its headers and passes its dependencies on.
function(orvanta_header_library name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  add_library(orvanta_${name} INTERFACE ${ARG_HEADERS})
  target_include_directories(orvanta_${name} INTERFACE ${CMAKE_SOURCE_DIR}/core/pkg)
  target_link_libraries(orvanta_${name} INTERFACE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY ORVANTA_COMPONENTS orvanta_${name})
endfunction()

# orvanta_proto_library(NAME PROTOS ... [SOURCES ...] [DEPS ...] [IMPORT_ROOT dir]): a component
# whose .proto files protoc compiles at build time. Proto names are relative to IMPORT_ROOT
# (core/pkg unless given), so schemas import each other by those names; the generated files go
# below gen/<IMPORT_ROOT relative to core/pkg>/ in the binary folder, and gen/ is on the public
# include path ("viewmodels/dtos.pb.h", "protobuf/sync/metadata.pb.h").
function(orvanta_proto_library name)
  cmake_parse_arguments(ARG "" "IMPORT_ROOT" "PROTOS;SOURCES;DEPS" ${ARGN})
  set(pkg_root ${CMAKE_SOURCE_DIR}/core/pkg)
  if(NOT ARG_IMPORT_ROOT)
    set(ARG_IMPORT_ROOT ${pkg_root})
  endif()
  set(gen_root ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(RELATIVE_PATH root_rel ${pkg_root} ${ARG_IMPORT_ROOT})
  if(root_rel)
    set(gen_dir ${gen_root}/${root_rel})
  else()
    set(gen_dir ${gen_root})
  endif()
  set(gen_sources)
  foreach(proto ${ARG_PROTOS})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${proto})
    file(RELATIVE_PATH proto_name ${ARG_IMPORT_ROOT} ${source})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto_name})
    set(outputs ${gen_dir}/${stem}.pb.cc ${gen_dir}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
      COMMAND protobuf::protoc --cpp_out=${gen_dir} -I ${ARG_IMPORT_ROOT} ${source}
      DEPENDS ${source} protobuf::protoc
      COMMENT "protoc ${proto_name}"
      VERBATIM)
    list(APPEND gen_sources ${outputs})
  endforeach()
  # The schemas are listed too (not compiled): they belong to this component.
  orvanta_component(${name}
    SOURCES ${gen_sources} ${ARG_SOURCES} ${ARG_PROTOS}
    DEPS ${ARG_DEPS} protobuf::libprotobuf)
  target_include_directories(orvanta_${name} PUBLIC ${gen_root})
  # The root the schemas' imports are named from, for the layering check.
  set_property(TARGET orvanta_${name} PROPERTY ORVANTA_PROTO_IMPORT_ROOT ${ARG_IMPORT_ROOT})
  if(NOT gen_dir STREQUAL gen_root)
    # The generated sources include their imports by proto name.
    target_include_directories(orvanta_${name} PRIVATE ${gen_dir})
  endif()
endfunction()

# orvanta_test(NAME SOURCES ... [DEPS ...] [WHOLE] [LAUNCHER command...]): one GoogleTest binary per
# component, registered with CTest a few suites per process (cmake/test_suites.cmake), or as one
# process with WHOLE when its suites share something costly to make, such as a derived account
# key. LAUNCHER runs in front of each registered test (the window tests' environment).
function(orvanta_test name)
  if(NOT ORVANTA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "WHOLE" "" "SOURCES;DEPS;LAUNCHER" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} orvanta_test_main GTest::gmock)
  # One precompiled GoogleTest for all, not a copy per binary.
  target_precompile_headers(${name}_test REUSE_FROM orvanta_test_main)
  # Written only when it changes: the suites' list is made again when it is newer.
  # VIPS_CONCURRENCY: CTest already keeps every core busy with test processes, and each run of
  # the thumbnail tool would start a worker thread per core on top (~40 % more CPU per run).
  # ORVANTA_TEST_MEDIA: where test media made from a tool's own sources is kept for every later
  # test that asks for the same (utils/fs_testing.h); each run of a media tool costs a tenth of a
  # second or more of loading its libraries.
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_include.cmake)
  string(CONCAT content
    "set(BIN [==[${ORVANTA_RUNTIME_DIR}/${name}_test]==])\n"
    "set(OUT [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_test_suites.cmake]==])\n"
    "set(NAME ${name}_test)\n"
    "set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(ENV TZ=Europe/Berlin VIPS_CONCURRENCY=1 [==[ORVANTA_TEST_MEDIA=${CMAKE_BINARY_DIR}/test_media]==])\n"
    "set(WHOLE ${ARG_WHOLE})\n"
    "set(LAUNCHER [==[${ARG_LAUNCHER}]==])\n"
    "set(COSTS [==[${CMAKE_SOURCE_DIR}/cmake/test_costs.cmake]==])\n"
    "include([==[${CMAKE_SOURCE_DIR}/cmake/test_suites.cmake]==])\n")
  file(CONFIGURE OUTPUT ${include} CONTENT "${content}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
  # The suites are listed as the binary is linked, side by side with the rest of the build, rather
  # than one binary after another when CTest starts (a sanitized binary takes a second to start).
  add_custom_command(TARGET ${name}_test POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DORVANTA_LIST_ONLY=ON -P ${include}
    VERBATIM)
endfunction()

# orvanta_header_check(DIRS ...): a library that compiles every header under DIRS alone, one
# generated source per header, so that each header includes what it uses. Built with the tests.
function(orvanta_header_check)
  cmake_parse_arguments(ARG "" "" "DIRS" ${ARGN})
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    foreach(header ${headers})
      # Include paths start below core/pkg, except for the shared test support.
      string(REGEX REPLACE "^core/pkg/" "" include ${header})
      string(REGEX REPLACE "[.]h$" ".cpp" source ${CMAKE_BINARY_DIR}/header_check/${header})
      file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${include}\"\n")
      list(APPEND sources ${source})
    endforeach()
  endforeach()
  get_property(components GLOBAL PROPERTY ORVANTA_COMPONENTS)
  add_library(orvanta_header_check OBJECT ${sources})
  target_link_libraries(orvanta_header_check PRIVATE ${components} GTest::gmock)
endfunction()
