// The zone dumper over a small database of its own: node and rdataset
// order, $ORIGIN and $TTL lines, cache dumps, raw dumps, the replacement of
// the target through a temporary file and what its failures leave behind,
// stream write failures, the node budget, and incremental dumps on a task.
#include <dirent.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "master/masterdump_p.h"

namespace {

using bytes = std::vector<unsigned char>;

// Writes two lower-case digits per byte, high half first, so byte 0x1d becomes "1d". RawForm
// compares its expected dump against strings in this form.
std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// A name over its own bytes, parsed from text.
struct Name {
    // name points into fn, so a Name must stay where it was built: a copy or move would leave name
    // aimed at the old object. Nodes and databases therefore hold it through unique_ptr.
    dns_fixedname_t fn;
    dns_name_t *name;
    explicit Name(const std::string &text) {
        name = dns_fixedname_initname(&fn);
        omu_buffer_t source;
        omu__buffer_init(&source, const_cast<char *>(text.data()),
                         static_cast<unsigned int>(text.size()));
        // The parser reads the used part of a buffer, so the text has to be counted as used before
        // the call; otherwise it would see empty input.
        omu__buffer_add(&source, static_cast<unsigned int>(text.size()));
        // The root is the origin for relative text, so "example" and "example." give the same
        // name. A fatal assertion is not possible in a constructor, so a bad name is recorded as a
        // failure and the test runs on.
        EXPECT_EQ(dns_name_fromtext(name, &source, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
    }
};

// The records of one stored rdataset.
struct Stored {
    // type 0 marks a negative entry, and covers then holds the type it denies; for RRSIG, covers
    // is the type that is signed.
    dns_rdatatype_t type, covers;
    dns_ttl_t ttl;
    dns_trust_t trust;
    unsigned int attributes;
    // data owns the bytes, the elements of rdata point into it, and list links the elements of
    // rdata. None of the vectors may be resized once FakeDb::add has linked them.
    std::vector<bytes> data;
    std::vector<dns_rdata_t> rdata;
    dns_rdatalist_t list;
};

struct FakeDb;

// An owner name with its rdatasets in the order the test added them; nothing sorts them here, so
// any order seen in a dump is the dumper's work. A node may have no sets at all.
struct Node {
    std::unique_ptr<Name> name;
    std::vector<std::unique_ptr<Stored>> sets;
};

struct FakeDbIter {
    // Must stay the first member: fakeiter() casts a pointer to common back to the whole iterator.
    dns_dbiterator_t common;
    FakeDb *db;
    size_t pos;
    // Set when the iterator is created and by it_first, but left alone by it_next, so the origin
    // is announced once per pass and not at each node.
    bool moved;  // a move happened since the last current()
};

struct FakeRdsIter {
    // Must stay the first member, because fakerds() casts from it.
    dns_rdatasetiter_t common;
    Node *node;
    size_t pos;
};

// These tables are shared by all FakeDb objects and their iterators, and are filled by
// methods_init before the tests run.
dns_dbmethods_t fake_methods;
dns_dbiteratormethods_t fake_itermethods;
dns_rdatasetitermethods_t fake_rdsitermethods;

// A database of nodes in canonical order, one version, with counters the
// tests read and a node at which allrdatasets fails on demand.
struct FakeDb {
    // Must stay the first member, because fakedb() casts a dns_db_t pointer straight to FakeDb.
    dns_db_t common;
    std::unique_ptr<Name> origin;
    // Held by pointer so that a Node keeps its address while the vector grows and is sorted; the
    // dumper and OneNode both hold raw Node pointers.
    std::vector<std::unique_ptr<Node>> nodes;
    // Starts at 1 for the test's own reference. The count frees nothing, as the object belongs to
    // the test function, and expect_balanced() wants to see 1 again after a dump.
    int refs = 1;
    int versions_open = 0;
    int iterators = 0;
    int rdsiters = 0;
    int node_refs = 0;
    int pauses = 0;
    // An index into the sorted nodes, so adding a node can shift which owner it means. The default
    // -1 matches no node.
    int fail_at = -1;  // node index whose allrdatasets fails
    // Its address serves as the one version handle; the value is not read.
    unsigned int version_token = 0;

    FakeDb(const char *origin_text, bool cache) {
        memset(static_cast<void *>(&common), 0, sizeof(common));
        origin = std::make_unique<Name>(origin_text);
        common.magic = DNS_DB_MAGIC;
        common.impmagic = 0x46616b65;
        common.methods = &fake_methods;
        // The cache flag also decides what fake_allrdatasets demands of the version: null for a
        // cache, the token for a zone.
        common.attributes = cache ? DNS_DBATTR_CACHE : 0;
        common.rdclass = 1;
        dns_name_init(&common.origin, nullptr);
        // The clone shares the bytes of origin->name, so origin has to be built first and kept
        // unchanged for the life of the database.
        dns_name_clone(origin->name, &common.origin);
    }
    dns_db_t *db() { return &common; }

    // Finds the node of an owner or creates an empty one, so it can be used both to look up a node
    // and to add an owner without data.
    Node *node(const std::string &owner) {
        for (auto &n : nodes)
            if (dns_name_equal(n->name->name, Name(owner).name)) return n.get();
        auto n = std::make_unique<Node>();
        n->name = std::make_unique<Name>(owner);
        nodes.push_back(std::move(n));
        std::sort(nodes.begin(), nodes.end(), [](const auto &a, const auto &b) {
            return dns_name_compare(a->name->name, b->name->name) < 0;
        });
        // n was moved from and the sort may have put the node anywhere, so it is looked up again.
        // It is now present, so this call returns from the loop and goes no deeper.
        return this->node(owner);
    }
    // Stores one rdataset at the owner, creating the node if needed. Sets are not merged: adding
    // the same type twice gives two rdatasets.
    void add(const std::string &owner, dns_rdatatype_t type, dns_ttl_t ttl, std::vector<bytes> data,
             dns_rdatatype_t covers = 0, dns_trust_t trust = dns_trust_ultimate,
             unsigned int attributes = 0) {
        auto s = std::make_unique<Stored>();
        s->type = type;
        s->covers = covers;
        s->ttl = ttl;
        s->trust = trust;
        s->attributes = attributes;
        s->data = std::move(data);
        // Sized in full before the loop takes addresses of its elements; growing it with push_back
        // could move them and break the links.
        s->rdata.resize(s->data.size());
        dns_rdatalist_init(&s->list);
        s->list.rdclass = 1;
        s->list.type = type;
        s->list.covers = covers;
        s->list.ttl = ttl;
        for (size_t i = 0; i < s->data.size(); i++) {
            // Initialised first, since dns_rdata_fromregion and the list append both expect a
            // fresh, unlinked rdata.
            dns_rdata_init(&s->rdata[i]);
            // The region borrows the bytes in s->data, which live as long as the Stored. An empty
            // vector gives a region of length 0, as the seventy-rdataset test needs.
            omu_region_t r{s->data[i].data(), static_cast<unsigned int>(s->data[i].size())};
            dns_rdata_fromregion(&s->rdata[i], 1, type, &r);
            OMU_LIST_APPEND(s->list.rdata, &s->rdata[i], link);
        }
        // Moving the unique_ptr leaves the Stored itself in place, so the pointers set up above
        // remain valid.
        node(owner)->sets.push_back(std::move(s));
    }
    // Everything handed out has been given back.
    void expect_balanced() const {
        // One reference is left because the test itself still holds the database. pauses is not
        // checked here: it counts events, not things handed out.
        EXPECT_EQ(refs, 1);
        EXPECT_EQ(versions_open, 0);
        EXPECT_EQ(iterators, 0);
        EXPECT_EQ(rdsiters, 0);
        EXPECT_EQ(node_refs, 0);
    }
};

FakeDb *fakedb(dns_db_t *db) {
    return reinterpret_cast<FakeDb *>(db);
}

void fake_attach(dns_db_t *source, dns_db_t **targetp) {
    fakedb(source)->refs++;
    *targetp = source;
}
// Counts down and clears the caller's pointer, but destroys nothing even at zero.
void fake_detach(dns_db_t **dbp) {
    fakedb(*dbp)->refs--;
    *dbp = nullptr;
}
// Opening a version is counted here and in fake_attachversion alike, so each handle needs a close
// of its own.
void fake_currentversion(dns_db_t *db, dns_dbversion_t **versionp) {
    fakedb(db)->versions_open++;
    *versionp = &fakedb(db)->version_token;
}
void fake_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
    fakedb(db)->versions_open++;
    *targetp = source;
}
// A dump reads the zone, so closing its version with a commit is a test failure.
void fake_closeversion(dns_db_t *db, dns_dbversion_t **versionp, omu_boolean_t commit) {
    EXPECT_FALSE(commit);
    fakedb(db)->versions_open--;
    *versionp = nullptr;
}
// Pairs with it_current, which adds one reference for each node it hands out.
void fake_detachnode(dns_db_t *db, dns_dbnode_t **nodep) {
    fakedb(db)->node_refs--;
    *nodep = nullptr;
}

omu_result_t fake_createiterator(dns_db_t *db, unsigned int options, dns_dbiterator_t **iteratorp) {
    auto *it = new FakeDbIter();
    it->common.magic = DNS_DBITERATOR_MAGIC;
    it->common.methods = &fake_itermethods;
    // dns_db_attach requires a null target, so the pointer is cleared before the call.
    it->common.db = nullptr;
    // The iterator holds its own reference to the database, given back in it_destroy. An iterator
    // that is not destroyed thus shows up in both iterators and refs.
    dns_db_attach(db, &it->common.db);
    // The style picks this option through the dumper; it selects between relative and absolute
    // owner names in it_current.
    it->common.relative_names = (options & DNS_DB_RELATIVENAMES) != 0;
    it->db = fakedb(db);
    it->pos = 0;
    it->moved = true;
    fakedb(db)->iterators++;
    *iteratorp = &it->common;
    return OMU_R_SUCCESS;
}

FakeDbIter *fakeiter(dns_dbiterator_t *it) {
    return reinterpret_cast<FakeDbIter *>(it);
}

void it_destroy(dns_dbiterator_t **itp) {
    FakeDbIter *it = fakeiter(*itp);
    it->db->iterators--;
    // The reference is dropped while the iterator still exists, because the pointer to detach is
    // stored inside it.
    dns_db_detach(&it->common.db);
    delete it;
    *itp = nullptr;
}
omu_result_t it_first(dns_dbiterator_t *i) {
    fakeiter(i)->pos = 0;
    fakeiter(i)->moved = true;
    return fakeiter(i)->db->nodes.empty() ? OMU_R_NOMORE : OMU_R_SUCCESS;
}
// Only forward walking is supported. it_last, it_seek and it_prev answer "not implemented", so
// code that relied on them would get an error and not a wrong order.
omu_result_t it_last(dns_dbiterator_t *) {
    return OMU_R_NOTIMPLEMENTED;
}
omu_result_t it_seek(dns_dbiterator_t *, const dns_name_t *) {
    return OMU_R_NOTIMPLEMENTED;
}
omu_result_t it_prev(dns_dbiterator_t *) {
    return OMU_R_NOTIMPLEMENTED;
}
omu_result_t it_next(dns_dbiterator_t *i) {
    FakeDbIter *it = fakeiter(i);
    // Written as pos + 1 so that an empty database ends the walk too; size() - 1 would wrap around
    // at zero. At the end pos stays on the last node.
    if (it->pos + 1 >= it->db->nodes.size()) return OMU_R_NOMORE;
    it->pos++;
    return OMU_R_SUCCESS;
}
// Relative names are relative to the database origin, which is announced
// once, with the first node.
omu_result_t it_current(dns_dbiterator_t *i, dns_dbnode_t **nodep, dns_name_t *name) {
    FakeDbIter *it = fakeiter(i);
    Node *node = it->db->nodes[it->pos].get();
    // The caller owns this reference and must return it through detachnode, also when the result
    // is DNS_R_NEWORIGIN.
    it->db->node_refs++;
    *nodep = node;
    if (name != nullptr) {
        if (it->common.relative_names) {
            dns_name_t prefix;
            dns_name_init(&prefix, nullptr);
            unsigned int n =
                dns_name_countlabels(node->name->name) - dns_name_countlabels(it->db->origin->name);
            dns_name_getlabelsequence(node->name->name, 0, n, &prefix);
            // prefix only borrows the node's bytes, so the result is copied into the storage the
            // caller supplied.
            EXPECT_EQ(dns_name_copy(&prefix, name, nullptr), OMU_R_SUCCESS);
        } else {
            EXPECT_EQ(dns_name_copy(node->name->name, name, nullptr), OMU_R_SUCCESS);
        }
    }
    // DNS_R_NEWORIGIN is not a failure: node and name are filled in as usual, and it tells the
    // caller to fetch the origin with it_origin. With absolute names there is nothing to announce.
    bool announce = it->common.relative_names && it->moved;
    it->moved = false;
    return announce ? static_cast<omu_result_t>(DNS_R_NEWORIGIN) : OMU_R_SUCCESS;
}
omu_result_t it_pause(dns_dbiterator_t *i) {
    fakeiter(i)->db->pauses++;
    return OMU_R_SUCCESS;
}
omu_result_t it_origin(dns_dbiterator_t *i, dns_name_t *name) {
    return dns_name_copy(fakeiter(i)->db->origin->name, name, nullptr);
}

FakeRdsIter *fakerds(dns_rdatasetiter_t *i) {
    return reinterpret_cast<FakeRdsIter *>(i);
}

void rds_destroy(dns_rdatasetiter_t **ip) {
    // The database is reached through the iterator, so the counter has to go down before the
    // delete.
    fakedb((*ip)->db)->rdsiters--;
    delete fakerds(*ip);
    *ip = nullptr;
}
omu_result_t rds_first(dns_rdatasetiter_t *i) {
    fakerds(i)->pos = 0;
    // A node without rdatasets, such as empty.example., ends here at once; the dumper should then
    // write nothing for it.
    return fakerds(i)->node->sets.empty() ? OMU_R_NOMORE : OMU_R_SUCCESS;
}
omu_result_t rds_next(dns_rdatasetiter_t *i) {
    FakeRdsIter *it = fakerds(i);
    if (it->pos + 1 >= it->node->sets.size()) return OMU_R_NOMORE;
    it->pos++;
    return OMU_R_SUCCESS;
}
void rds_current(dns_rdatasetiter_t *i, dns_rdataset_t *rdataset) {
    Stored *s = fakerds(i)->node->sets[fakerds(i)->pos].get();
    EXPECT_EQ(dns_rdatalist_tordataset(&s->list, rdataset), OMU_R_SUCCESS);
    // Set after dns_rdatalist_tordataset, which fills in the rdataset and would overwrite an
    // earlier value. The attributes are added with |= so that bits set by that call survive.
    rdataset->trust = s->trust;
    rdataset->attributes |= s->attributes;
    // Given to each rdataset whether or not it is marked with DNS_RDATASETATTR_RESIGN, so a dumper
    // that ignored the attribute would print a time for all of them.
    rdataset->resign = 1893456000;  // 2030-01-01 00:00:00
}

omu_result_t fake_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               omu_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
    FakeDb *f = fakedb(db);
    Node *n = static_cast<Node *>(node);
    // fail_at is a position while the caller passes a node, so the position is searched for. The
    // error returns before an iterator exists, so rdsiters stays as it was, while the node, the
    // database iterator and the version are still the dumper's to release.
    for (size_t i = 0; i < f->nodes.size(); i++)
        if (f->nodes[i].get() == n && static_cast<int>(i) == f->fail_at) return OMU_R_IOERROR;
    // Tests pass a null version to most dumps, so for a zone the dumper has to open the current
    // version itself and hand that token on. A cache has no versions and must pass null.
    if ((f->common.attributes & DNS_DBATTR_CACHE) == 0)
        EXPECT_EQ(version, &f->version_token);
    else
        EXPECT_EQ(version, nullptr);
    auto *it = new FakeRdsIter();
    it->common.magic = DNS_RDATASETITER_MAGIC;
    it->common.methods = &fake_rdsitermethods;
    // Borrowed, with no reference taken, unlike the database iterator; rds_destroy therefore
    // detaches nothing.
    it->common.db = db;
    it->common.node = node;
    it->common.version = version;
    it->common.now = now;
    it->node = n;
    it->pos = 0;
    f->rdsiters++;
    *iteratorp = &it->common;
    return OMU_R_SUCCESS;
}

// The static object below runs this constructor during start-up, so the tables are complete before
// a test builds a FakeDb.
struct MethodsInit {
    MethodsInit() {
        // Methods not assigned below stay null. A dumper that starts to use another database
        // method needs a fake for it here.
        memset(&fake_methods, 0, sizeof(fake_methods));
        fake_methods.attach = fake_attach;
        fake_methods.detach = fake_detach;
        fake_methods.currentversion = fake_currentversion;
        fake_methods.attachversion = fake_attachversion;
        fake_methods.closeversion = fake_closeversion;
        fake_methods.detachnode = fake_detachnode;
        fake_methods.createiterator = fake_createiterator;
        fake_methods.allrdatasets = fake_allrdatasets;
        // Filled by position, so the entries must follow the field order of the method struct;
        // first and next, for example, have the same signature and could be swapped without a
        // compile error.
        fake_itermethods = {it_destroy, it_first,   it_last,  it_seek,  it_prev,
                            it_next,    it_current, it_pause, it_origin};
        fake_rdsitermethods = {rds_destroy, rds_first, rds_next, rds_current};
    }
} methods_init;

// Global because the report callback receives no pointer of the test's own. SetUp empties it for
// each test.
std::vector<std::string> unexpected_reports;
void collect_unexpected(const char *, int, const char *format, va_list args) {
    char text[512];
    // The report is cut at 511 characters and a terminator, which leaves its start intact for the
    // prefix test in StreamWriteFailureIsReported.
    vsnprintf(text, sizeof(text), format, args);
    unexpected_reports.emplace_back(text);
}

// A file that cannot be opened reads as an empty string, so comparisons with real contents fail
// for it too.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces earlier contents. The stream is closed when the function returns, so the text is in the
// file before the dumper runs.
void spit(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened looks the same as an empty one.
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.emplace_back(e->d_name);
    closedir(d);
    // readdir gives no fixed order, so the names are sorted to allow comparison with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test a memory context that is checked for leaks, a lexer for building rdata and a
// temporary directory of its own, in which a forgotten temporary file can be seen.
class Dump : public ::testing::Test {
   protected:
    omu_mem_t *mctx = nullptr;
    omu_lex_t *lex = nullptr;
    std::string dir;

    void SetUp() override {
        // Registers the DNS result codes with the result library before anything else is used.
        dns_result_register();
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_lex_create(mctx, 64, &lex), OMU_R_SUCCESS);
        omu_lexspecials_t specials;
        memset(specials, 0, sizeof(specials));
        // Parentheses and the double quote must be special characters for the lexer to handle
        // grouped data and quoted strings such as "\"hello\"".
        specials[static_cast<unsigned char>('(')] = 1;
        specials[static_cast<unsigned char>(')')] = 1;
        specials[static_cast<unsigned char>('"')] = 1;
        omu_lex_setspecials(lex, specials);
        omu_lex_setcomments(lex, OMU_LEXCOMMENTS_SEMICOLON);
        // mkdtemp writes the chosen name over the XXXXXX, so this must be a writable array, and
        // dir is copied from it afterwards.
        char templ[] = "/tmp/masterdump-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        unexpected_reports.clear();
        // Routes unexpected-error reports into unexpected_reports; TearDown puts the default
        // handler back.
        omu_error_setunexpected(collect_unexpected);
    }
    void TearDown() override {
        omu_error_setunexpected(nullptr);
        for (const auto &e : dir_entries(dir)) {
            std::string p = dir + "/" + e;
            // rmdir fails on a plain file, which is then unlinked. This goes one level deep: a
            // subdirectory that still has contents would remain.
            if (rmdir(p.c_str()) != 0) unlink(p.c_str());
        }
        rmdir(dir.c_str());
        // The lexer was allocated from mctx, so it has to go before the leak check, which expects
        // zero bytes in use.
        omu_lex_destroy(&lex);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u) << "leak";
        omu_mem_destroy(&mctx);
    }

