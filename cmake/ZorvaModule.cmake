# zorva_add_module(<target> PACKAGE <dotted.package> SOURCES <src>...)
# An extension module named <target>, installed into the package folder and, in a
# developer tree, written to the same place under ${ZORVA_PYTHON_TREE}.
set(ZORVA_PYTHON_TREE ${PROJECT_BINARY_DIR}/python)
set(ZORVA_MODULE_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/module-exports.map)
# Every extension module, the package's and the test-only ones: what a build for another
# interpreter or with sanitizers needs before the Python tests can run against it.
add_custom_target(zorva_python_modules)

function(zorva_add_module target)
  cmake_parse_arguments(ARG "" "PACKAGE" "SOURCES" ${ARGN})
  string(REPLACE "." "/" package_dir "${ARG_PACKAGE}")
  python_add_library(${target} MODULE WITH_SOABI ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE zorva_frame zorva_warnings)
  # The frame's statics, and those of header-only libraries, stay private to each module.
  target_link_options(${target} PRIVATE -Wl,--version-script=${ZORVA_MODULE_EXPORTS})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ZORVA_MODULE_EXPORTS})
  target_link_libraries(${target} PRIVATE Python::Module)
  add_dependencies(zorva_python_modules ${target})
  if(ZORVA_DEV_TREE)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ZORVA_PYTHON_TREE}/${package_dir})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${package_dir})
endfunction()

# The pure-Python files of the package and its type stubs, linked into the developer tree.
if(ZORVA_DEV_TREE)
  file(GLOB_RECURSE zorva_python_files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/python
    ${PROJECT_SOURCE_DIR}/python/*.py ${PROJECT_SOURCE_DIR}/python/*.pyi ${PROJECT_SOURCE_DIR}/python/py.typed)
  foreach(file IN LISTS zorva_python_files)
    get_filename_component(dir ${ZORVA_PYTHON_TREE}/${file} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/python/${file} ${ZORVA_PYTHON_TREE}/${file} SYMBOLIC)
  endforeach()
endif()
