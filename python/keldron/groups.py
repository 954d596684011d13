"""The named groups of nodes of a run folder (groups.csv, wells.csv), and node lists in which a group or
well name stands for its nodes: `parse_nodes("12,40,1-5,River", folder)`.

    groups.csv   group,kind,node            one row per node of a group (kind: zone, boundary, well, point)
    wells.csv    well,node,x,y,distance     a well's given point and its distance to the node it became

The rules and messages are those of keldron-post's --csv-nodes.
"""

import os

import pandas as pd

__all__ = ["GROUPS_FILE", "WELLS_FILE", "GroupError", "read_groups", "read_wells", "group_nodes", "group_names",
           "parse_nodes"]

GROUPS_FILE = "groups.csv"
WELLS_FILE = "wells.csv"


class GroupError(ValueError):
    """A node list that names what the folder does not hold, or a groups.csv or wells.csv that is not one."""


def _read(path, columns, ints=("node",)):
    try:
        frame = pd.read_csv(path, dtype={"group": str, "well": str, "kind": str}, skipinitialspace=True,
                            keep_default_na=False, na_values={c: [""] for c in ("x", "y", "distance")},
                            float_precision="round_trip")
    except (OSError, ValueError, pd.errors.ParserError) as e:
        raise GroupError("%s: %s" % (path, e)) from None
    missing = [c for c in columns if c not in frame.columns]
    if missing:
        raise GroupError('%s, line 1: no column "%s" (the header is %s)' % (path, missing[0], ",".join(columns)))
    for c in ints:
        values = pd.to_numeric(frame[c], errors="coerce")
        bad = values.isna() | (values < 1) | (values != values.round())
        if bad.any():
            k = int(bad.to_numpy().nonzero()[0][0])
            raise GroupError('%s, line %d, column %s: "%s" is not a whole number from 1 up'
                             % (path, k + 2, c, frame[c].iloc[k]))
        frame[c] = values.astype("int32")
    return frame


def read_groups(path):
    """groups.csv as a frame with columns group, kind, node (int32), one row per node, in file order."""
    return _read(path, ["group", "kind", "node"])


def read_wells(path):
    """wells.csv as a frame with columns well, node (int32), x, y, distance."""
    return _read(path, ["well", "node", "x", "y", "distance"])


def group_nodes(folder, name):
    """The nodes of `name` in `folder`: a group of groups.csv (its nodes in file order), else a well of
    wells.csv (its one node); None when neither names it."""
    g = os.path.join(folder, GROUPS_FILE)
    if os.path.isfile(g):
        frame = read_groups(g)
        rows = frame[frame["group"] == name]
        if len(rows):
            return [int(n) for n in rows["node"]]
    w = os.path.join(folder, WELLS_FILE)
    if os.path.isfile(w):
        frame = read_wells(w)
        rows = frame[frame["well"] == name]
        if len(rows):
            return [int(rows["node"].iloc[0])]
    return None


def group_names(folder):
    """The names the folder offers: the groups in order of appearance, then the wells not among them."""
    names = []
    g, w = os.path.join(folder, GROUPS_FILE), os.path.join(folder, WELLS_FILE)
    if os.path.isfile(g):
        names += list(dict.fromkeys(read_groups(g)["group"]))
    if os.path.isfile(w):
        names += [n for n in read_wells(w)["well"] if n not in names]
    return names


def parse_nodes(text, folder=".", option="--csv-nodes"):
    """ "12,40,100-110,River" -> [12, 40, 100, ..., 110] and the nodes of River, in that order, repeats kept.
    Digits are a node number, digits-digits a range, anything else the name of a group or well of `folder`.
    Faults raise GroupError with keldron-post's words, starting with `option`."""
    folder = folder or "."
    named = os.path.isfile(os.path.join(folder, GROUPS_FILE)) or os.path.isfile(os.path.join(folder, WELLS_FILE))

    def not_a_list():
        return GroupError('%s: "%s" is not a list of node numbers (e.g. 12,40 or 1-5,9)%s' % (
            option, text, "" if named else "; names of groups need groups.csv or wells.csv beside the result file"))

    def number(t):
        if not t.isdigit() or not t.isascii() or int(t) < 1 or int(t) > 2147483647:
            raise not_a_list()
        return int(t)

    nodes = []
    for item in str(text).split(","):
        a, dash, b = item.partition("-")
        if item.isascii() and item.isdigit():
            nodes.append(number(item))
        elif dash and a.isascii() and a.isdigit() and b.isascii() and b.isdigit():
            lo, hi = number(a), number(b)
            if hi < lo:
                raise GroupError("%s: range %s runs backwards" % (option, item))
            if hi - lo > 10000000:
                raise GroupError("%s: range %s is too long" % (option, item))
            nodes.extend(range(lo, hi + 1))
        else:
            if not named or not item:
                raise not_a_list()
            group = group_nodes(folder, item)
            if group is None:
                known = group_names(folder)
                raise GroupError('%s: no group or well "%s" in %s or %s %s' % (
                    option, item, os.path.join(folder, GROUPS_FILE), os.path.join(folder, WELLS_FILE),
                    "(there are: %s)" % ", ".join(known) if known else "(they name none)"))
            nodes.extend(group)
    return nodes