    bytes rd(dns_rdatatype_t type, const std::string &text) {
        // The newline gives the lexer the end of line that closes the record's data.
        std::string line = text + "\n";
        omu_buffer_t source;
        omu__buffer_init(&source, line.data(), static_cast<unsigned int>(line.size()));
        omu__buffer_add(&source, static_cast<unsigned int>(line.size()));
        EXPECT_EQ(omu_lex_openbuffer(lex, &source), OMU_R_SUCCESS);
        unsigned char out[8192];
        omu_buffer_t target;
        omu__buffer_init(&target, out, sizeof(out));
        dns_rdata_t rdata = DNS_RDATA_INIT;
        EXPECT_EQ(dns_rdata_fromtext(&rdata, 1, type, lex, dns_rootname, 0, mctx, &target, nullptr),
                  OMU_R_SUCCESS)
            << text;
        (void)omu_lex_close(lex);
        return bytes(out, out + target.used);
    }

    // A synchronous dump to a memory stream.
    std::string dump(FakeDb &db, const dns_master_style_t *style,
                     dns_masterformat_t format = dns_masterformat_text,
                     omu_result_t expect = OMU_R_SUCCESS) {
        char *buf = nullptr;
        size_t len = 0;
        // buf and len are only dependable after a flush or close, hence the fclose before the
        // string is built. The buffer then belongs to this function and is freed by it.
        FILE *f = open_memstream(&buf, &len);
        EXPECT_NE(f, nullptr);
        // The null version asks for the current one. The result is compared with expect, so the
        // balance check below also covers dumps that are meant to fail.
        EXPECT_EQ(dns_master_dumptostream2(mctx, db.db(), nullptr, style, format, f), expect);
        fclose(f);
        std::string out(buf, len);
        free(buf);
        db.expect_balanced();
        return out;
    }

