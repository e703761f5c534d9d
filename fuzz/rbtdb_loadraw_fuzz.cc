// Fuzz target of raw zone files loaded into the tree database: the input
// is the whole file, loaded into a new zone "example." once through the
// database's own load hook (which takes each set in its wire form and lays
// its slab out from the file's bytes) and once through a hook of its own
// that forwards every set as an rdataset (the general path). Properties:
// no crash, no leak, no read past a buffer; both loads give the same result
// and databases whose raw dumps are the same bytes (records, TTLs and the
// order of iteration); a database that loaded dumps to a raw file that
// loads again to the same dump; and its text dump loads as text to the
// same database (nothing is stored that a zone's text could not hold),
// unless a TTL is above 2^31 - 1, which the text reader sets to 0 and the
// raw reader keeps as a secondary's copy holds it, or a type is one whose
// mnemonic is written but refused on input.
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

// The add hook that is not the database's: every set reaches the database
// as an rdataset.
struct forward {
    dns_addrdatasetfunc_t add;
    void *add_private;
};

omu_result_t forward_add(void *arg, dns_name_t *owner, dns_rdataset_t *rdataset) {
    auto *f = static_cast<forward *>(arg);
    return f->add(f->add_private, owner, rdataset);
}

__attribute__((format(printf, 2, 3))) void quiet(dns_rdatacallbacks_t *, const char *, ...) {}
void quiet_unexpected(const char *, int, const char *, va_list) {}

struct outcome {
    omu_result_t result;
    std::vector<uint8_t> dump;  // the raw dump without its 12-byte header
};

// The bytes behind a file descriptor, for the loader to open by name.
struct memfile {
    int fd;
    std::string path;
    memfile(const uint8_t *data, size_t size) : fd(memfd_create("raw", 0)) {
        if (fd < 0) abort();
        size_t off = 0;
        while (off < size) {
            ssize_t n = write(fd, data + off, size - off);
            if (n <= 0) abort();
            off += static_cast<size_t>(n);
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~memfile() { close(fd); }
    memfile(const memfile &) = delete;
    memfile &operator=(const memfile &) = delete;
};

outcome load(const uint8_t *data, size_t size, bool own,
             dns_masterformat_t format = dns_masterformat_raw, std::vector<uint8_t> *text = nullptr) {
    static uint8_t origin_wire[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    static unsigned char offsets[] = {0, 8};
    dns_name_t origin = DNS_NAME_INITABSOLUTE(origin_wire, offsets);
    dns_db_t *db = nullptr;
    FUZZ_CHECK(dns_db_create(fuzz_mctx(), "rbt", &origin, dns_dbtype_zone, 1, 0, nullptr, &db) ==
               OMU_R_SUCCESS);
    dns_dbload_t *dbload = nullptr;
    forward fw{nullptr, nullptr};
    FUZZ_CHECK(dns_db_beginload(db, &fw.add, &dbload) == OMU_R_SUCCESS);
    fw.add_private = dbload;
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    cb.add = own ? fw.add : forward_add;
    cb.add_private = own ? static_cast<void *>(dbload) : static_cast<void *>(&fw);
    cb.error = quiet;
    cb.warn = quiet;
    outcome out;
    {
        memfile file(data, size);
        out.result = dns_master_loadfile2(file.path.c_str(), &origin, &origin, 1, 0, &cb,
                                          fuzz_mctx(), format);
    }
    FUZZ_CHECK(dns_db_endload(db, &dbload) == OMU_R_SUCCESS);
    char *mem = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&mem, &len);
    if (f == nullptr) abort();
    FUZZ_CHECK(dns_master_dumptostream2(fuzz_mctx(), db, nullptr, &dns_master_style_default,
                                        dns_masterformat_raw, f) == OMU_R_SUCCESS);
    fclose(f);
    FUZZ_CHECK(len >= 12);
    out.dump.assign(mem + 12, mem + len);
    free(mem);
    if (text != nullptr) {
        f = open_memstream(&mem, &len);
        if (f == nullptr) abort();
        // Absolute names: a name written relative to the origin would come
        // back with the origin's letter case.
        FUZZ_CHECK(dns_master_dumptostream2(fuzz_mctx(), db, nullptr, &dns_master_style_full,
                                            dns_masterformat_text, f) == OMU_R_SUCCESS);
        fclose(f);
        text->assign(mem, mem + len);
        free(mem);
    }
    dns_db_detach(&db);
    return out;
}

// Whether a set of the raw dump `dump` (without its header) has a TTL
// above 2^31 - 1, or a type or covered type whose text is not read back.
bool text_differs(const std::vector<uint8_t> &dump) {
    size_t at = 0;
    while (at + 18 <= dump.size()) {
        auto get16 = [&](size_t p) {
            return static_cast<dns_rdatatype_t>((dump[p] << 8) | dump[p + 1]);
        };
        auto get32 = [&](size_t p) {
            return (uint32_t(dump[p]) << 24) | (uint32_t(dump[p + 1]) << 16) |
                   (uint32_t(dump[p + 2]) << 8) | dump[p + 3];
        };
        if (get32(at + 10) > 0x7fffffffu) return true;
        for (dns_rdatatype_t t : {get16(at + 6), get16(at + 8)})
            if (t != 0 && (dns_rdatatype_attributes(t) & DNS_TYPEATTR_RESERVED) != 0)
                return true;
        const uint32_t total = get32(at);
        FUZZ_CHECK(total >= 18);
        at += total;
    }
    FUZZ_CHECK(at == dump.size());
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool registered = [] {
        dns_result_register();
        omu_error_setunexpected(quiet_unexpected);
        return true;
    }();
    (void)registered;
    fuzz_leakcheck leak;
    std::vector<uint8_t> text;
    outcome wire = load(data, size, true, dns_masterformat_raw, &text);
    outcome rdatasets = load(data, size, false);
    FUZZ_CHECK(wire.result == rdatasets.result);
    FUZZ_CHECK(wire.dump == rdatasets.dump);
    if (wire.result != OMU_R_SUCCESS) return 0;

    // What was dumped loads again to the same database.
    std::vector<uint8_t> again = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    again.insert(again.end(), wire.dump.begin(), wire.dump.end());
    outcome reloaded = load(again.data(), again.size(), true);
    FUZZ_CHECK(reloaded.result == OMU_R_SUCCESS);
    FUZZ_CHECK(reloaded.dump == wire.dump);

    // Its text loads as text to the same database.
    if (text_differs(wire.dump)) return 0;
    outcome fromtext = load(text.data(), text.size(), true, dns_masterformat_text);
    FUZZ_CHECK(fromtext.result == OMU_R_SUCCESS);
    FUZZ_CHECK(fromtext.dump == wire.dump);
    return 0;
}
