// Helpers shared by the difference-list and journal tests: memory, names
// and tuples from text, a captured log, zone databases with a counting
// shim over their operation table, temporary directories and file bytes.
#pragma once

#include <dirent.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/lex.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "logfile_testutil.h"

namespace jtest {

using bytes = std::vector<unsigned char>;

// Holds one reference to a memory context for the length of a scope. Copying is deleted because
// two objects holding the same pointer would each detach it, though only one reference was taken.
struct Mem {
    omu_mem_t *mctx = nullptr;
    Mem() { EXPECT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    ~Mem() { omu_mem_detach(&mctx); }
    Mem(const Mem &) = delete;
    Mem &operator=(const Mem &) = delete;
};

// The name member points into fixed, inside the same object, so a copied Name would still point at
// the storage of the one it came from. That is why copying is deleted. Text that does not parse
// fails the test but does not stop it.
struct Name {
    dns_fixedname_t fixed;
    dns_name_t *name;
    explicit Name(const std::string &text = ".") {
        name = dns_fixedname_initname(&fixed);
        omu_buffer_t source;
        omu_buffer_init(&source, const_cast<char *>(text.data()),
                        static_cast<unsigned int>(text.size()));
        // Initialising the buffer only describes the memory. This marks the text as present, and
        // without it the parser would find an empty buffer.
        omu_buffer_add(&source, static_cast<unsigned int>(text.size()));
        // The root is the origin, so a name without its final dot is completed as absolute:
        // "example" and "example." give the same name.
        if (dns_name_fromtext(name, &source, dns_rootname, 0, nullptr) != OMU_R_SUCCESS)
            ADD_FAILURE() << "bad name " << text;
    }
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;
};

// The region carries an explicit length, so the mnemonic is not read as a zero-terminated string.
// An unknown mnemonic fails the test at this point and names itself in the message.
inline dns_rdatatype_t typenum(const std::string &mnemonic) {
    dns_rdatatype_t t = 0;
    omu_textregion_t r;
    r.base = const_cast<char *>(mnemonic.data());
    r.length = static_cast<unsigned int>(mnemonic.size());
    EXPECT_EQ(dns_rdatatype_fromtext(&t, &r), OMU_R_SUCCESS) << mnemonic;
    return t;
}

// Record data in wire form from its text.
inline bytes rdata_wire(omu_mem_t *mctx, const std::string &type, const std::string &text,
                        dns_rdataclass_t rdclass = 1) {
    // Bounds the wire form of one record; data that needs more than 4096 bytes makes the parse
    // fail. The parsed rdata points into this array, so the used part is copied out as bytes
    // before returning.
    unsigned char buf[4096];
    omu_lex_t *lex = nullptr;
    EXPECT_EQ(omu_lex_create(mctx, 256, &lex), OMU_R_SUCCESS);
    std::string copy = text;
    omu_buffer_t source, target;
    omu_buffer_init(&source, copy.data(), static_cast<unsigned int>(copy.size()));
    omu_buffer_add(&source, static_cast<unsigned int>(copy.size()));
    EXPECT_EQ(omu_lex_openbuffer(lex, &source), OMU_R_SUCCESS);
    omu_buffer_init(&target, buf, sizeof(buf));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_result_t result = dns_rdata_fromtext(&rdata, rdclass, typenum(type), lex, dns_rootname, 0,
                                             mctx, &target, nullptr);
    EXPECT_EQ(result, OMU_R_SUCCESS) << type << " " << text;
    // The lexer reads from source, which lies over copy, so it is destroyed while both still
    // exist.
    omu_lex_destroy(&lex);
    return bytes(buf, buf + omu_buffer_usedlength(&target));
}

// A tuple from text; the caller owns it.
inline dns_difftuple_t *tuple(omu_mem_t *mctx, dns_diffop_t op, const std::string &owner,
                              dns_ttl_t ttl, const std::string &type, const std::string &text,
                              dns_rdataclass_t rdclass = 1) {
    // Both n and wire end with this function while the tuple lives on, so this relies on
    // dns_difftuple_create copying the name and the data into the tuple.
    Name n(owner);
    bytes wire = rdata_wire(mctx, type, text, rdclass);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_region_t r;
    r.base = wire.data();
    r.length = static_cast<unsigned int>(wire.size());
    dns_rdata_fromregion(&rdata, rdclass, typenum(type), &r);
    dns_difftuple_t *t = nullptr;
    EXPECT_EQ(dns_difftuple_create(mctx, op, n.name, ttl, &rdata, &t), OMU_R_SUCCESS);
    return t;
}

// Builds the tuple from the diff's own memory context, the one dns_diff_clear will free it to. The
// append takes over the tuple and keeps it in call order without cancelling opposites, so adding
// and then deleting one record leaves two tuples.
inline void add(dns_diff_t *diff, dns_diffop_t op, const std::string &owner, dns_ttl_t ttl,
                const std::string &type, const std::string &text, dns_rdataclass_t rdclass = 1) {
    dns_difftuple_t *t = tuple(diff->mctx, op, owner, ttl, type, text, rdclass);
    dns_diff_append(diff, &t);
}

// Only the serial varies, so two results with different serials differ in nothing else. For 7 the
// text is "ns.example. host.example. 7 3600 600 86400 300".
inline std::string soa(omu_uint32_t serial) {
    return "ns.example. host.example. " + std::to_string(serial) + " 3600 600 86400 300";
}

inline size_t count(dns_diff_t *diff) {
    size_t n = 0;
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr; t = OMU_LIST_NEXT(t, link))
        n++;
    return n;
}

// Everything logged through the DNS library's context while alive. The
// logging context is made once per process (its category tables can be
// registered only once) and its stream emptied for each capture.
class LogCapture {
   public:
    // Captures share one stream and one context, so use one at a time: a second would empty the
    // first one's text, and whichever ends first turns logging off for both.
    explicit LogCapture(unsigned int debuglevel = 0) {
        State &st = state();
        // Text still buffered from an earlier capture must reach the file before the truncation,
        // or it would be written afterwards and show up in this one. The rewind then makes new
        // output start at offset zero.
        fflush(st.log.stream);
        EXPECT_EQ(ftruncate(fileno(st.log.stream), 0), 0);
        rewind(st.log.stream);
        omu_log_setdebuglevel(st.log.lctx, debuglevel);
        dns_log_setcontext(st.log.lctx);
    }
    ~LogCapture() { dns_log_setcontext(nullptr); }
    // Returns what has been logged so far and can be called repeatedly. The position after the
    // flush is taken as the length, that many bytes are read from the start, and the final seek
    // puts the stream back at the end so later messages are appended instead of overwriting.
    std::string text() {
        FILE *f = state().log.stream;
        fflush(f);
        long end = ftell(f);
        rewind(f);
        std::string s;
        for (long i = 0; i < end; i++) {
            int c = fgetc(f);
            if (c == EOF) break;
            s += char(c);
        }
        fseek(f, 0, SEEK_END);
        return s;
    }
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    size_t occurrences(const std::string &what) {
        std::string s = text();
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
        return n;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

   private:
    struct State {
        omu_mem_t *lmctx = nullptr;
        LogFile log;
        State() {
            EXPECT_EQ(omu_mem_create(0, 0, &lmctx), OMU_R_SUCCESS);
            log.open(lmctx, OMU_LOG_DYNAMIC, OMU_LOG_PRINTMODULE | OMU_LOG_PRINTLEVEL);
        }
    };
    static State &state() {
        static State *s = new State();  // lives for the whole process
        return *s;
    }
};

// Messages sent to the unexpected-error hook while alive.
class UnexpectedCapture {
   public:
    UnexpectedCapture() {
        messages().clear();
        omu_error_setunexpected(&hook);
    }
    ~UnexpectedCapture() { omu_error_setunexpected(nullptr); }
    // Static because the hook is a plain function with no object to reach. The list is emptied
    // when a capture starts, not when it ends, so messages can still be read after the capture is
    // gone.
    static std::vector<std::string> &messages() {
        static std::vector<std::string> m;
        return m;
    }

