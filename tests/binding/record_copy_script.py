"""Fills binding records in a fresh process, once through their properties alone and once the way a
native caller does (the class's direct member writer, the property where it declines), and prints
both results as JSON, with the switch this module read and how often the direct path was taken.

    python record_copy_script.py MODULE
"""
import ctypes
import importlib
import json
import sys

RECORDS = ["CThostFtdcInputOrderField", "CThostFtdcDepthMarketDataField", "CThostFtdcQryInstrumentField"]

# ints around the single-digit bound (2**30), the member's int32 range and beyond 64 bits
INTS = [0, 1, -1, 2**30 - 1, 2**30, -(2**30), -(2**30) - 1, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1,
        2**63, 2**64 + 5, -(2**70), True, 2.0, "7"]
FLOATS = [0.0, -0.0, 1.5, -3.25e300, float("inf"), 5, 2**70, True, "1.5"]
TEXTS = ["", "a", "ab", "rb2505", "价格", "x" * 300, "a\x00b", 7]

api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.Py_DecRef.argtypes = [ctypes.py_object]
# PYFUNCTYPE: called with the GIL held, as the writer requires
SLOT_OF = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object)
WRITE = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_int, ctypes.py_object)
MAKE = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)
TARGET = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)
WRITE_TO = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.py_object)

taken = {"make": 0, "write": 0, "write_to": 0}


class Writer:
    def __init__(self, cls):
        fns = (ctypes.c_void_p * 5).from_address(api.PyCapsule_GetPointer(cls._member_writer, b"tarvesk.member_writer"))
        self.cls = cls
        self.slot_of, self.write, self.make = SLOT_OF(fns[0]), WRITE(fns[1]), MAKE(fns[2])
        self.target, self.write_to = TARGET(fns[3]), WRITE_TO(fns[4])

    def new(self):
        p = self.make(self.cls)
        if not p:
            return self.cls()
        taken["make"] += 1
        rec = ctypes.cast(p, ctypes.py_object).value
        api.Py_DecRef(rec)  # the reference make gave; `rec` holds its own
        return rec


def by_property(rec, name, value):
    try:
        setattr(rec, name, value)
        return None
    except (TypeError, ValueError, OverflowError) as e:
        return type(e).__name__


def by_writer(w, rec, name, value, target=None):
    slot = w.slot_of(w.cls, name)
    if slot >= 0:
        if target is not None and w.write_to(target, slot, value):
            taken["write_to"] += 1
            return None
        if target is None and w.write(rec, slot, value):
            taken["write"] += 1
            return None
    return by_property(rec, name, value)


def values_for(default):
    return INTS if isinstance(default, int) else FLOATS if isinstance(default, float) else TEXTS


def fill(cls, w):
    """Every member set to each value of its kind, one record per value, then one record with
    every member set at once (the two-step write); each record's dict and each refusal."""
    out = []
    for name in cls._fields:
        for value in values_for(getattr(cls(), name)):
            rec = w.new() if w else cls()
            error = by_writer(w, rec, name, value) if w else by_property(rec, name, value)
            out.append([name, repr(value), error, repr(rec._asdict())])
    rec = w.new() if w else cls()
    target = w.target(rec) if w else None
    for i, name in enumerate(cls._fields):
        kind = values_for(getattr(cls(), name))
        value = kind[i % len(kind)]
        error = by_writer(w, rec, name, value, target) if w else by_property(rec, name, value)
        out.append([name, repr(value), error])
    out.append(repr(rec._asdict()))
    return out


mod = importlib.import_module(sys.argv[1])
result = {"fast_paths": mod._fast_paths, "property": {}, "writer": {}}
for name in RECORDS:
    cls = getattr(mod, name)
    result["property"][name] = fill(cls, None)
    result["writer"][name] = fill(cls, Writer(cls))
result["taken"] = taken
print(json.dumps(result))