    // A zone with its sets added out of order, two TTLs, a two-record set, an owner two labels
    // below the apex and an owner without data, so that one dump shows how each is handled.
    void small_zone(FakeDb &db) {
        db.add("example.", dns_rdatatype_mx, 3600, {rd(15, "10 mail.example.")});
        db.add("example.", dns_rdatatype_a, 3600, {rd(1, "192.0.2.1")});
        db.add("example.", dns_rdatatype_ns, 3600, {rd(2, "ns.example.")});
        db.add("example.", dns_rdatatype_soa, 3600,
               {rd(6, "ns.example. host.example. 1 3600 900 604800 300")});
        db.add("www.example.", dns_rdatatype_a, 300, {rd(1, "192.0.2.2"), rd(1, "192.0.2.3")});
        db.add("a.b.example.", dns_rdatatype_txt, 3600, {rd(16, "\"hello\"")});
        db.node("empty.example.");
    }
};

TEST_F(Dump, ZoneInDefaultStyle) {
    FakeDb db("example.", false);
    small_zone(db);
    // The apex and a.b share TTL 3600, so one $TTL line serves both; www needs a second for 300.
    // Owner and class are left out where they repeat, and empty.example., which sorts between a.b
    // and www, leaves no line.
    EXPECT_EQ(dump(db, &dns_master_style_default),
              "$ORIGIN example.\n"
              "$TTL 3600\t; 1 hour\n"
              "@\t\t\tIN SOA\tns host (\n"
              "\t\t\t\t1          ; serial\n"
              "\t\t\t\t3600       ; refresh (1 hour)\n"
              "\t\t\t\t900        ; retry (15 minutes)\n"
              "\t\t\t\t604800     ; expire (1 week)\n"
              "\t\t\t\t300        ; minimum (5 minutes)\n"
              "\t\t\t\t)\n"
              "\t\t\tNS\tns\n"
              "\t\t\tA\t192.0.2.1\n"
              "\t\t\tMX\t10 mail\n"
              "a.b\t\t\tTXT\t\"hello\"\n"
              "$TTL 300\t; 5 minutes\n"
              "www\t\t\tA\t192.0.2.2\n"
              "\t\t\tA\t192.0.2.3\n");
    // The iterator holds no lock between quanta: paused at the end.
    EXPECT_EQ(db.pauses, 1);
}

