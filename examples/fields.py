"""Fixed-column fields of a data file, shared by the examples' generators (make_case.py)."""


def num(v, w=10):
    """Shortest-to-longest decimal form of v that fits w columns, always with a decimal point, so that
    the implied-decimal rule of E10.3 fields never changes the value."""
    for p in range(w - 1, 0, -1):
        s = ('%.*G' % (p, v))
        if 'E' in s:
            m, e = s.split('E')
            if '.' not in m:
                m += '.'
            s = m + 'E' + str(int(e))
        elif '.' not in s:
            s += '.'
        if len(s) <= w:
            return s.rjust(w)
    raise ValueError(v)


def i(v, w):
    """Integer v right-justified in w columns."""
    s = str(int(v))
    assert len(s) <= w
    return s.rjust(w)
