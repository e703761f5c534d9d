// Back traces are not available; the symbol table is what the program's
// build put in it (the library's default is empty).
#include <omu/backtrace.h>
#include <omu/assertions.h>
#include <omu/result.h>

// Weak so that a program whose build generates a table can replace both.
__attribute__((weak)) extern const int omu__backtrace_nsymbols = 0;
__attribute__((weak)) extern const struct omu_backtrace_symmap omu__backtrace_symtable[] = {
    {nullptr, ""}};

// Bad pointers are reported by result code and not by REQUIRE: the built-in assertion hook calls
// this, and a REQUIRE failing here would enter that hook again.
omu_result_t omu_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes) {
    (void)maxaddrs;
    if (addrs == nullptr || nframes == nullptr) return OMU_R_FAILURE;
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t omu_backtrace_getsymbolfromindex(int index, const void **addrp,
                                              const char **symbolp) {
    REQUIRE(addrp != nullptr && *addrp == nullptr);
    REQUIRE(symbolp != nullptr && *symbolp == nullptr);
    // With the default count of 0 this rejects every index, so the table's null entry is not read.
    if (index < 0 || index >= omu__backtrace_nsymbols) return OMU_R_RANGE;
    *addrp = omu__backtrace_symtable[index].addr;
    *symbolp = omu__backtrace_symtable[index].symbol;
    return OMU_R_SUCCESS;
}

omu_result_t omu_backtrace_getsymbol(const void *addr, const char **symbolp,
                                     unsigned long *offsetp) {
    if (symbolp == nullptr || *symbolp != nullptr || offsetp == nullptr) return OMU_R_FAILURE;
    int n = omu__backtrace_nsymbols;
    if (n == 0) return OMU_R_NOTFOUND;

    auto at = [](int i) { return reinterpret_cast<uintptr_t>(omu__backtrace_symtable[i].addr); };
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    // Binary search for the last entry whose address is not above addr; the table must be sorted
    // by ascending address. With entries at 0x100, 0x200 and 0x300, address 0x250 stops at mid 1
    // with offset 0x50, while 0x80 drives hi down to -1 and is not found.
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        // The last entry has no upper bound and takes any address from its own upwards; the flag
        // also keeps mid + 1 inside the table.
        bool last = (mid == n - 1);
        if (a < at(mid)) {
            hi = mid - 1;
        } else if (!last && a >= at(mid + 1)) {
            lo = mid + 1;
        } else {
            *symbolp = omu__backtrace_symtable[mid].symbol;
            *offsetp = static_cast<unsigned long>(a - at(mid));
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}