TEST_F(Dump, ZoneInExplicitAndDebugStyles) {
    FakeDb db("example.", false);
    db.add("example.", dns_rdatatype_ns, 3600, {rd(2, "ns.example.")});
    db.add("www.example.", dns_rdatatype_a, 300, {rd(1, "192.0.2.2")});
    // A zone dump has no header line; every record carries its TTL.
    EXPECT_EQ(dump(db, &dns_master_style_explicitttl),
              "$ORIGIN example.\n"
              "@\t\t\t3600\tIN NS\tns\n"
              "www\t\t\t300\tA\t192.0.2.2\n");
    // Relative owners, absolute data.
    EXPECT_EQ(dump(db, &dns_master_style_debug),
              "$ORIGIN example.\n"
              "@\t\t\t3600\tIN\tNS\tns.example.\n"
              "www\t\t\t300\tIN\tA\t192.0.2.2\n");
    // Absolute owners: no $ORIGIN.
    EXPECT_EQ(dump(db, &dns_master_style_simple),
              "example.\t\t3600\tIN NS\tns.example.\n"
              "www.example.\t\t300\tIN A\t192.0.2.2\n");
}

// The type column of each record line, in order.
std::vector<std::string> types_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Directives such as $ORIGIN and comment lines have no type column.
        if (line.empty() || line[0] == '$' || line[0] == ';') continue;
        std::istringstream f(line);
        std::string owner, ttl, cls, type;
        // Splits on white space and takes the fourth word, so it needs a style that prints owner,
        // TTL, class and type on each line, as the simple style does. A line with a blank owner
        // would give the wrong column.
        f >> owner >> ttl >> cls >> type;
        // The +6 steps over the five letters of RRSIG and one separator, and the next three
        // characters show the covered type. A signature over A thus reads "A 8", as its algorithm
        // number follows, and one over NS reads "NS " with a space.
        out.push_back(type == "RRSIG" ? "RRSIG/" + line.substr(line.find("RRSIG") + 6, 3) : type);
    }
    return out;
}

