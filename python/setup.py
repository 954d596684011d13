# The keldron Python package: `pip install --no-deps ./python` (numpy, matplotlib and pandas come
# from the system: Debian python3-numpy, python3-matplotlib, python3-pandas), or use it from the
# source tree with PYTHONPATH=python.
from setuptools import setup

setup(
    name="keldron",
    version="1.1.0",
    description="Results of keldron groundwater-flow runs as numpy arrays and pandas tables; maps and plots",
    packages=["keldron", "keldron.tools"],
    python_requires=">=3.9",
    install_requires=["numpy", "matplotlib", "pandas", "scipy", "distributed"],
    entry_points={"console_scripts": ["keldron-plot = keldron.tools.plot:main",
                                      "keldron-report = keldron.tools.report:main",
                                      "keldron-ensemble = keldron.tools.ensemble:main",
                                      "keldron-calibrate = keldron.tools.calibrate:main"]},
)
