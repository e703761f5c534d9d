// Fuzz target of what a simple-database driver hands over: the input is a
// list of records (text or wire form, any type, any bytes) that a careless
// test driver puts for one name without looking at the results, and lists
// again for iteration. Checked: bad data gives result codes, never an
// assertion; a lookup with a refused record fails as a whole (with the
// first refusal) instead of serving what was left, and so does the
// listing; when every record was taken, the search finds them all, each
// stored record reads back unchanged through the record reader and writes
// as text (where its type has a text form for it); and every node and
// record goes back to the context.
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/sdb.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

struct Rec {
    bool text;
    dns_rdatatype_t type;
    std::string data;
};

// What the driver hands over in the current run, and what the puts said.
struct Run {
    std::vector<Rec> recs;
    std::vector<omu_result_t> results;
};
Run *current = nullptr;

std::string mnemonic(dns_rdatatype_t type) {
    char buf[32];
    omu_buffer_t b;
    omu_buffer_init(&b, buf, sizeof(buf) - 1);
    FUZZ_CHECK(dns_rdatatype_totext(type, &b) == OMU_R_SUCCESS);
    return std::string(buf, omu_buffer_usedlength(&b));
}

omu_result_t put(dns_sdblookup_t *lookup, dns_sdballnodes_t *allnodes, const Rec &r) {
    if (r.text) {
        std::string type = mnemonic(r.type);
        return allnodes != nullptr
                   ? dns_sdb_putnamedrr(allnodes, "x", type.c_str(), 300, r.data.c_str())
                   : dns_sdb_putrr(lookup, type.c_str(), 300, r.data.c_str());
    }
    return allnodes != nullptr
               ? dns_sdb_putnamedrdata(allnodes, "x", r.type, 300, r.data.data(),
                                       static_cast<unsigned int>(r.data.size()))
               : dns_sdb_putrdata(lookup, r.type, 300,
                                  reinterpret_cast<const unsigned char *>(r.data.data()),
                                  static_cast<unsigned int>(r.data.size()));
}

// The careless driver: it reports success whatever its puts said.
omu_result_t lookup(const char *, const char *name, void *, dns_sdblookup_t *l) {
    if (std::string(name) != "x") return OMU_R_NOTFOUND;
    current->results.clear();
    for (const Rec &r : current->recs) current->results.push_back(put(l, nullptr, r));
    return OMU_R_SUCCESS;
}

omu_result_t allnodes(const char *, void *, dns_sdballnodes_t *a) {
    current->results.clear();
    for (const Rec &r : current->recs) current->results.push_back(put(nullptr, a, r));
    return OMU_R_SUCCESS;
}

const dns_sdbmethods_t methods = {lookup, nullptr, allnodes, nullptr, nullptr};

omu_result_t first_failure(const std::vector<omu_result_t> &results) {
    for (omu_result_t r : results)
        if (r != OMU_R_SUCCESS) return r;
    return OMU_R_SUCCESS;
}

// Every record of the node reads back through the record reader unchanged
// and writes as text; returns how many there are.
size_t check_node(dns_db_t *db, dns_dbnode_t *node) {
    size_t n = 0;
    dns_rdatasetiter_t *it = nullptr;
    FUZZ_CHECK(dns_db_allrdatasets(db, node, nullptr, 0, &it) == OMU_R_SUCCESS);
    for (omu_result_t r = dns_rdatasetiter_first(it); r == OMU_R_SUCCESS;
         r = dns_rdatasetiter_next(it)) {
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        dns_rdatasetiter_current(it, &rds);
        for (omu_result_t q = dns_rdataset_first(&rds); q == OMU_R_SUCCESS;
             q = dns_rdataset_next(&rds)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&rds, &rdata);
            omu_buffer_t source;
            omu_buffer_init(&source, rdata.data, rdata.length);
            omu_buffer_add(&source, rdata.length);
            omu_buffer_setactive(&source, rdata.length);
            std::vector<unsigned char> again(rdata.length + 1);
            omu_buffer_t target;
            omu_buffer_init(&target, again.data(), static_cast<unsigned int>(again.size()));
            dns_decompress_t dctx;
            dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
            FUZZ_CHECK(dns_rdata_fromwire(nullptr, rdata.rdclass, rdata.type, &source, &dctx, 0,
                                          &target) == OMU_R_SUCCESS);
            dns_decompress_invalidate(&dctx);
            FUZZ_CHECK(target.used == rdata.length &&
                       memcmp(again.data(), rdata.data, rdata.length) == 0);
            std::vector<char> text(200000);
            omu_buffer_t tb;
            omu_buffer_init(&tb, text.data(), static_cast<unsigned int>(text.size()));
            // APL of an address family other than 1 and 2 has a wire form
            // and no text form: the record reader takes it, the writer
            // answers "not implemented".
            omu_result_t t = dns_rdata_totext(&rdata, nullptr, &tb);
            FUZZ_CHECK(t == OMU_R_SUCCESS ||
                       (t == OMU_R_NOTIMPLEMENTED && rdata.type == dns_rdatatype_apl));
            n++;
        }
        dns_rdataset_disassociate(&rds);
    }
    dns_rdatasetiter_destroy(&it);
    return n;
}