TEST_F(Dump, RdatasetOrderWithinANode) {
    FakeDb db("example.", false);
    auto sig = [&](const char *covered) {
        return rd(46,
                  std::string(covered) + " 8 1 300 20300101000000 20200101000000 1 example. AAAA");
    };
    db.add("example.", dns_rdatatype_txt, 60, {rd(16, "x")});
    db.add("example.", dns_rdatatype_rrsig, 60, {sig("A")}, dns_rdatatype_a);
    db.add("example.", dns_rdatatype_mx, 60, {rd(15, "1 m.example.")});
    db.add("example.", dns_rdatatype_a, 60, {rd(1, "192.0.2.1")});
    db.add("example.", dns_rdatatype_rrsig, 60, {sig("NS ")}, dns_rdatatype_ns);
    db.add("example.", dns_rdatatype_ns, 60, {rd(2, "ns.example.")});
    db.add("example.", dns_rdatatype_rrsig, 60, {sig("SOA")}, dns_rdatatype_soa);
    db.add("example.", dns_rdatatype_soa, 60, {rd(6, ". . 1 2 3 4 5")});
    // SOA and NS come first, the rest follow by type number (A 1, MX 15, TXT 16), and each RRSIG
    // comes straight after the type it covers and not at its own number, 46.
    std::vector<std::string> expect = {"SOA", "RRSIG/SOA", "NS", "RRSIG/NS ",
                                       "A",   "RRSIG/A 8", "MX", "TXT"};
    EXPECT_EQ(types_of(dump(db, &dns_master_style_simple)), expect);
}

TEST_F(Dump, SeventyRdatasetsAreSortedInBatchesOf64) {
    FakeDb db("example.", false);
    // Stored in falling type order: the first batch holds types 70..7,
    // the second 6..1, each sorted on its own.
    for (unsigned t = 70; t >= 1; t--)
        db.add("x.example.", static_cast<dns_rdatatype_t>(1000 + t), 60, {bytes{}});
    std::vector<std::string> expect;
    // Types 70 down to 7 are 64 sets and fill the first batch, so TYPE1007 to TYPE1070 come out
    // before TYPE1001 to TYPE1006. Changing the dumper's batch size changes this expected order.
    for (unsigned t = 7; t <= 70; t++) expect.push_back("TYPE" + std::to_string(1000 + t));
    for (unsigned t = 1; t <= 6; t++) expect.push_back("TYPE" + std::to_string(1000 + t));
    EXPECT_EQ(types_of(dump(db, &dns_master_style_simple)), expect);
}

