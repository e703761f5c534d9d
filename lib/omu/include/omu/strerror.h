// Thread-safe system error texts.
#pragma once

#include <cstddef>

// Writes the system text of error `num` into buf (at most size bytes with
// the terminator). Callers use buffers of 128 bytes.
void omu__strerror(int num, char *buf, size_t size);

#define OMU_STRERRORSIZE 128
