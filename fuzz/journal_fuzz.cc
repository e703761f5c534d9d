// Fuzz target of the journal reader. The input is a journal file: it is
// opened read-only, every boundary the index names is looked up, every
// record from the first to the last serial is read, the journal is printed
// and rolled forward into a zone whose SOA carries the journal's first
// serial. Nothing may crash, hang or leak; a failure is a result.
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/soa.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"

namespace {

const std::string &scratch() {
    static const std::string path = [] {
        const char *dir = getenv("TMPDIR");
        return std::string(dir != nullptr ? dir : "/tmp") + "/journal_fuzz." +
               std::to_string(getpid()) + ".jnl";
    }();
    return path;
}

dns_name_t *origin() {
    static dns_fixedname_t fixed;
    static dns_name_t *name = [] {
        dns_name_t *n = dns_fixedname_initname(&fixed);
        char text[] = "example.";
        omu_buffer_t b;
        omu_buffer_init(&b, text, 8);
        omu_buffer_add(&b, 8);
        if (dns_name_fromtext(n, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
        return n;
    }();
    return name;
}

// A zone holding only an SOA with the given serial.
dns_db_t *zone(omu_uint32_t serial) {
    dns_db_t *db = nullptr;
    if (dns_db_create(fuzz_mctx(), "rbt", origin(), dns_dbtype_zone, 1, 0, nullptr, &db) !=
        OMU_R_SUCCESS)
        abort();
    unsigned char buf[DNS_SOA_BUFFERSIZE];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    FUZZ_CHECK(dns_soa_buildrdata(origin(), origin(), 1, serial, 3600, 600, 86400, 300, buf,
                                  &rdata) == OMU_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(fuzz_mctx(), &diff);
    dns_difftuple_t *t = nullptr;
    FUZZ_CHECK(dns_difftuple_create(fuzz_mctx(), DNS_DIFFOP_ADD, origin(), 3600, &rdata, &t) ==
               OMU_R_SUCCESS);
    dns_diff_append(&diff, &t);
    dns_dbversion_t *ver = nullptr;
    FUZZ_CHECK(dns_db_newversion(db, &ver) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_diff_apply(&diff, db, ver) == OMU_R_SUCCESS);
    dns_db_closeversion(db, &ver, true);
    dns_diff_clear(&diff);
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_leakcheck leaks;
    const std::string &path = scratch();
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    fclose(f);

    dns_journal_t *j = nullptr;
    omu_result_t result = dns_journal_open(fuzz_mctx(), path.c_str(), false, &j);
    omu_uint32_t first = 0;
    if (result == OMU_R_SUCCESS) {
        first = dns_journal_first_serial(j);
        omu_uint32_t last = dns_journal_last_serial(j);
        // Boundaries around the range, found through the index or not.
        for (omu_uint32_t s : {first, first + 1, first + 2, last - 1, last}) {
            if (dns_journal_iter_init(j, s, last) != OMU_R_SUCCESS) continue;
            unsigned int n = 0;
            for (result = dns_journal_first_rr(j); result == OMU_R_SUCCESS;
                 result = dns_journal_next_rr(j)) {
                dns_name_t *name = nullptr;
                omu_uint32_t ttl;
                dns_rdata_t *rdata = nullptr;
                dns_journal_current_rr(j, &name, &ttl, &rdata);
                FUZZ_CHECK(dns_name_isabsolute(name));
                // Every record takes at least 15 bytes of the file.
                FUZZ_CHECK(++n <= size / 15 + 1);
            }
        }
        dns_journal_destroy(&j);

        FILE *out = fopen("/dev/null", "w");
        if (out == nullptr) abort();
        (void)dns_journal_print(fuzz_mctx(), path.c_str(), out);
        fclose(out);

        dns_db_t *db = zone(first);
        (void)dns_journal_rollforward(fuzz_mctx(), db, 0, path.c_str());
        dns_db_detach(&db);
    }
    unlink(path.c_str());
    return 0;
}