   private:
    static void hook(const char *, int, const char *format, va_list args) {
        // Longer messages are cut to 511 characters plus the terminator.
        char buf[512];
        vsnprintf(buf, sizeof(buf), format, args);
        messages().push_back(buf);
    }
};

// A zone database of class IN with an SOA of the given serial at its apex.
// Its operation table is a copy of the tree database's with counting
// wrappers round adds, subtracts, NSEC3 node lookups and signing times.
struct Zone;
// What the wrappers in Zone record. Entry i of add_ttls belongs to entry i of adds, as both are
// pushed in the same call.
struct Calls {
    std::vector<std::pair<dns_rdatatype_t, unsigned int>> adds;  // type, records
    std::vector<dns_ttl_t> add_ttls;
    int subtracts = 0;
    int nsec3nodes = 0;
    std::vector<omu_stdtime_t> signingtimes;
    omu_result_t add_answer = OMU_R_SUCCESS;  // when set, adds answer this untried
};

// The wrappers are captureless so that they convert to plain function pointers, and they find
// their counters here. With two Zones alive, operations on either are recorded in the newer one's
// calls, and destroying either stops the recording for both.
inline Calls *&current_calls() {
    static Calls *c = nullptr;
    return c;
}
inline dns_dbmethods_t &rbt_methods() {
    static dns_dbmethods_t m;
    return m;
}

struct Zone {
    dns_db_t *db = nullptr;
    dns_dbmethods_t methods;
    Calls calls;

