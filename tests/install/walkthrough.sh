#!/usr/bin/env bash
# The README's walk-through as a new user follows it, from an installed prefix and nothing else: no
# source tree on PATH or PYTHONPATH, every command run in a folder of its own.
#
#   walkthrough.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
source_dir="$(cd "$2" && pwd)"
rm -rf "$3"
mkdir -p "$3"
work="$(cd "$3" && pwd)"
prefix="$work/prefix"
step() { echo "walkthrough: $*"; }
fail() {
  echo "walkthrough: FAILED: $*" >&2
  exit 1
}

step "cmake --install build --prefix P"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
unset PYTHONPATH KELDRON_BUILD_DIR
export PATH="$prefix/bin:/usr/bin:/bin"
export MPLBACKEND=Agg
doc="$prefix/share/doc/keldron"

step "your first model: a copy of examples/minimal"
cp -R "$doc/examples/minimal" "$work/first"
cd "$work/first"
keldron-lint case.dat >lint.txt || fail "keldron-lint case.dat: $(cat lint.txt)"
keldron case.dat case.prn >console.txt 2>stderr.txt || fail "keldron case.dat case.prn: $(cat stderr.txt)"
[ -s stderr.txt ] && fail "keldron wrote on standard error: $(cat stderr.txt)"
grep -q "NORMAL TERMINATION" case.prn || fail "case.prn has no termination record"
keldron-plot map RESULT.BIN -o map.png || fail "keldron-plot map"
[ "$(head -c 8 map.png | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "map.png is not a PNG file"
keldron-post RESULT.BIN --csv-field last heads.csv || fail "keldron-post --csv-field"
[ -s heads.csv ] || fail "heads.csv is empty"

step "running a case: the console questions, -C DIR and -q"
printf 'case.dat\ncase.prn\n' | keldron >asked.txt || fail "printf ... | keldron"
mkdir -p "$work/cases"
cp -R "$doc/examples/minimal" "$work/cases/run17"
cd "$work"
keldron -C cases/run17 -q --budget case.dat case.prn >quiet.txt || fail "keldron -C cases/run17 -q --budget"
[ -s cases/run17/BUDGET.CSV ] || fail "no BUDGET.CSV"
grep -q "START" quiet.txt && fail "-q left the start line on the console"

step "the package from the prefix, as the README says"
py="$prefix/lib/python3/dist-packages"
PYTHONPATH="$py" /usr/bin/python3 -c "import keldron; r = keldron.read_results('cases/run17/RESULT.BIN'); assert len(r) >= 1" ||
  fail "import keldron from $py"

step "pip install --no-build-isolation ./python, offline, in a venv"
cp -R "$source_dir/python" "$work/python"
rm -rf "$work/python/tests"
/usr/bin/python3 -m venv --system-site-packages "$work/kenv"
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 "$work/kenv/bin/pip" install -q --no-build-isolation "$work/python" \
  >"$work/pip.log" 2>&1 || fail "pip install --no-build-isolation: $(cat "$work/pip.log")"
"$work/kenv/bin/keldron-plot" --help >/dev/null || fail "the pip-installed keldron-plot"

# The tutorial's commands, once it is installed: every command of its shell blocks that starts with
# a keldron tool, in order, in a copy of its folder.
# A build without Gmsh or toml++ has no keldron-model, and the tutorial is its.
if [ ! -x "$prefix/bin/keldron-model" ]; then
  step "the tutorial of examples/study: left out, this build has no keldron-model (it needs Gmsh and toml++)"
elif [ -f "$doc/examples/study/README.md" ]; then
  step "the tutorial of examples/study"
  cp -R "$doc/examples/study" "$work/study"
  cd "$work/study"
  awk '/^```/ { if (inside) inside = 0; else { inside = 1; shell = ($0 ~ /^```(sh|bash)$/) } next }
       inside && shell && /^keldron/ { print }' README.md |
    sed 's/[[:space:]]*#.*$//' >commands.txt
  while IFS= read -r command; do
    [ -z "$command" ] && continue
    step "  $command"
    bash -c "$command" >>tutorial.log 2>&1 </dev/null || fail "the tutorial's '$command': $(tail -5 tutorial.log)"
  done <commands.txt
fi
step "passed"
