// Helpers shared by the tree-database tests: memory contexts, names from
// text, rdatasets built from record text, loading the fixture zones, and
// the text of what a lookup handed back.
#pragma once

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rbtdb.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

namespace rbtdbtest {

// An add hook that is not the database's own: it forwards every set to the
// database's hook as an rdataset, so a loader takes the general way (the
// database's own hook lets it hand sets over in wire form).
struct forward {
    dns_addrdatasetfunc_t add;
    void *add_private;
};

inline omu_result_t forward_add(void *arg, dns_name_t *owner, dns_rdataset_t *rdataset) {
    auto *f = static_cast<forward *>(arg);
    return f->add(f->add_private, owner, rdataset);
}

struct Mem {
    omu_mem_t *mctx = nullptr;
    Mem() { EXPECT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    ~Mem() { omu_mem_detach(&mctx); }
    Mem(const Mem &) = delete;
    Mem &operator=(const Mem &) = delete;
};

// A name parsed from text, absolute relative to the root.
struct Name {
    dns_fixedname_t fixed;
    dns_name_t *name;
    explicit Name(const std::string &text = ".") {
        name = dns_fixedname_initname(&fixed);
        omu_buffer_t source;
        omu_buffer_init(&source, const_cast<char *>(text.data()),
                        static_cast<unsigned int>(text.size()));
        omu_buffer_add(&source, static_cast<unsigned int>(text.size()));
        if (dns_name_fromtext(name, &source, dns_rootname, 0, nullptr) != OMU_R_SUCCESS)
            ADD_FAILURE() << "bad name " << text;
    }
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;
};

inline std::string text(const dns_name_t *name) {
    char buf[1100];
    omu_buffer_t b;
    omu_buffer_init(&b, buf, sizeof(buf) - 1);
    if (dns_name_totext(name, false, &b) != OMU_R_SUCCESS) return "<error>";
    buf[omu_buffer_usedlength(&b)] = '\0';
    return buf;
}

inline std::string text(dns_rdata_t *rdata) {
    char buf[4096];
    omu_buffer_t b;
    omu_buffer_init(&b, buf, sizeof(buf) - 1);
    if (dns_rdata_totext(rdata, nullptr, &b) != OMU_R_SUCCESS) return "<error>";
    buf[omu_buffer_usedlength(&b)] = '\0';
    return buf;
}

// The records of an rdataset as text, in the rdataset's order.
inline std::vector<std::string> records(dns_rdataset_t *rdataset) {
    std::vector<std::string> out;
    for (omu_result_t r = dns_rdataset_first(rdataset); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        out.push_back(text(&rdata));
    }
    return out;
}

inline dns_rdatatype_t typenum(const std::string &mnemonic) {
    dns_rdatatype_t t = 0;
    omu_textregion_t r;
    r.base = const_cast<char *>(mnemonic.data());
    r.length = static_cast<unsigned int>(mnemonic.size());
    EXPECT_EQ(dns_rdatatype_fromtext(&t, &r), OMU_R_SUCCESS) << mnemonic;
    return t;
}

// An rdataset of class IN built from record texts ("192.0.2.1" ...).
class Records {
   public:
    Records(omu_mem_t *mctx, const std::string &type, dns_ttl_t ttl,
            const std::vector<std::string> &rdatas, dns_rdatatype_t covers = 0)
        : mctx_(mctx) {
        dns_rdatalist_init(&list_);
        list_.rdclass = 1;
        list_.type = typenum(type);
        list_.covers = covers;
        list_.ttl = ttl;
        for (const std::string &t : rdatas) add(t);
        dns_rdataset_init(&rdataset);
        EXPECT_EQ(dns_rdatalist_tordataset(&list_, &rdataset), OMU_R_SUCCESS);
    }
    ~Records() {
        if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    }
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    dns_rdataset_t rdataset;

   private:
    void add(const std::string &t) {
        bufs_.emplace_back(4096);
        omu_lex_t *lex = nullptr;
        ASSERT_EQ(omu_lex_create(mctx_, 256, &lex), OMU_R_SUCCESS);
        omu_buffer_t source, target;
        std::string copy = t;
        omu_buffer_init(&source, copy.data(), static_cast<unsigned int>(copy.size()));
        omu_buffer_add(&source, static_cast<unsigned int>(copy.size()));
        ASSERT_EQ(omu_lex_openbuffer(lex, &source), OMU_R_SUCCESS);
        omu_buffer_init(&target, bufs_.back().data(), 4096);
        rdatas_.emplace_back();
        dns_rdata_t *rdata = &rdatas_.back();
        dns_rdata_init(rdata);
        Name origin(".");
        EXPECT_EQ(
            dns_rdata_fromtext(rdata, 1, list_.type, lex, origin.name, 0, mctx_, &target, nullptr),
            OMU_R_SUCCESS)
            << t;
        omu_lex_destroy(&lex);
        OMU_LIST_APPEND(list_.rdata, rdata, link);
    }
    omu_mem_t *mctx_;
    dns_rdatalist_t list_;
    std::list<std::vector<unsigned char>> bufs_;
    std::list<dns_rdata_t> rdatas_;
};

inline std::string fixture(const std::string &file) {
    return std::string(TARN_SOURCE_DIR) + "/lib/dns/tests/data/rbtdb/" + file;
}

// A zone database of class IN, loaded from a fixture when one is named.
struct Zone {
    dns_db_t *db = nullptr;
    Zone(omu_mem_t *mctx, const std::string &origin, const std::string &file = "",
         dns_dbtype_t kind = dns_dbtype_zone) {
        Name o(origin);
        EXPECT_EQ(dns_rbtdb_create(mctx, o.name, kind, 1, 0, nullptr, nullptr, &db), OMU_R_SUCCESS);
        if (!file.empty() && db != nullptr) {
            omu_result_t result = dns_db_load(db, fixture(file).c_str());
            EXPECT_EQ(result, OMU_R_SUCCESS) << dns_result_totext(result);
        }
    }
    ~Zone() {
        if (db != nullptr) dns_db_detach(&db);
    }
    Zone(const Zone &) = delete;
    Zone &operator=(const Zone &) = delete;
};

// Adds (merging) an rdataset of record texts at a name in a version.
inline omu_result_t put(Zone &z, omu_mem_t *mctx, dns_dbversion_t *ver, const std::string &owner,
                        const std::string &type, dns_ttl_t ttl,
                        const std::vector<std::string> &rdatas, unsigned int options = 0,
                        dns_rdatatype_t covers = 0) {
    Name n(owner);
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(z.db, n.name, OMU_TRUE, &node);
    if (result != OMU_R_SUCCESS) return result;
    Records r(mctx, type, ttl, rdatas, covers);
    result = dns_db_addrdataset(z.db, node, ver, 0, &r.rdataset, options, nullptr);
    dns_db_detachnode(z.db, &node);
    return result;
}

// A scratch directory under /tmp named after the test, removed with the
// object.
struct Scratch {
    std::string path;
    explicit Scratch(const std::string &prefix) {
        std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
        char *p = mkdtemp(tmpl.data());
        EXPECT_NE(p, nullptr);
        path = p != nullptr ? p : "/tmp";
    }
    ~Scratch() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << path;
    }
};

}  // namespace rbtdbtest
