#pragma once

// g++ 12 reports a coroutine's Asio frame as freed by a mismatched operator
// delete (-Wmismatched-new-delete) once it has inlined both halves of Asio's
// frame allocator into that coroutine: the frame's operator new takes the
// memory from aligned_alloc and the frame's own operator delete hands it back
// to free, which is the right pair. The marks go around exactly the
// coroutines it names, so the warning stays on for every other allocation.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#define KELM_ASIO_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define KELM_ASIO_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define KELM_ASIO_FRAME_WARNING_OFF
#define KELM_ASIO_FRAME_WARNING_ON
#endif