dns_sdbimplementation_t *registration() {
    static dns_sdbimplementation_t *imp = [] {
        dns_sdbimplementation_t *i = nullptr;
        FUZZ_CHECK(dns_sdb_register("fuzzsdb", &methods, nullptr,
                                    DNS_SDBFLAG_OWNERRELATIVE | DNS_SDBFLAG_RDATARELATIVE,
                                    fuzz_mctx(), &i) == OMU_R_SUCCESS);
        return i;
    }();
    return imp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    (void)registration();
    Run run;
    fuzz_input in(data, size);
    while (in.size() > 0 && run.recs.size() < 16) {
        uint8_t kind = in.byte();
        Rec r;
        r.text = (kind & 1) != 0;
        // Mostly the types that have their own form; now and then any.
        r.type = (kind & 2) != 0 ? dns_rdatatype_t(in.byte() << 8 | in.byte()) : in.byte();
        size_t len = r.text ? in.byte() : size_t(in.byte()) << 4 | (in.byte() & 0x0f);
        for (size_t i = 0; i < len && in.size() > 0; i++) r.data += char(in.byte());
        if (r.text) r.data = std::string(r.data.c_str());  // text ends at a NUL
        run.recs.push_back(r);
    }
    current = &run;
    {
        fuzz_leakcheck leak;
        dns_fixedname_t fo;
        dns_name_t *origin = dns_fixedname_initname(&fo);
        omu_buffer_t b;
        char text[] = "example.";
        omu_buffer_init(&b, text, sizeof(text) - 1);
        omu_buffer_add(&b, sizeof(text) - 1);
        FUZZ_CHECK(dns_name_fromtext(origin, &b, dns_rootname, 0, nullptr) == OMU_R_SUCCESS);
        dns_db_t *db = nullptr;
        FUZZ_CHECK(dns_db_create(fuzz_mctx(), "fuzzsdb", origin, dns_dbtype_zone, 1, 0, nullptr,
                                 &db) == OMU_R_SUCCESS);

        // The lookup: all or nothing.
        dns_fixedname_t fx;
        dns_name_t *x = dns_fixedname_initname(&fx);
        char xtext[] = "x";
        omu_buffer_init(&b, xtext, 1);
        omu_buffer_add(&b, 1);
        FUZZ_CHECK(dns_name_fromtext(x, &b, origin, 0, nullptr) == OMU_R_SUCCESS);
        dns_dbnode_t *node = nullptr;
        omu_result_t result = dns_db_findnode(db, x, OMU_FALSE, &node);
        omu_result_t failure = first_failure(run.results);
        if (failure != OMU_R_SUCCESS) {
            FUZZ_CHECK(result == failure && node == nullptr);
        } else {
            FUZZ_CHECK(result == OMU_R_SUCCESS);
            FUZZ_CHECK(check_node(db, node) == run.recs.size());
            dns_db_detachnode(db, &node);
        }

        // The listing: all or nothing as well.
        dns_dbiterator_t *it = nullptr;
        result = dns_db_createiterator(db, 0, &it);
        failure = first_failure(run.results);
        if (failure != OMU_R_SUCCESS) {
            FUZZ_CHECK(result == failure && it == nullptr);
        } else {
            FUZZ_CHECK(result == OMU_R_SUCCESS);
            size_t n = 0;
            for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
                 r = dns_dbiterator_next(it)) {
                dns_dbnode_t *inode = nullptr;
                FUZZ_CHECK(dns_dbiterator_current(it, &inode, nullptr) == OMU_R_SUCCESS);
                n += check_node(db, inode);
                dns_db_detachnode(db, &inode);
            }
            FUZZ_CHECK(n == run.recs.size());
            dns_dbiterator_destroy(&it);
        }
        dns_db_detach(&db);
    }
    current = nullptr;
    return 0;
}
