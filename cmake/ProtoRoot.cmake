# ov_proto_root_class(<variable> <folder>): the root class of a schema folder, "reports" giving
# "ReportsRoot"; the class is declared in protocol/<folder>/<Class>.h.
function(ov_proto_root_class variable folder)
  string(SUBSTRING ${folder} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${folder} 1 -1 rest)
  set(${variable} ${first}${rest}Root PARENT_SCOPE)
endfunction()

# ov_add_proto_root(NAME <folder> [IMPORTS <folder>...] [REGISTER_BY_NUMBER] [SEARCH_ROOT <dir>])
#
# Turns every .proto file of the current folder into message classes with our protoc plugin
# and builds them as the static library ov_proto_<folder>, whose root class is
# <Folder>Root (header protocol/<folder>/<Folder>Root.h). IMPORTS lists the roots the folder
# imports, in the order their extensions join its registry. The root's own extensions join it
# in declaration order, or by field number with REGISTER_BY_NUMBER. Tests named tests/*Tests.cpp
# beside the schema become the program ov_proto_<folder>_tests. A descriptor set of the root
# (with its imports) is written for tests that compare against libprotobuf.
function(ov_add_proto_root)
  cmake_parse_arguments(ARG "REGISTER_BY_NUMBER" "NAME;SEARCH_ROOT" "IMPORTS" ${ARGN})
  set(search_paths -I ${PROJECT_SOURCE_DIR}/protocol)
  if(ARG_SEARCH_ROOT)
    list(PREPEND search_paths -I ${ARG_SEARCH_ROOT})
  else()
    set(ARG_SEARCH_ROOT ${PROJECT_SOURCE_DIR}/protocol)
  endif()
  ov_proto_root_class(root_class ${ARG_NAME})
  # Every root built, in the order built, for the tests that walk the whole schema.
  set_property(GLOBAL APPEND PROPERTY OV_PROTO_ROOTS ${ARG_NAME})

  file(GLOB protos CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.proto)
  list(SORT protos)
  # protoc names each file by its path below the search root, as imports spell it.
  set(proto_names "")
  foreach(proto ${protos})
    file(RELATIVE_PATH name ${ARG_SEARCH_ROOT} ${proto})
    list(APPEND proto_names ${name})
  endforeach()
  file(GLOB_RECURSE all_schema_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/protocol/*.proto)

  set(gen ${OV_PROTO_GEN_DIR})
  set(outputs ${gen}/protocol/${ARG_NAME}/${root_class}.h ${gen}/protocol/${ARG_NAME}/${root_class}.cpp)
  set(sources ${gen}/protocol/${ARG_NAME}/${root_class}.cpp)
  foreach(proto ${protos})
    get_filename_component(stem ${proto} NAME_WE)
    list(APPEND outputs ${gen}/protocol/${ARG_NAME}/${stem}.ov.h ${gen}/protocol/${ARG_NAME}/${stem}.ov.cpp)
    list(APPEND sources ${gen}/protocol/${ARG_NAME}/${stem}.ov.cpp)
  endforeach()
  set(descriptor_set ${gen}/descriptors/${ARG_NAME}.pb)
  list(JOIN ARG_IMPORTS "," imports)
  set(parameters imports=${imports})
  if(ARG_REGISTER_BY_NUMBER)
    string(APPEND parameters +order=number)
  endif()

  add_custom_command(
    OUTPUT ${outputs} ${descriptor_set}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}/descriptors
    COMMAND protobuf::protoc
            --plugin=protoc-gen-ov=$<TARGET_FILE:ov_protoc_plugin>
            --ov_out=${parameters}:${gen}
            --descriptor_set_out=${descriptor_set} --include_imports
            ${search_paths}
            ${proto_names}
    DEPENDS ov_protoc_plugin ${protos} ${all_schema_files}
    WORKING_DIRECTORY ${ARG_SEARCH_ROOT}
    COMMENT "Generating the ${root_class} message classes"
    VERBATIM
  )

  # The product's classes (not a test schema's) are precompiled for the test programs, which
  # read them in nearly every unit.
  if(ARG_SEARCH_ROOT STREQUAL "${PROJECT_SOURCE_DIR}/protocol")
    foreach(output ${outputs})
      if(output MATCHES "\\.ov\\.h$")
        set_property(GLOBAL APPEND PROPERTY OV_PRODUCT_SCHEMA_HEADERS ${output})
      endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY OV_PRODUCT_SCHEMA_GENERATION ov_proto_${ARG_NAME}_generation)
  endif()

  # protoc reads the imported schema files themselves, so a root's classes can be generated as
  # soon as the plugin is built. Owned by a target of their own, the generation does not wait, as
  # it would inside the library, for every imported root's library to be compiled first.
  set(target ov_proto_${ARG_NAME})
  add_custom_target(${target}_generation DEPENDS ${outputs})
  add_library(${target} STATIC ${sources})
  add_dependencies(${target} ${target}_generation)
  target_include_directories(${target} PUBLIC ${gen} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ov_protocol_runtime)
  foreach(imported ${ARG_IMPORTS})
    target_link_libraries(${target} PUBLIC ov_proto_${imported})
  endforeach()
  ov_target_defaults(${target})
  ov_harden(${target})
  ov_unity_library_sources(${target} ${sources})
  set_property(TARGET ${target} PROPERTY OV_DESCRIPTOR_SET ${descriptor_set})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*Tests.cpp)
  if(tests)
    ov_add_gtest(${target}_tests SOURCES ${tests} LIBS ${target})
  endif()
endfunction()
