# zorva's native interface for other packages' extension modules.
#
#   find_package(zorva CONFIG REQUIRED)   # zorva_DIR or CMAKE_PREFIX_PATH from zorva.get_cmake_dir()
#   target_link_libraries(mymodule PRIVATE zorva::headers)
#
# zorva::headers carries the include folder of the installed package (<zorva/...hpp>), C++20 and
# the CPython module requirement (3.14 or 3.15; for a debug interpreter, its own pyconfig.h).
# Nothing of zorva is linked: the headers reach its modules at run time through the capsules
# they publish. <zorva/lumbrell.hpp> also needs spdlog and fmt,
# which the consumer finds itself (the capsules hand out spdlog objects by value).
include(CMakeFindDependencyMacro)

# This file lives in <site-packages>/zorva/share/cmake/zorva.
get_filename_component(_zorva_package_dir "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(zorva_INCLUDE_DIR "${_zorva_package_dir}/include")
unset(_zorva_package_dir)

if(NOT EXISTS "${zorva_INCLUDE_DIR}/zorva/capi.hpp")
  set(zorva_FOUND FALSE)
  set(zorva_NOT_FOUND_MESSAGE "zorva's headers are missing from ${zorva_INCLUDE_DIR}")
  return()
endif()

# The headers use the interpreter's API: the consumer builds for the same interpreter line.
if(NOT TARGET Python::Module)
  find_dependency(Python 3.14...<3.16 COMPONENTS Interpreter Development.Module)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/zorvaPythonDebug.cmake")

if(NOT TARGET zorva::headers)
  add_library(zorva::headers INTERFACE IMPORTED)
  set_target_properties(zorva::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${zorva_INCLUDE_DIR}"
    INTERFACE_COMPILE_FEATURES cxx_std_20
    INTERFACE_LINK_LIBRARIES Python::Module)
  zorva_python_debug_headers(zorva::headers)
endif()