TEST_F(Dump, CacheDumpHasDateTrustAndNegativeEntries) {
    FakeDb db(".", true);
    db.add("a.example.", dns_rdatatype_a, 300, {rd(1, "192.0.2.1")}, 0, dns_trust_answer);
    bytes block = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 6, 5, 0, 1};
    bytes soa = rd(6, "ns.example. host.example. 1 2 3 4 5");
    // The record data is preceded by its length in two bytes, high byte first. This SOA takes 12 +
    // 14 bytes of names and 20 of numbers, 46 in all, so the bytes are 0 and 46.
    block.push_back(static_cast<unsigned char>(soa.size() >> 8));
    block.push_back(static_cast<unsigned char>(soa.size()));
    block.insert(block.end(), soa.begin(), soa.end());
    // Type 0 with covers AAAA makes this a negative entry, which the cache style prints as \-AAAA;
    // the attribute turns the remark into NXDOMAIN.
    db.add("nx.example.", 0, 300, {block}, dns_rdatatype_aaaa, dns_trust_authauthority,
           DNS_RDATASETATTR_NXDOMAIN);
    std::string text = dump(db, &dns_master_style_cache);
    // "$DATE ", 14 digits and a newline make 21 characters. The check is fatal because the lines
    // below index and cut the text at those positions.
    ASSERT_GE(text.size(), 21u);
    EXPECT_EQ(text.substr(0, 6), "$DATE ");
    // The date depends on the clock, so only its form is tested: digits from position 6 to 19 and
    // something else at 20.
    EXPECT_EQ(text.find_first_not_of("0123456789", 6), 20u) << text;
    EXPECT_EQ(text[20], '\n');
    EXPECT_EQ(text.substr(21),
              "; answer\n"
              "a.example.\t\t300\tIN A\t192.0.2.1\n"
              "; authauthority\n"
              "nx.example.\t\t300\t\\-AAAA\t;-$NXDOMAIN\n"
              "; example. SOA ns.example. host.example. 1 2 3 4 5\n");
    // Without the negative-cache flag only the trust line of the entry is
    // left.
    std::string plain_text = dump(db, &dns_master_style_full);
    EXPECT_EQ(plain_text.find("NXDOMAIN"), std::string::npos) << plain_text;
}

TEST_F(Dump, SkippedNegativeEntryDoesNotTakeTheOwnerAway) {
    // Negative entries sort before A; when they are not written, the A
    // line must still carry its owner, or it would read back under the
    // previous node's name.
    FakeDb db(".", true);
    db.add("a.example.", dns_rdatatype_a, 300, {rd(1, "192.0.2.1")});
    db.add("b.example.", dns_rdatatype_a, 300, {rd(1, "192.0.2.2")});
    db.add("b.example.", 0, 300, {bytes{0, 0, 0, 5, 0, 0}}, dns_rdatatype_mx);
    std::string text = dump(db, &dns_master_style_default);
    // The leading newline in the search ties the owner to the start of a line. Names are relative
    // to the root origin here, so b.example has no final dot.
    EXPECT_NE(text.find("\nb.example\t\tA\t192.0.2.2\n"), std::string::npos) << text;
}

TEST_F(Dump, ResignTimes) {
    FakeDb db("example.", false);
    db.add("example.", dns_rdatatype_a, 300, {rd(1, "192.0.2.1")}, 0, dns_trust_ultimate,
           DNS_RDATASETATTR_RESIGN);
    db.add("example.", dns_rdatatype_txt, 300, {rd(16, "x")});
    // Both sets carry the same time, 1893456000, from rds_current, but only the A set has the
    // attribute, so one resign line appears, after that set's records.
    EXPECT_EQ(dump(db, &dns_master_style_full),
              "example.\t\t\t\t      300 IN A\t\t192.0.2.1\n"
              "; resign=20300101000000\n"
              "example.\t\t\t\t      300 IN TXT\t\"x\"\n");
}

TEST_F(Dump, RawForm) {
    FakeDb empty(".", false);
    std::string raw = dump(empty, &dns_master_style_default, dns_masterformat_raw);
    // With no nodes the raw form is just its 12-byte header.
    ASSERT_EQ(raw.size(), 12u);
    // Only the first 8 header bytes are compared; the last 4 are left unchecked.
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char *>(raw.data()), 8), "0000000200000000");

    FakeDb db(".", false);
    db.add("a.", dns_rdatatype_a, 3600, {rd(1, "192.0.2.1")});
    raw = dump(db, &dns_master_style_default, dns_masterformat_raw);
    // The length field counts itself: 4 + 2 + 2 + 2 + 4 + 4 + 2 + 3 + 2 + 4 = 29, which is 0x1d.
    // The TTL 3600 appears as 00000e10, and the owner a. as three bytes, 016100, after its length.
    ASSERT_EQ(raw.size(), 12u + 29u);
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char *>(raw.data()) + 12, 29),
              "0000001d"
              "0001"
              "0001"
              "0000"
              "00000e10"
              "00000001"
              "0003"
              "016100"
              "0004"
              "c0000201");
}

TEST_F(Dump, FileReplacesTargetOnlyWhenComplete) {
    FakeDb db("example.", false);
    small_zone(db);
    std::string target = dir + "/zone.db";
    spit(target, "old contents\n");

    EXPECT_EQ(dns_master_dump(mctx, db.db(), nullptr, &dns_master_style_default, target.c_str()),
              OMU_R_SUCCESS);
    // A stream dump of the same database serves as the expected text, so this checks the file
    // handling and not the format again.
    std::string expect = dump(db, &dns_master_style_default);
    EXPECT_EQ(slurp(target), expect);
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"zone.db"});
    db.expect_balanced();

    // A database failure half-way: the old file stays, no temporary file
    // is left behind.
    spit(target, "old contents\n");
    // Index 2 is empty.example., after example. and a.b.example., so two nodes have been dumped
    // when the error comes and www is still to follow.
    db.fail_at = 2;
    EXPECT_EQ(dns_master_dump(mctx, db.db(), nullptr, &dns_master_style_default, target.c_str()),
              OMU_R_IOERROR);
    EXPECT_EQ(slurp(target), "old contents\n");
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"zone.db"});
    db.expect_balanced();
    db.fail_at = -1;

    // The rename cannot replace a directory: the temporary file goes.
    std::string blocked = dir + "/blocked";
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    spit(blocked + "/keep", "x");
    EXPECT_NE(dns_master_dump(mctx, db.db(), nullptr, &dns_master_style_default, blocked.c_str()),
              OMU_R_SUCCESS);
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"blocked", "zone.db"}));
    // TearDown removes subdirectories with rmdir, which works only on empty ones.
    unlink((blocked + "/keep").c_str());

    // No directory to put the temporary file in: nothing is created.
    std::string nowhere = dir + "/missing/zone.db";
    EXPECT_NE(dns_master_dump(mctx, db.db(), nullptr, &dns_master_style_default, nowhere.c_str()),
              OMU_R_SUCCESS);
    db.expect_balanced();
}

