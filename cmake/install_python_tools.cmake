# Run by `cmake --install`: one entry point in <prefix>/bin for every Python tool, so that the tools
# run from the installed package without PYTHONPATH. A tool is python/keldron/tools/<name>.py with
# `def main(argv=None)`, installed as keldron-<name>; the list is taken when installing, so a tool
# added later needs no edit here. keldron-plot, older than the tools folder, falls back to
# keldron.plot.
#
# Expects KELDRON_PYTHON_SOURCE (python/ of the sources) and KELDRON_PYTHON_DIR (where the package
# goes, relative to the prefix).
cmake_minimum_required(VERSION 3.20)

set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(bin "${prefix}/bin")
file(MAKE_DIRECTORY "${bin}")
# The package from the entry point: the prefix is the folder above bin/, wherever it was moved.
file(RELATIVE_PATH to_package "${CMAKE_INSTALL_PREFIX}/bin" "${CMAKE_INSTALL_PREFIX}/${KELDRON_PYTHON_DIR}")

function(keldron_entry_point command module)
  set(script "${bin}/${command}")
  file(WRITE "${script}" "#!/usr/bin/python3
# ${command}: installed by keldron's cmake --install; runs ${module}.main from the package installed
# beside this prefix.
import os
import sys

sys.path.insert(0, os.path.normpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), \"${to_package}\")))
from ${module} import main  # noqa: E402

sys.exit(main())
")
  file(CHMOD "${script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                     WORLD_READ WORLD_EXECUTE)
  message(STATUS "Installing: ${script} (${module})")
endfunction()

file(GLOB tools "${KELDRON_PYTHON_SOURCE}/keldron/tools/*.py")
set(have_plot OFF)
foreach(tool IN LISTS tools)
  get_filename_component(name "${tool}" NAME_WE)
  file(STRINGS "${tool}" entry REGEX "^def main\\(argv=None\\)")
  if(name MATCHES "^_" OR NOT entry)
    continue()
  endif()
  string(REPLACE "_" "-" command "keldron-${name}")
  keldron_entry_point("${command}" "keldron.tools.${name}")
  if(name STREQUAL "plot")
    set(have_plot ON)
  endif()
endforeach()
if(NOT have_plot AND EXISTS "${KELDRON_PYTHON_SOURCE}/keldron/plot.py")
  keldron_entry_point(keldron-plot keldron.plot)
endif()
