"""The buffers Converter.process accepts and those it refuses: one table of each, which
the intake tests and the property tests draw from."""

import array
import ctypes

import numpy as np

from support import required_in_ci

try:
    import _testbuffer as tb
except ImportError:  # an interpreter built without its test modules
    tb = None


def nd_buffer(*args, **kwargs):
    """An exporter of any shape, strides, suboffsets and format, from the interpreter's own tests."""
    if tb is None:
        required_in_ci("needs the interpreter's _testbuffer module")
    flags = kwargs.pop("flags", ())
    return tb.ndarray(*args, **kwargs, flags=sum(getattr(tb, f) for f in flags))


def numpy_readonly(b):
    a = np.frombuffer(bytearray(b), np.uint8)
    a.setflags(write=False)
    return a


# Makers of an object from bytes; process must read it as the object's flat bytes.
ACCEPTED = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview of bytes": memoryview,
    "memoryview of bytearray": lambda b: memoryview(bytearray(b)),
    "memoryview slice, byte after": lambda b: memoryview(b + b"0")[:-1],
    "memoryview slice, bytes before": lambda b: memoryview(b"00" + b)[2:],
    # a window of a larger buffer: reading past it on either side shows as wrong output
    "memoryview window": lambda b: memoryview(b"\xff" + b + b"\xff")[1:-1],
    "memoryview window of 3": lambda b: memoryview(b"\x7f\x7f\x7f" + b + b"\x80\x80\x80")[3:3 + len(b)],
    "memoryview cast c": lambda b: memoryview(b).cast("c"),
    "memoryview 2-D": lambda b: memoryview(b).cast("B", shape=[2, len(b) // 2]),
    "memoryview 2-D 20x30": lambda b: memoryview(b[:600]).cast("B", [20, 30]),
    "array B": lambda b: array.array("B", b),
    "numpy uint8 read-only": lambda b: np.frombuffer(b, np.uint8),
    "numpy uint8 read-only flag": numpy_readonly,
    "numpy uint8": lambda b: np.frombuffer(b, np.uint8).copy(),
    "numpy uint8 over bytearray": lambda b: np.frombuffer(bytearray(b), np.uint8),
    "numpy uint8 2-D": lambda b: np.frombuffer(b, np.uint8).reshape(2, -1),
    "numpy uint8 column": lambda b: np.frombuffer(b, np.uint8).reshape(-1, 1),
    "numpy uint8 3-D": lambda b: np.frombuffer(b[:600], np.uint8).reshape(5, 6, 20),
    "numpy uint8 inner slice": lambda b: np.frombuffer(b"ab" + b + b"cd", np.uint8)[2:-2],
    "numpy empty 2-D": lambda b: np.zeros((0, 7), np.uint8),
    "empty bytes": lambda b: b"",
    "empty bytearray": lambda b: bytearray(),
    "one byte": lambda b: b[:1],
    "three bytes": lambda b: b[:3],
    "odd length": lambda b: b[:777],
    "testbuffer format B": lambda b: nd_buffer(list(b), shape=[len(b)], format="B"),
    "testbuffer format <B": lambda b: nd_buffer(list(b), shape=[len(b)], format="<B"),
    "testbuffer format =c": lambda b: nd_buffer([bytes([x]) for x in b], shape=[len(b)], format="=c"),
    "testbuffer writable 3-D": lambda b: nd_buffer(list(b[:600]), shape=[10, 6, 10], format="B",
                                                    flags=["ND_WRITABLE"]),
}

BUFFER_ERROR = (BufferError, "buffer contents are not compatible with u8")
NOT_CONTIGUOUS = (ValueError, "audio buffer must be C-contiguous bytes")
NOT_BYTES = "argument 'data': a bytes-like object is required, not "

# Makers of an object from bytes, the exception process raises and its text.
REFUSED = {
    "array h": (lambda b: array.array("h", [1, 2, 3, 4]), *BUFFER_ERROR),
    "array h from bytes": (lambda b: array.array("h", b[:600]), *BUFFER_ERROR),
    "array b": (lambda b: array.array("b", [1, 2, 3, 4]), *BUFFER_ERROR),
    "memoryview cast b": (lambda b: memoryview(b).cast("b"), *BUFFER_ERROR),
    "numpy int16": (lambda b: np.zeros(4, np.int16), *BUFFER_ERROR),
    "numpy int16 from bytes": (lambda b: np.frombuffer(b, np.int16), *BUFFER_ERROR),
    "numpy int8": (lambda b: np.zeros(4, np.int8), *BUFFER_ERROR),
    "numpy bool": (lambda b: np.zeros(8, bool), *BUFFER_ERROR),
    # ctypes reports no strides whatever is asked; checked before the item format
    "ctypes uint8": (lambda b: (ctypes.c_uint8 * 4)(), BufferError, "strides is null"),
    "ctypes int16": (lambda b: (ctypes.c_int16 * 4)(), BufferError, "strides is null"),
    "memoryview step 2": (lambda b: memoryview(bytearray(16))[::2], *NOT_CONTIGUOUS),
    "memoryview step 2 of bytes": (lambda b: memoryview(b)[::2], *NOT_CONTIGUOUS),
    "numpy uint8 reversed": (lambda b: np.zeros(8, np.uint8)[::-1], *NOT_CONTIGUOUS),
    "numpy uint8 Fortran 2-D": (lambda b: np.zeros((4, 3), np.uint8, order="F"), *NOT_CONTIGUOUS),
    "numpy uint8 one column of 2-D": (lambda b: np.frombuffer(b[:600], np.uint8).reshape(20, 30)[:, 3],
                                      *NOT_CONTIGUOUS),
    "0-d memoryview": (lambda b: memoryview(b"x").cast("B", shape=[]), BufferError, "shape is null"),
    "numpy 0-D": (lambda b: np.array(7, np.uint8), BufferError, "shape is null"),
    "str": (lambda b: "".join(["ab", "cd"]), TypeError, NOT_BYTES + "'str'"),
    "object": (lambda b: object(), TypeError, NOT_BYTES + "'object'"),
    "float": (lambda b: 4.5, TypeError, NOT_BYTES + "'float'"),
    "int": (lambda b: 12, TypeError, NOT_BYTES + "'int'"),
    "None": (lambda b: None, TypeError, NOT_BYTES + "'NoneType'"),
    "list of ints": (lambda b: list(b[:8]), TypeError, NOT_BYTES + "'list'"),
    "testbuffer format 2B": (lambda b: nd_buffer([(1, 2)] * 8, shape=[8], format="2B"), *BUFFER_ERROR),
    "testbuffer format H": (lambda b: nd_buffer(list(range(8)), shape=[8], format="H"), *BUFFER_ERROR),
    "testbuffer scalar": (lambda b: nd_buffer(7, shape=[], format="B", flags=["ND_SCALAR"]),
                          BufferError, "shape is null"),
    "testbuffer suboffsets": (lambda b: nd_buffer(list(b[:600]), shape=[20, 30], format="B", flags=["ND_PIL"]),
                              *NOT_CONTIGUOUS),
    "testbuffer Fortran order": (lambda b: nd_buffer(list(b[:600]), shape=[20, 30], format="B",
                                                      flags=["ND_FORTRAN"]), *NOT_CONTIGUOUS),
    "testbuffer negative stride": (lambda b: nd_buffer(list(b[:600]), shape=[600], strides=[-1], offset=599,
                                                        format="B"), *NOT_CONTIGUOUS),
    "testbuffer zero stride": (lambda b: nd_buffer([7], shape=[600], strides=[0], format="B"), *NOT_CONTIGUOUS),
    "testbuffer export fails": (lambda b: nd_buffer([1], shape=[1], format="B", flags=["ND_GETBUF_FAIL"]),
                                BufferError, "ND_GETBUF_FAIL: forced test exception"),
}
