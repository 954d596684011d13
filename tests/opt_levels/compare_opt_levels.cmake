# Builds the keldron executable at -O0 and at -O3 in two small build trees and runs both on
# transient cases: the print file, the result file, the unit-56 file and the console must be the
# same byte for byte. The optimiser may reorder nothing that changes a printed digit (contraction
# is off in every build); a difference points to undefined behaviour, an uninitialised value or
# arithmetic that depends on how the compiler keeps intermediates.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... [-DCXX_COMPILER=...] [-DGENERATOR=...] [-DJOBS=4]
#         -DCASES=dir1;dir2 -P compare_opt_levels.cmake
#
# Each case directory holds WORK.LST and case.dat; the replies to the two console questions are
# case.dat and case.prn. The build trees stay in WORK_DIR, so a second run only rebuilds what
# changed.
cmake_minimum_required(VERSION 3.20)

foreach(var SOURCE_DIR WORK_DIR CASES)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "compare_opt_levels: ${var} is not set")
  endif()
endforeach()
if(NOT DEFINED JOBS OR "${JOBS}" STREQUAL "")
  set(JOBS 4)
endif()

set(levels O0 O3)
foreach(level IN LISTS levels)
  set(tree "${WORK_DIR}/build-${level}")
  set(configure_args -S "${SOURCE_DIR}" -B "${tree}"
      "-DCMAKE_BUILD_TYPE=" "-DCMAKE_CXX_FLAGS=-${level}" -DKELDRON_TESTS=OFF -DKELDRON_SANITIZE=OFF)
  if(DEFINED CXX_COMPILER AND NOT "${CXX_COMPILER}" STREQUAL "")
    list(APPEND configure_args "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
  endif()
  if(DEFINED GENERATOR AND NOT "${GENERATOR}" STREQUAL "" AND NOT EXISTS "${tree}/CMakeCache.txt")
    list(APPEND configure_args -G "${GENERATOR}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" ${configure_args}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring the -${level} build failed:\n${out}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${tree}" --target keldron -j ${JOBS}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building keldron at -${level} failed:\n${out}")
  endif()
  set(program_${level} "${tree}/keldron")
endforeach()

# First line and column (1-based) where two texts differ, as "line L, column C": the length of
# the common prefix by bisection, then its line feeds.
function(first_difference a_file b_file out_var)
  file(READ "${a_file}" a)
  file(READ "${b_file}" b)
  string(LENGTH "${a}" la)
  string(LENGTH "${b}" lb)
  set(lo 0)  # the first lo characters agree
  if(la LESS lb)
    set(hi ${la})
  else()
    set(hi ${lb})
  endif()
  while(lo LESS hi)
    math(EXPR mid "(${lo} + ${hi} + 1) / 2")
    string(SUBSTRING "${a}" 0 ${mid} pa)
    string(SUBSTRING "${b}" 0 ${mid} pb)
    if(pa STREQUAL pb)
      set(lo ${mid})
    else()
      math(EXPR hi "${mid} - 1")
    endif()
  endwhile()
  string(SUBSTRING "${a}" 0 ${lo} common)
  string(REGEX MATCHALL "\n" feeds "${common}")
  list(LENGTH feeds n)
  math(EXPR line "${n} + 1")
  string(FIND "${common}" "\n" last REVERSE)
  math(EXPR col "${lo} - ${last}")
  set(${out_var} "line ${line}, column ${col}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(case_dir IN LISTS CASES)
  get_filename_component(case_name "${case_dir}" NAME)
  if(case_name STREQUAL "input")  # a reference run keeps its case in <run>/input
    get_filename_component(parent "${case_dir}" DIRECTORY)
    get_filename_component(case_name "${parent}" NAME)
  endif()
  foreach(level IN LISTS levels)
    set(run_dir "${WORK_DIR}/runs/${case_name}-${level}")
    file(REMOVE_RECURSE "${run_dir}")
    file(MAKE_DIRECTORY "${run_dir}")
    file(COPY "${case_dir}/WORK.LST" "${case_dir}/case.dat" DESTINATION "${run_dir}")
    file(WRITE "${run_dir}/replies.txt" "case.dat\ncase.prn\n")
    execute_process(COMMAND "${program_${level}}" WORKING_DIRECTORY "${run_dir}"
                    INPUT_FILE "${run_dir}/replies.txt" OUTPUT_FILE "${run_dir}/console.txt"
                    ERROR_FILE "${run_dir}/stderr.txt" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      file(READ "${run_dir}/console.txt" console)
      message(FATAL_ERROR "${case_name}: the -${level} program ended with status ${rc}:\n${console}")
    endif()
  endforeach()
  # POSTOUT.TXT carries processor seconds and differs from run to run; everything else is compared.
  foreach(file case.prn RESULT.BIN fort.56 console.txt stderr.txt)
    set(a "${WORK_DIR}/runs/${case_name}-O0/${file}")
    set(b "${WORK_DIR}/runs/${case_name}-O3/${file}")
    if(NOT EXISTS "${a}" OR NOT EXISTS "${b}")
      if(EXISTS "${a}" OR EXISTS "${b}")
        list(APPEND failures "${case_name}: ${file} written by one build only")
      endif()
      continue()
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${a}" "${b}" RESULT_VARIABLE same)
    if(NOT same EQUAL 0)
      if(file STREQUAL "RESULT.BIN")
        file(SIZE "${a}" sa)
        file(SIZE "${b}" sb)
        list(APPEND failures "${case_name}: RESULT.BIN differs (${sa} and ${sb} bytes)")
      else()
        first_difference("${a}" "${b}" where)
        list(APPEND failures "${case_name}: ${file} differs at ${where}")
      endif()
    endif()
  endforeach()
  message(STATUS "${case_name}: run at -O0 and -O3")
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "the -O0 and -O3 builds disagree:\n  ${text}")
endif()
list(LENGTH CASES n)
message(STATUS "the -O0 and -O3 builds give identical outputs on ${n} transient cases")
