"""Length of a file's Compressed text as kestrelbox-embed writes it: one gzip
member (10-byte header, raw deflate, 8-byte trailer), base64, lines of 80
characters, a leading "\\n" and one "\\n" after every line.

The deflate length comes from libdeflate, the generator's compressor, at
the generator's level; where libdeflate cannot be loaded, Python's zlib at
level 9 stands in (a little larger on text).
"""
import ctypes
import ctypes.util
import zlib

# kestrelbox-embed's default level (tools/embed/encode.h, kDefaultLevel).
DEFAULT_LEVEL = 9


def _load():
    for name in ("libdeflate.so.0", ctypes.util.find_library("deflate"), "libdeflate.dylib"):
        if not name:
            continue
        try:
            lib = ctypes.CDLL(name)
        except OSError:
            continue
        lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
        lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
        lib.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]
        lib.libdeflate_deflate_compress_bound.restype = ctypes.c_size_t
        lib.libdeflate_deflate_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        lib.libdeflate_deflate_compress.restype = ctypes.c_size_t
        lib.libdeflate_deflate_compress.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
        return lib
    return None


_lib = _load()
COMPRESSOR = "libdeflate" if _lib else "zlib level 9 (libdeflate not found)"


def deflate_length(data, level=DEFAULT_LEVEL):
    """Bytes of raw deflate output for `data`."""
    if _lib is None:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return len(c.compress(data)) + len(c.flush())
    comp = _lib.libdeflate_alloc_compressor(level)
    try:
        bound = _lib.libdeflate_deflate_compress_bound(comp, len(data))
        out = ctypes.create_string_buffer(bound)
        n = _lib.libdeflate_deflate_compress(comp, data, len(data), out, bound)
        if n == 0:
            raise RuntimeError("libdeflate: output buffer too small")
        return n
    finally:
        _lib.libdeflate_free_compressor(comp)


def text_length(member_length):
    """Length of the Compressed text holding a gzip member of this length."""
    b64 = 4 * ((member_length + 2) // 3)
    return 1 + b64 + (b64 + 79) // 80


def encoded_length(data, level=DEFAULT_LEVEL):
    return text_length(10 + deflate_length(data, level) + 8)
