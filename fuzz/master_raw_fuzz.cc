// Fuzz target of the raw zone-file reader. The input is the whole file.
// Properties: no crash, no leak; every rdataset handed over has the zone's
// class, at least one record and an absolute owner; a file that loaded
// writes back (with the raw writer) to a file that loads to the same
// records; and a file that loaded at least one set no longer loads once
// its last byte is cut off (a cut file is never a silent partial load).
#include <dns/callbacks.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../lib/dns/master/masterdump_raw_p.h"
#include "fuzz_common.h"

namespace {

constexpr dns_rdataclass_t zclass = 1;

// One record as read: owner, class, type, covers, TTL and data.
struct record {
    std::vector<unsigned char> owner;
    unsigned int rdclass, type, covers, ttl;
    std::vector<unsigned char> data;
    bool operator==(const record &o) const {
        return owner == o.owner && rdclass == o.rdclass && type == o.type && covers == o.covers &&
               ttl == o.ttl && data == o.data;
    }
};

struct loaded {
    std::vector<record> records;
    unsigned long sets = 0;
};

omu_result_t add(void *arg, dns_name_t *owner, dns_rdataset_t *rds) {
    loaded *l = static_cast<loaded *>(arg);
    FUZZ_CHECK(dns_name_isabsolute(owner));
    FUZZ_CHECK(rds->rdclass == zclass);
    FUZZ_CHECK(rds->trust == dns_trust_ultimate);
    omu_region_t nr;
    dns_name_toregion(owner, &nr);
    unsigned int n = 0;
    for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS; r = dns_rdataset_next(rds)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rds, &rdata);
        FUZZ_CHECK(rdata.type == rds->type);
        FUZZ_CHECK(rdata.length < 65536);
        l->records.push_back(
            record{std::vector<unsigned char>(nr.base, nr.base + nr.length), rds->rdclass,
                   rds->type, rds->covers, rds->ttl,
                   std::vector<unsigned char>(rdata.data, rdata.data + rdata.length)});
        n++;
    }
    FUZZ_CHECK(n > 0);
    l->sets++;
    return OMU_R_SUCCESS;
}

__attribute__((format(printf, 2, 3))) void quiet(dns_rdatacallbacks_t *, const char *, ...) {}
void quiet_unexpected(const char *, int, const char *, va_list) {}

// Loads `data` as a raw file, held in memory behind a file descriptor.
omu_result_t load(const uint8_t *data, size_t size, loaded *l) {
    int fd = memfd_create("raw", 0);
    if (fd < 0) abort();
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(fd, data + off, size - off);
        if (n <= 0) abort();
        off += static_cast<size_t>(n);
    }
    static uint8_t origin_wire[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    static unsigned char offsets[] = {0, 8};
    dns_name_t origin = DNS_NAME_INITABSOLUTE(origin_wire, offsets);
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    cb.add = add;
    cb.add_private = l;
    cb.error = quiet;
    cb.warn = quiet;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    omu_result_t result = dns_master_loadfile2(path.c_str(), &origin, &origin, zclass, 0, &cb,
                                               fuzz_mctx(), dns_masterformat_raw);
    close(fd);
    return result;
}

// Writes the records back as a raw file, one set per run of records of
// one owner, class, type, covers and TTL.
std::vector<uint8_t> rewrite(const std::vector<record> &records) {
    char *mem = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&mem, &len);
    if (f == nullptr) abort();
    FUZZ_CHECK(dns__master_dumprawheader(f, 0) == OMU_R_SUCCESS);
    omu_buffer_t buffer;
    omu_buffer_init(&buffer, omu_mem_get(fuzz_mctx(), 512), 512);
    size_t i = 0;
    while (i < records.size()) {
        size_t j = i;
        dns_rdatalist_t list;
        dns_rdatalist_init(&list);
        list.rdclass = static_cast<dns_rdataclass_t>(records[i].rdclass);
        list.type = static_cast<dns_rdatatype_t>(records[i].type);
        list.covers = static_cast<dns_rdatatype_t>(records[i].covers);
        list.ttl = records[i].ttl;
        std::deque<dns_rdata_t> rdatas;
        while (j < records.size() && records[j].owner == records[i].owner &&
               records[j].rdclass == records[i].rdclass && records[j].type == records[i].type &&
               records[j].covers == records[i].covers && records[j].ttl == records[i].ttl &&
               j - i < 60000) {
            rdatas.emplace_back();
            dns_rdata_t *rd = &rdatas.back();
            dns_rdata_init(rd);
            omu_region_t r = {const_cast<unsigned char *>(records[j].data.data()),
                              static_cast<unsigned int>(records[j].data.size())};
            dns_rdata_fromregion(rd, list.rdclass, list.type, &r);
            OMU_LIST_APPEND(list.rdata, rd, link);
            j++;
        }
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        FUZZ_CHECK(dns_rdatalist_tordataset(&list, &rds) == OMU_R_SUCCESS);
        dns_name_t owner;
        dns_name_init(&owner, nullptr);
        omu_region_t nr = {const_cast<unsigned char *>(records[i].owner.data()),
                           static_cast<unsigned int>(records[i].owner.size())};
        dns_name_fromregion(&owner, &nr);
        FUZZ_CHECK(dns__master_dumprawrdataset(fuzz_mctx(), &owner, &rds, &buffer, f) ==
                   OMU_R_SUCCESS);
        dns_rdataset_disassociate(&rds);
        i = j;
    }
    omu_mem_put(fuzz_mctx(), buffer.base, buffer.length);
    fclose(f);
    std::vector<uint8_t> out(mem, mem + len);
    free(mem);
    return out;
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
    loaded first;
    omu_result_t result = load(data, size, &first);
    if (result != OMU_R_SUCCESS) return 0;

    // Written back and read again: the same records.
    std::vector<uint8_t> again = rewrite(first.records);
    loaded second;
    FUZZ_CHECK(load(again.data(), again.size(), &second) == OMU_R_SUCCESS);
    FUZZ_CHECK(second.records == first.records);

    // Without its last byte the file is cut inside its last set.
    if (first.sets > 0) {
        loaded cut;
        FUZZ_CHECK(load(data, size - 1, &cut) != OMU_R_SUCCESS);
    }
    return 0;
}
