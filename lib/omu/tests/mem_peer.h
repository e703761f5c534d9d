// Helpers of the memory context and pool tests: the process-wide debug
// bits set for one scope, the private view of a context, and the text a
// report function writes.
#pragma once

#include <omu/mem.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mem_p.h"

namespace mem_peer {

// Sets the process-wide debug bits for one scope.
struct Debugging {
    unsigned int saved;
    explicit Debugging(unsigned int bits) : saved(omu_mem_debugging) { omu_mem_debugging = bits; }
    ~Debugging() { omu_mem_debugging = saved; }
};

inline omu__mem *priv(omu_mem_t *m) {
    return reinterpret_cast<omu__mem *>(m);
}

// Captures what a report function writes to a stream.
template <typename F>
std::string capture(F f) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    f(out);
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// A pointer as the reports print it.
inline std::string ptrtext(const void *p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

}  // namespace mem_peer
