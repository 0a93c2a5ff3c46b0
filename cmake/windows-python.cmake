# Python for the cross build of the modules for the official CPython 3.13 on
# Windows x64: the C headers of the (Linux) CPython 3.13 that runs the build,
# with the project's own Windows configuration header in place of its
# pyconfig.h, and the runtime's python313.dll to link against.
#
# Provides Python::Module and dizi_python_module(), the cross build's
# counterpart of Python_add_library(... MODULE WITH_SOABI ...).

set(DIZI_PYTHON_DLL "" CACHE FILEPATH "python313.dll of the Windows runtime to link against")
if(NOT EXISTS "${DIZI_PYTHON_DLL}")
  message(FATAL_ERROR "set DIZI_PYTHON_DLL to the python313.dll of the Windows runtime")
endif()

find_package(Python 3.13 EXACT REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_path('include'))"
  OUTPUT_VARIABLE _dizi_python_include OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS "${_dizi_python_include}/Python.h")
  message(FATAL_ERROR "no Python.h in ${_dizi_python_include}")
endif()

# Python.h includes "pyconfig.h" from its own folder first, so the headers are
# copied without the Linux one; the Windows one is found on the include path.
set(_dizi_headers ${CMAKE_BINARY_DIR}/python-headers)
file(REMOVE_RECURSE ${_dizi_headers})
file(COPY ${_dizi_python_include}/ DESTINATION ${_dizi_headers}
  PATTERN pyconfig.h EXCLUDE
  PATTERN internal EXCLUDE)

add_library(Python::Module INTERFACE IMPORTED)
target_include_directories(Python::Module INTERFACE
  ${_dizi_headers} ${CMAKE_CURRENT_LIST_DIR}/windows-include)
# GNU ld links against a DLL directly; its exports are the import library.
target_link_libraries(Python::Module INTERFACE ${DIZI_PYTHON_DLL})

function(dizi_python_module name)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE Python::Module)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".cp313-win_amd64.pyd")
endfunction()
