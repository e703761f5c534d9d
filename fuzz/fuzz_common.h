// What the fuzz targets share: the memory context they all draw from, the
// check that stops a run on a broken property, and a reader that splits an
// input into the choices and the text of one run.
#pragma once

#include <omu/mem.h>
#include <omu/result.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A property of the code under test failed: say which and stop, so that a
// fuzzing engine keeps the input and the replay test fails.
#define FUZZ_CHECK(cond)                                                                 \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                     \
        }                                                                                \
    } while (0)

// The one memory context of the process; every run must give back all it
// took (see fuzz_leakcheck).
inline omu_mem_t *fuzz_mctx() {
    static omu_mem_t *mctx = [] {
        omu_mem_t *m = nullptr;
        if (omu_mem_create(0, 0, &m) != OMU_R_SUCCESS) abort();
        return m;
    }();
    return mctx;
}

// Memory in use before a run must be what is in use after it.
class fuzz_leakcheck {
   public:
    fuzz_leakcheck() : before_(omu_mem_inuse(fuzz_mctx())) {}
    ~fuzz_leakcheck() {
        size_t after = omu_mem_inuse(fuzz_mctx());
        if (after != before_) {
            fprintf(stderr, "memory in use grew from %zu to %zu\n", before_, after);
            abort();
        }
    }
    fuzz_leakcheck(const fuzz_leakcheck &) = delete;
    fuzz_leakcheck &operator=(const fuzz_leakcheck &) = delete;

   private:
    size_t before_;
};

// Takes choices from the front of an input; what is left is the text.
// Past the end every choice is 0, so short inputs still make full runs.
class fuzz_input {
   public:
    fuzz_input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() {
        if (size_ == 0) return 0;
        size_--;
        return *data_++;
    }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    std::string rest() const { return std::string(reinterpret_cast<const char *>(data_), size_); }

   private:
    const uint8_t *data_;
    size_t size_;
};