    // A serial of 0 skips the first commit and leaves the database empty, with no SOA or NS.
    Zone(omu_mem_t *mctx, const std::string &origin = "example.", omu_uint32_t serial = 1) {
        Name o(origin);
        EXPECT_EQ(dns_db_create(mctx, "rbt", o.name, dns_dbtype_zone, 1, 0, nullptr, &db),
                  OMU_R_SUCCESS);
        // Must be copied before db->methods is redirected below. Taken afterwards, it would hold
        // the wrappers, and each would call itself without end.
        rbt_methods() = *db->methods;
        methods = *db->methods;
        methods.addrdataset = [](dns_db_t *d, dns_dbnode_t *node, dns_dbversion_t *ver,
                                 omu_stdtime_t now, dns_rdataset_t *rds, unsigned int options,
                                 dns_rdataset_t *added) {
            if (current_calls() != nullptr) {
                // Recorded before the outcome is known, so failed adds are listed too. With
                // add_answer set, the database is never touched.
                current_calls()->adds.emplace_back(rds->type, dns_rdataset_count(rds));
                current_calls()->add_ttls.push_back(rds->ttl);
                if (current_calls()->add_answer != OMU_R_SUCCESS)
                    return current_calls()->add_answer;
            }
            return rbt_methods().addrdataset(d, node, ver, now, rds, options, added);
        };
        methods.subtractrdataset = [](dns_db_t *d, dns_dbnode_t *node, dns_dbversion_t *ver,
                                      dns_rdataset_t *rds, unsigned int options,
                                      dns_rdataset_t *newrds) {
            if (current_calls() != nullptr) current_calls()->subtracts++;
            return rbt_methods().subtractrdataset(d, node, ver, rds, options, newrds);
        };
        methods.findnsec3node = [](dns_db_t *d, const dns_name_t *name, omu_boolean_t create,
                                   dns_dbnode_t **nodep) {
            if (current_calls() != nullptr) current_calls()->nsec3nodes++;
            return rbt_methods().findnsec3node(d, name, create, nodep);
        };
        methods.setsigningtime = [](dns_db_t *d, dns_rdataset_t *rds, omu_stdtime_t resign) {
            if (current_calls() != nullptr) current_calls()->signingtimes.push_back(resign);
            // This table entry may be null; the time has been recorded by then and the call
            // reports success.
            if (rbt_methods().setsigningtime == nullptr) return OMU_R_SUCCESS;
            return rbt_methods().setsigningtime(d, rds, resign);
        };
        db->methods = &methods;
        current_calls() = &calls;
        if (serial != 0) {
            dns_diff_t diff;
            dns_diff_init(mctx, &diff);
            add(&diff, DNS_DIFFOP_ADD, origin, 3600, "SOA", soa(serial));
            add(&diff, DNS_DIFFOP_ADD, origin, 3600, "NS", "ns.example.");
            commit(&diff);
            dns_diff_clear(&diff);
            // Drops what the setup commit recorded, so a test starts from empty lists and zero
            // counters.
            calls = Calls();
        }
    }
    ~Zone() {
        current_calls() = nullptr;
        if (db != nullptr) {
            // The table in use is a member of this object, so the database is pointed back at the
            // static copy in case another reference keeps it alive after the detach.
            db->methods = &rbt_methods();
            dns_db_detach(&db);
        }
    }
    // Applies the diff in a new version that is kept only on success, so a failed diff leaves the
    // current version as it was. The diff stays with the caller, who still has to clear it.
    omu_result_t commit(dns_diff_t *diff) {
        dns_dbversion_t *ver = nullptr;
        EXPECT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        omu_result_t result = dns_diff_apply(diff, db, ver);
        dns_db_closeversion(db, &ver, result == OMU_R_SUCCESS);
        return result;
    }
    // Reads the current version, which is closed without committing since nothing was changed. A
    // zone with no SOA fails the test and yields 0.
    omu_uint32_t serial() {
        dns_dbversion_t *ver = nullptr;
        dns_db_currentversion(db, &ver);
        omu_uint32_t s = 0;
        EXPECT_EQ(dns_db_getsoaserial(db, ver, &s), OMU_R_SUCCESS);
        dns_db_closeversion(db, &ver, false);
        return s;
    }
    // The records of one name and type in the current version, as text.
    std::vector<std::string> records(const std::string &owner, const std::string &type,
                                     bool nsec3 = false, dns_rdatatype_t covers = 0,
                                     dns_ttl_t *ttl = nullptr) {
        // Stays empty both when the name has no node and when the node lacks the type; ttl is left
        // unwritten in either case.
        std::vector<std::string> out;
        Name n(owner);
        dns_dbnode_t *node = nullptr;
        // Passing false keeps the lookup from creating a missing node. The NSEC3 lookup goes
        // through the wrapped table and so raises nsec3nodes itself; read that counter before
        // calling this with nsec3 set.
        omu_result_t result = nsec3 ? dns_db_findnsec3node(db, n.name, false, &node)
                                    : dns_db_findnode(db, n.name, false, &node);
        if (result != OMU_R_SUCCESS) return out;
        dns_dbversion_t *ver = nullptr;
        dns_db_currentversion(db, &ver);
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        if (dns_db_findrdataset(db, node, ver, typenum(type), covers, 0, &rds, nullptr) ==
            OMU_R_SUCCESS) {
            if (ttl != nullptr) *ttl = rds.ttl;
            for (omu_result_t r = dns_rdataset_first(&rds); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(&rds)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(&rds, &rdata);
                char buf[2048];
                omu_buffer_t b;
                // One byte is held back for the zero written after the text, which
                // dns_rdata_totext does not add.
                omu_buffer_init(&b, buf, sizeof(buf) - 1);
                EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &b), OMU_R_SUCCESS);
                buf[omu_buffer_usedlength(&b)] = 0;
                out.push_back(buf);
            }
            // The rdataset refers to data held by the node, so it is released before the version
            // and the node. This sits inside the branch because it was only associated if the
            // lookup succeeded.
            dns_rdataset_disassociate(&rds);
        }
        dns_db_closeversion(db, &ver, false);
        dns_db_detachnode(db, &node);
        return out;
    }
    Zone(const Zone &) = delete;
    Zone &operator=(const Zone &) = delete;
};

// A fresh directory under the build tree, removed with its files.
struct TempDir {
    std::string path;
    TempDir() {
        std::string t = "/tmp/jtest.XXXXXX";
        // mkdtemp replaces the X characters in place, so t holds the real name only after this
        // call.
        char *p = mkdtemp(t.data());
        EXPECT_NE(p, nullptr);
        path = t;
    }
    // Removes only entries directly inside the directory. unlink does not remove directories, so a
    // test that makes a subdirectory must delete it first or rmdir will fail.
    ~TempDir() {
        DIR *d = opendir(path.c_str());
        if (d != nullptr) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") unlink((path + "/" + n).c_str());
            }
            closedir(d);
        }
        rmdir(path.c_str());
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// A file that cannot be opened gives an empty result, just like an empty file; exists tells the
// two apart.
inline bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces any earlier content. The stream is closed on return, so a read_file that follows sees
// the new bytes.
inline void write_file(const std::string &path, const bytes &b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// True for directories as well as files, and false whenever stat fails for whatever reason.
inline bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace jtest