TEST_F(Dump, WriteFailureLeavesTargetAndNoTemporaryFile) {
    FakeDb db("example.", false);
    // Enough text that it cannot all sit in the stream's buffer.
    std::vector<bytes> many;
    // Each record prints at least 62 characters of quoted text, so 400 of them give more than
    // 24,000, well past the 8192-byte limit set below.
    for (int i = 0; i < 400; i++)
        many.push_back(rd(16, "\"" + std::string(60, 'a' + i % 26) + "\""));
    db.add("big.example.", dns_rdatatype_txt, 60, many);
    std::string target = dir + "/zone.db";
    spit(target, "old contents\n");

    // Writes past the file-size limit fail (EFBIG) instead of killing us.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ign = {}, oldact = {};
    // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns
    // an error the dumper can handle.
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ign, &oldact), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered, so an unprivileged process can raise it again.
    small.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked later, so that a failed check cannot return while the limit
    // is still in force.
    omu_result_t result =
        dns_master_dump(mctx, db.db(), nullptr, &dns_master_style_default, target.c_str());
    // The limit goes back before the signal handler does; in the other order a write in between
    // could still kill the process. It holds for the whole process, so it must be lifted before
    // the test writes anything else.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &oldact, nullptr), 0);

    EXPECT_NE(result, OMU_R_SUCCESS);
    EXPECT_EQ(slurp(target), "old contents\n");
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"zone.db"});
    db.expect_balanced();
}

TEST_F(Dump, StreamWriteFailureIsReported) {
    FakeDb db("example.", false);
    small_zone(db);
    // On Linux, /dev/full opens normally and fails writes with "no space left". The small zone may
    // fit in the stream's buffer, so the dumper has to flush before it reports success.
    FILE *f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(dns_master_dumptostream(mctx, db.db(), nullptr, &dns_master_style_default, f),
              OMU_R_SUCCESS);
    fclose(f);
    bool reported = false;
    // rfind with position 0 matches at the start only, so this is a prefix test; the reason after
    // the prefix may vary.
    for (const auto &r : unexpected_reports)
        reported = reported || r.rfind("master file write failed: ", 0) == 0;
    EXPECT_TRUE(reported);
    db.expect_balanced();
}

TEST_F(Dump, OneNode) {
    FakeDb db("example.", false);
    small_zone(db);
    Node *apex = db.node("example.");
    std::string file = dir + "/node.txt";
    // The caller supplies the version here, so no version is opened and versions_open stays 0
    // throughout.
    EXPECT_EQ(dns_master_dumpnode(mctx, db.db(), &db.version_token, apex, apex->name->name,
                                  &dns_master_style_simple, file.c_str()),
              OMU_R_SUCCESS);
    EXPECT_EQ(types_of(slurp(file)), (std::vector<std::string>{"SOA", "NS", "A", "MX"}));
    // Finding the text at position 0 shows that the output begins with the SOA record, with no
    // directive before it.
    EXPECT_EQ(slurp(file).rfind("example.\t\t3600\tIN SOA\t", 0), 0u);
    std::string nodir = dir + "/missing/node.txt";
    EXPECT_EQ(dns_master_dumpnode(mctx, db.db(), &db.version_token, apex, apex->name->name,
                                  &dns_master_style_simple, nodir.c_str()),
              OMU_R_UNEXPECTED);
    db.expect_balanced();
}

TEST(DumpBudget, AdaptsToTheRequestRate) {
    struct {
        unsigned nodes, pps;
        uint32_t elapsed;
        unsigned expect;
    } cases[] = {
        {100, 0, 0, 200},     {600, 0, 0, 1000},     {100, 100, 20000, 93},
        {100, 50, 20000, 93}, {100, 1000, 500, 112}, {1, 2000000, 1000000, 1},
        {1000, 100, 1, 1000},
    };
    // With no time elapsed the budget doubles up to a ceiling: 100 gives 200, but 600 gives 1000
    // and not 1200. Rates of 50 and 100 both give 93 for the same time, and the result stays at 1
    // or more even for one node at a very high rate.
    for (const auto &c : cases)
        EXPECT_EQ(dns__master_nextbudget(c.nodes, c.pps, c.elapsed), c.expect)
            << c.nodes << " " << c.pps << " " << c.elapsed;
}

// ---------------------------------------------------------------------------
// Incremental dumps.

struct Done {
    // Guards calls and result, which the task's worker thread writes and the test thread reads.
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    // Starts as a failure so that a result nobody delivered cannot pass for success.
    omu_result_t result = OMU_R_FAILURE;
    static void cb(void *arg, omu_result_t result) {
        auto *d = static_cast<Done *>(arg);
        std::lock_guard<std::mutex> g(d->m);
        d->calls++;
        d->result = result;
        // Notified with the mutex held: wait() cannot return, and a Done on the test's stack
        // cannot go away, until this call is over.
        d->cv.notify_all();
    }
    omu_result_t wait() {
        std::unique_lock<std::mutex> g(m);
        // The condition is tested before sleeping, so a callback that ran before wait() was called
        // is not missed.
        cv.wait(g, [&] { return calls > 0; });
        return result;
    }
};

// Holds the task until released, so that what is queued behind it waits.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false, entered = false;
    // Runs as an event on the dump's task and blocks there. Events of one task run one after
    // another, so a dump queued later cannot start until release() is called.
    static void action(omu_task_t *, omu_event_t *event) {
        auto *g = static_cast<Gate *>(event->ev_arg);
        std::unique_lock<std::mutex> l(g->m);
        g->entered = true;
        g->cv.notify_all();
        // Testing open makes it harmless if release() comes before this event has begun to run.
        g->cv.wait(l, [&] { return g->open; });
        l.unlock();
        omu_event_free(&event);
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};

