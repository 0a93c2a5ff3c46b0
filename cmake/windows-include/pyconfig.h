/* Configuration of the official CPython 3.13 for Windows x64, as the
   extension modules see it when they are cross-built against its
   python313.dll with mingw-w64. It replaces the pyconfig.h of the Linux
   interpreter whose other headers are used, and defines only what those
   headers read; anything left out keeps the headers' own default. */
#ifndef Py_PYCONFIG_H
#define Py_PYCONFIG_H

#if !defined(_WIN64) || !defined(__x86_64__)
#error "this configuration is for 64-bit Windows on x86-64 only"
#endif

/* Platform: Windows threads and paths, the Windows branches of the API. */
#define MS_WINDOWS
#define MS_WIN64
#define NT_THREADS
#define WITH_THREAD

/* The runtime is python313.dll. Without HAVE_DECLSPEC_DLL the API would not be
   declared dllimport: it still links, but taking the address of a function
   then gives a local thunk instead of the runtime's own function, and every
   identity test against such an address fails. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* LLP64: long stays 32 bits, pointers and sizes are 64. */
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_WCHAR_T 2
#if defined(__SIZEOF_LONG__) && \
    (__SIZEOF_LONG__ != SIZEOF_LONG || __SIZEOF_POINTER__ != SIZEOF_VOID_P || __SIZEOF_WCHAR_T__ != SIZEOF_WCHAR_T)
#error "the compiler's type sizes are not those of the runtime"
#endif

#define HAVE_WCHAR_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1

/* The runtime's allocator set, for the values of PyMemAllocatorName. */
#define WITH_PYMALLOC 1

/* Left out on purpose: Py_DEBUG, Py_GIL_DISABLED and Py_TRACE_REFS (the
   runtime is a release build with the GIL, so the object layout is the plain
   one), HAVE_SSIZE_T (Py_ssize_t then comes from intptr_t, 64 bits as in the
   runtime) and PYLONG_BITS_IN_DIGIT (the default, 30, is the runtime's). */

#endif /* Py_PYCONFIG_H */
