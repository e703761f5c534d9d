// Result-returning wrappers round the C library's buffered streams: open,
// close, seek, read, write, flush and sync to stable storage.
#pragma once

#include <omu/result.h>
#include <omu/types.h>

#include <cstdio>

// None of these asserts its arguments: they pass them to the C library.

// Opens `filename` with the C library's `mode` string into *fp.
// Results: success, or the mapped system error.
[[nodiscard]] omu_result_t omu_stdio_open(const char *filename, const char *mode, FILE **fp);

// Closes `f`. Results: success, or the mapped system error.
omu_result_t omu_stdio_close(FILE *f);

// Sets the position of `f` (fseek semantics).
// Results: success, or the mapped system error.
[[nodiscard]] omu_result_t omu_stdio_seek(FILE *f, long offset, int whence);

// Reads `nmemb` items of `size` bytes; *nret (when given) receives the
// number of items read, whatever the result.
// Results: success, "end of file" (short read at the end), or the mapped
// system error.
[[nodiscard]] omu_result_t omu_stdio_read(void *ptr, size_t size, size_t nmemb, FILE *f,
                                          size_t *nret);

// Writes `nmemb` items of `size` bytes; *nret (when given) receives the
// number of items written. Results: success, or the mapped system error.
[[nodiscard]] omu_result_t omu_stdio_write(const void *ptr, size_t size, size_t nmemb, FILE *f,
                                           size_t *nret);

// Flushes the stream's buffer. Results: success, or the mapped system error.
[[nodiscard]] omu_result_t omu_stdio_flush(FILE *f);

// Forces the stream's file to stable storage (fsync of its descriptor;
// buffered data not yet flushed is not included).
// Results: success, or the mapped system error.
[[nodiscard]] omu_result_t omu_stdio_sync(FILE *f);