class IncrementalDump : public Dump {
   protected:
    omu_taskmgr_t *taskmgr = nullptr;
    omu_task_t *task = nullptr;
    void SetUp() override {
        Dump::SetUp();
        // Uses the memory context made by Dump::SetUp, which is why the base set-up has to run
        // first.
        ASSERT_EQ(omu_taskmgr_create(mctx, 2, 0, &taskmgr), OMU_R_SUCCESS);
        ASSERT_EQ(omu_task_create(taskmgr, 0, &task), OMU_R_SUCCESS);
    }
    void TearDown() override {
        // The task goes first, then its manager, and then the base class, whose leak check would
        // otherwise find their memory still in use.
        omu_task_detach(&task);
        omu_taskmgr_destroy(&taskmgr);
        Dump::TearDown();
    }
    // The completion callback runs inside the dump's last event, which
    // lets go of the database only after the callback returns: an event
    // queued behind it runs once everything has been given back.
    void settle() {
        // The local Done may live on the stack because this function does not return before the
        // event has signalled it.
        Done after;
        omu_event_t *ev = omu_event_allocate(mctx, nullptr, OMU_EVENTCLASS(5) + 2, settled, &after,
                                             sizeof(omu_event_t));
        ASSERT_NE(ev, nullptr);
        omu_task_send(task, &ev);
        after.wait();
    }
    static void settled(omu_task_t *, omu_event_t *event) {
        Done::cb(event->ev_arg, OMU_R_SUCCESS);
        omu_event_free(&event);
    }
    // 250 owners are more than the 100 nodes of a first quantum, so an incremental dump has to
    // give up the task and continue in a later event.
    void big_zone(FakeDb &db) {
        for (int i = 0; i < 250; i++)
            db.add("n" + std::to_string(i) + ".example.", dns_rdatatype_a, 60,
                   {rd(1, "192.0.2." + std::to_string(i % 250))});
    }
};

TEST_F(IncrementalDump, FileDumpInSeveralQuanta) {
    FakeDb db("example.", false);
    big_zone(db);
    std::string target = dir + "/zone.db";
    Done done;
    dns_dumpctx_t *dctx = nullptr;
    ASSERT_EQ(dns_master_dumpinc(mctx, db.db(), nullptr, &dns_master_style_default, target.c_str(),
                                 task, Done::cb, &done, &dctx),
              DNS_R_CONTINUE);
    ASSERT_NE(dctx, nullptr);
    EXPECT_EQ(dns_dumpctx_db(dctx), db.db());
    // A null version was passed, so this shows that the dump opened the current version when it
    // was created.
    EXPECT_EQ(dns_dumpctx_version(dctx), &db.version_token);
    EXPECT_EQ(done.wait(), OMU_R_SUCCESS);
    // Drops the test's own reference to the context; until then dctx stays valid even if the dump
    // has ended.
    dns_dumpctx_detach(&dctx);
    // The counters in FakeDb are plain integers changed on the worker thread, so they are read
    // only after the dump's last event has finished.
    settle();
    EXPECT_EQ(done.calls, 1);
    // 100 nodes in the first quantum: at least two quanta, each ending
    // with the iterator paused.
    EXPECT_GE(db.pauses, 2);
    db.expect_balanced();
    // Placed after the check of db.pauses, because this synchronous dump pauses the iterator as
    // well and would add to the count.
    EXPECT_EQ(slurp(target), dump(db, &dns_master_style_default));
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"zone.db"});
}

TEST_F(IncrementalDump, StreamDump) {
    FakeDb db("example.", false);
    big_zone(db);
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    Done done;
    dns_dumpctx_t *dctx = nullptr;
    ASSERT_EQ(dns_master_dumptostreaminc(mctx, db.db(), nullptr, &dns_master_style_default, f, task,
                                         Done::cb, &done, &dctx),
              DNS_R_CONTINUE);
    EXPECT_EQ(done.wait(), OMU_R_SUCCESS);
    dns_dumpctx_detach(&dctx);
    // The dump must have let go of the stream before fclose, so the wait for its last event comes
    // first.
    settle();
    db.expect_balanced();
    fclose(f);  // still the caller's
    std::string text(buf, len);
    free(buf);
    EXPECT_EQ(text, dump(db, &dns_master_style_default));
}

TEST_F(IncrementalDump, CancelKeepsOldTargetAndRemovesTemporaryFile) {
    FakeDb db("example.", false);
    big_zone(db);
    std::string target = dir + "/zone.db";
    spit(target, "old contents\n");

    Gate gate;
    omu_event_t *ev = omu_event_allocate(mctx, nullptr, OMU_EVENTCLASS(5) + 1, Gate::action, &gate,
                                         sizeof(omu_event_t));
    ASSERT_NE(ev, nullptr);
    // Sent before the dump is started, so the gate's event is ahead of the dump's in the task's
    // queue.
    omu_task_send(task, &ev);

    Done done;
    dns_dumpctx_t *dctx = nullptr;
    ASSERT_EQ(dns_master_dumpinc(mctx, db.db(), nullptr, &dns_master_style_default, target.c_str(),
                                 task, Done::cb, &done, &dctx),
              DNS_R_CONTINUE);
    // The temporary file exists while the dump is queued.
    EXPECT_EQ(dir_entries(dir).size(), 2u);
    // Cancelled while the gate still holds the task, so the first quantum already finds the
    // request and the result does not depend on timing.
    dns_dumpctx_cancel(dctx);
    gate.release();
    EXPECT_EQ(done.wait(), OMU_R_CANCELED);
    dns_dumpctx_detach(&dctx);
    settle();
    // Cancelling must not add a second completion call; settle() has given a late one time to show
    // itself.
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(slurp(target), "old contents\n");
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"zone.db"});
    db.expect_balanced();
}

}  // namespace
