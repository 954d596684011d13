# Reads two .vtu files of the same output, keldron-post's compressed binary form and its text form,
# with VTK's own reader and with meshio, and says whether every array is identical (values and
# types). Exit status 0 when they are, 1 when they differ, 2 when a reader fails.
import os
import sys

import numpy as np


# The readers of the package's tests, which check the same two forms on the examples.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(_here, "..", "python"), os.path.join(_here, "..", "python", "tests")]
from test_vtu import meshio_read, vtk_read  # noqa: E402


def main(binary, text):
    for name, reader in (("vtk", vtk_read), ("meshio", meshio_read)):
        try:
            a, b = reader(binary), reader(text)
        except Exception as e:  # a reader that fails is a failure of the file
            print("%s could not read the files: %s" % (name, e), file=sys.stderr)
            return 2
        if sorted(a) != sorted(b):
            print("%s: different arrays: %s / %s" % (name, sorted(a), sorted(b)), file=sys.stderr)
            return 1
        for k in a:
            if a[k].dtype != b[k].dtype or not np.array_equal(a[k], b[k]):
                print("%s: array %s differs" % (name, k), file=sys.stderr)
                return 1
        print("%s: %d arrays identical (%d points)" % (name, len(a), len(a["points"])), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
