/* pyconfig.h for building a limited-API (abi3) extension for 64-bit Windows with
 * MinGW-w64 GCC, against the headers of any CPython of the same minor version or
 * older than the one targeted (the other headers do not depend on the platform).
 * It states only what those headers ask of the platform: that it is Windows, that
 * CPython is a DLL whose symbols are imported with __declspec(dllimport), and the
 * sizes of the LLP64 data model (long stays 32 bits on 64-bit Windows). Nothing
 * here describes how CPython itself was built: a limited-API extension must not
 * depend on that. */
#ifndef SONOWEAVE_WINDOWS_PYCONFIG_H
#define SONOWEAVE_WINDOWS_PYCONFIG_H

#if !defined(_WIN64) || !defined(__x86_64__)
#error "this pyconfig.h describes x86-64 Windows only"
#endif
#ifndef Py_LIMITED_API
#error "this pyconfig.h serves limited-API builds only: define Py_LIMITED_API"
#endif

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS

/* python3.dll exports the stable ABI; the headers mark every function and object
 * they declare __declspec(dllimport), and PyMODINIT_FUNC __declspec(dllexport). */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* LLP64: int and long 32 bits; long long, pointers, size_t and Py_ssize_t 64. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF_PID_T SIZEOF_INT
#define HAVE_LONG_LONG 1

/* Py_ssize_t is given here, as CPython's own Windows configuration does, rather than
 * left to the ssize_t of whichever C runtime headers are in use. */
typedef long long Py_ssize_t;
#define HAVE_PY_SSIZE_T 1
#define PY_SSIZE_T_MAX LLONG_MAX  /* <limits.h> is included before the headers use it */

/* wchar_t is UTF-16 on Windows: the same width as Py_UNICODE's code units. */
#define HAVE_USABLE_WCHAR_T
#define HAVE_WCHAR_H 1
#define HAVE_STDDEF_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_STAT_H 1

#endif
