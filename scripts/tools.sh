# Sourced by scripts/test and scripts/demo: installs the build tools that are missing, and only
# those, with apt-get (Debian and Ubuntu), so a fresh machine and a prepared one both work.

keldron_ensure_tools() {
  local missing=() pkg
  # petsc-dev brings PETSc with hypre and Open MPI for the multigrid solvers (libhypre-dev, which it
  # brings too, has the headers of hypre's own matrix); openmpi-bin is mpirun. scipy, dask and
  # distributed serve ensembles and calibration; chromium with its driver and selenium the report's
  # test in a real browser.
  for pkg in cmake g++ libgtest-dev gfortran libbenchmark-dev python3-vtk9 libcli11-dev zlib1g-dev libcsv-dev \
             python3-numpy python3-matplotlib python3-pandas python3-meshio \
             python3-pip python3-setuptools python3-wheel \
             libgmsh-dev libgdal-dev libtomlplusplus-dev gdal-bin \
             pkg-config petsc-dev libhypre-dev openmpi-bin \
             python3-scipy python3-dask python3-distributed python3-gdal \
             chromium chromium-driver python3-selenium; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  echo "installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "error: ${missing[*]} missing and not root (no sudo) to install them" >&2
      return 1
    fi
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Parallel build jobs: the processors of the machine, at most 8.
keldron_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  [ "$n" -gt 8 ] && n=8
  echo "$n"
}
