# The console scripts of the keldron package: keldron-<name> for every keldron/tools/<name>.py that
# defines main(argv=None), so that a new tool is installed without an edit here; keldron-plot
# falls back to keldron.plot while it has no module in tools/. The rest is in pyproject.toml.
import os
import re

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "keldron", "tools")


def console_scripts():
    scripts = {}
    names = sorted(os.listdir(TOOLS)) if os.path.isdir(TOOLS) else []
    for file in names:
        name, ext = os.path.splitext(file)
        if ext != ".py" or name.startswith("_"):
            continue
        with open(os.path.join(TOOLS, file), encoding="utf-8") as f:
            if not re.search(r"^def main\(argv=None\)", f.read(), re.MULTILINE):
                continue
        scripts["keldron-" + name.replace("_", "-")] = "keldron.tools.%s:main" % name
    scripts.setdefault("keldron-plot", "keldron.plot:main")
    return ["%s = %s" % item for item in sorted(scripts.items())]


setup(entry_points={"console_scripts": console_scripts()})
