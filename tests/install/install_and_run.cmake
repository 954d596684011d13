# Installs the build tree into a fresh prefix and runs the installed program on the installed
# minimal example, then the installed Python tools on its result, the way a user who never saw the
# sources would.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DEXECUTABLES=keldron;keldron-post -P install_and_run.cmake
cmake_minimum_required(VERSION 3.20)

foreach(var BUILD_DIR SOURCE_DIR WORK_DIR EXECUTABLES)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "install_and_run: ${var} is not set")
  endif()
endforeach()

set(prefix "${WORK_DIR}/prefix")
set(run "${WORK_DIR}/run")
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

set(doc "${prefix}/share/doc/keldron")
foreach(exe IN LISTS EXECUTABLES)
  if(NOT EXISTS "${prefix}/bin/${exe}")
    message(FATAL_ERROR "${exe} is not installed in ${prefix}/bin")
  endif()
endforeach()
foreach(f README.md docs/data-file.md docs/output-files.md examples/minimal/case.dat examples/minimal/WORK.LST
          examples/pumping_well_polar/README.md)
  if(NOT EXISTS "${doc}/${f}")
    message(FATAL_ERROR "${f} is not installed in ${doc}")
  endif()
endforeach()

# The installed example, copied to a working directory of its own, run by the installed program.
file(COPY "${doc}/examples/minimal/" DESTINATION "${run}")
execute_process(COMMAND "${prefix}/bin/keldron" case.dat case.prn WORKING_DIRECTORY "${run}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "the installed keldron ended with status ${status}:\n${err}")
endif()
file(READ "${run}/case.prn" print)
string(FIND "${print}" "  ****  NORMAL TERMINATION **** " at)
if(at EQUAL -1)
  message(FATAL_ERROR "the installed run left no termination record in case.prn")
endif()
execute_process(COMMAND "${prefix}/bin/keldron" --version RESULT_VARIABLE status OUTPUT_VARIABLE version)
if(NOT status EQUAL 0 OR NOT version MATCHES "^keldron [0-9]+\\.[0-9]+\\.[0-9]+\n$")
  message(FATAL_ERROR "the installed keldron --version gave status ${status}: ${version}")
endif()
# The multigrid solvers come as a module beside the executables, found from where they are.
if(PETSC_MODULE)
  if(NOT EXISTS "${prefix}/lib/keldron/libkeldron_petsc.so")
    message(FATAL_ERROR "the multigrid module is not installed in ${prefix}/lib/keldron")
  endif()
  # Open MPI keeps memory to the end of the process on purpose: a sanitized build does not count it.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:detect_leaks=0"
                          "${prefix}/bin/keldron" --solver amg case.dat amg.prn WORKING_DIRECTORY "${run}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the installed keldron --solver amg ended with status ${status}:\n${err}")
  endif()
endif()

# The Python package and an entry point for each of its tools, run from another folder with no
# PYTHONPATH: the entry point finds the package installed beside it.
if(NOT EXISTS "${prefix}/lib/python3/dist-packages/keldron/__init__.py")
  message(FATAL_ERROR "the Python package is not installed in ${prefix}/lib/python3/dist-packages")
endif()
file(GLOB tools RELATIVE "${SOURCE_DIR}/python/keldron/tools" "${SOURCE_DIR}/python/keldron/tools/*.py")
set(commands keldron-plot)
foreach(tool IN LISTS tools)
  file(STRINGS "${SOURCE_DIR}/python/keldron/tools/${tool}" entry REGEX "^def main\\(argv=None\\)")
  string(REGEX REPLACE "\\.py$" "" name "${tool}")
  string(REPLACE "_" "-" name "${name}")
  if(entry AND NOT name MATCHES "^-")
    list(APPEND commands "keldron-${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES commands)
set(elsewhere "${WORK_DIR}/elsewhere")
file(MAKE_DIRECTORY "${elsewhere}")
foreach(command IN LISTS commands)
  if(NOT EXISTS "${prefix}/bin/${command}")
    message(FATAL_ERROR "${command} is not installed in ${prefix}/bin")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH "${prefix}/bin/${command}" --help
                  WORKING_DIRECTORY "${elsewhere}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "usage:")
    message(FATAL_ERROR "the installed ${command} --help gave status ${status}:\n${out}${err}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH MPLBACKEND=Agg
                        "${prefix}/bin/keldron-plot" map "${run}/RESULT.BIN" -o map.png
                WORKING_DIRECTORY "${elsewhere}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT EXISTS "${elsewhere}/map.png")
  message(FATAL_ERROR "the installed keldron-plot map ended with status ${status}:\n${out}${err}")
endif()
file(READ "${elsewhere}/map.png" signature LIMIT 8 HEX)
if(NOT signature STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "the installed keldron-plot map wrote no PNG file")
endif()
message(STATUS "installed into ${prefix}; examples/minimal ran to its termination record; ${commands} run from the prefix")
