# zorva_python_debug_headers(<target>)
#
# For a debug interpreter (Py_DEBUG), makes every module that uses <target> (Python::Module, or
# an interface target that brings it) compile against that interpreter's own pyconfig.h.
#
# Debian's debug interpreters keep their pyconfig.h, which defines Py_DEBUG, in
# /usr/include/python3.Nd beside links to the release headers. GCC follows the links of system
# headers to their real folder, where Python.h's #include "pyconfig.h" then finds the release
# one: such a module lacks Py_DEBUG, changes reference counts without telling the interpreter's
# total, and skews every count taken there. Keeping the include paths as written makes the
# interpreter's own pyconfig.h win. A compile check proves it, so that a build that would still
# get it wrong stops here instead of producing those modules.
include_guard(GLOBAL)

function(zorva_python_debug_headers target)
  set(debug FALSE)
  if(Python_EXECUTABLE)
    execute_process(
      COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(1 if sysconfig.get_config_var('Py_DEBUG') else 0)"
      OUTPUT_VARIABLE flag OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND flag STREQUAL "1")
      set(debug TRUE)
    endif()
  elseif(Python_SOABI MATCHES "^cpython-[0-9]+t?d-")
    set(debug TRUE)
  endif()
  if(NOT debug)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_COMPILE_OPTIONS -fno-canonical-system-headers)
  endif()
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LIBRARIES ${target})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <Python.h>
#ifndef Py_DEBUG
#error "Py_DEBUG is not defined"
#endif
int main() { return 0; }
]] ZORVA_PYTHON_DEBUG_HEADERS)
  if(NOT ZORVA_PYTHON_DEBUG_HEADERS)
    message(FATAL_ERROR
      "${Python_EXECUTABLE} is a debug interpreter (Py_DEBUG), but compiling against its headers "
      "(${Python_INCLUDE_DIRS}) does not define Py_DEBUG: the compiler takes the release pyconfig.h. "
      "Modules built so would skew the interpreter's reference total.")
  endif()
  message(STATUS "Debug interpreter: modules are built with its own pyconfig.h (Py_DEBUG)")
endfunction()
