// The text zone-file reader: what reaches the add callback (owners, TTLs,
// grouping, glue order), the zone checks and their messages, the
// directives and include levels, $GENERATE, incremental loads in quanta,
// and the fixture corpus under data/master/.
#include <dirent.h>
#include <dns/callbacks.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/time.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/task.h>
#include <omu/time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "master/master_p.h"

namespace {

// One memory context serves the whole test program. It is made on the first call, and the result
// texts are registered in the same step, so any test that has loaded something can turn a result
// into text. Nothing here destroys it.
omu_mem_t *mctx() {
    static omu_mem_t *m = [] {
        omu_mem_t *c = nullptr;
        if (omu_mem_create(0, 0, &c) != OMU_R_SUCCESS) abort();
        dns_result_register();
        return c;
    }();
    return m;
}

// The text comes without the final dot for names below the root, which is why expected owners read
// "a.example" and not "a.example.".
std::string name_text(const dns_name_t *name) {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, buf, sizeof(buf));
    return buf;
}

std::string type_text(dns_rdatatype_t t) {
    char buf[DNS_RDATATYPE_FORMATSIZE];
    dns_rdatatype_format(t, buf, sizeof(buf));
    return buf;
}

// Collects what a load hands over: one entry per add call, the flattened
// records, and every message.
struct collector {
    // The constructor stores this object's address in the callback block, so a collector is passed
    // by reference; a copy would still report into the object it was copied from.
    dns_rdatacallbacks_t cb;
    std::vector<std::string> adds;     // "owner TYPE ttl" per add call
    std::vector<std::string> records;  // "owner ttl TYPE data" per record
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    // attributes and resigns get one entry per add call, like adds, so index i means the same
    // record set in all three.
    std::vector<unsigned int> attributes;
    std::vector<omu_stdtime_t> resigns;
    // It is returned after the set has been recorded, so a refused set still shows up in adds and
    // records.
    omu_result_t fail_with = OMU_R_SUCCESS;  // the add callback's answer
    std::string canonical;                   // owner ttl class type hex, for the driver

    collector() {
        cb.add = add;
        cb.error = error;
        cb.warn = warn;
        cb.add_private = this;
        cb.error_private = this;
        cb.warn_private = this;
    }

    // Flattens one record set. The covered type is shown only when it is set, so signatures appear
    // as "RRSIG(NS)" while other types stay bare.
    static omu_result_t add(void *arg, dns_name_t *owner, dns_rdataset_t *rds) {
        collector *c = static_cast<collector *>(arg);
        std::string covers = rds->covers != 0 ? "(" + type_text(rds->covers) + ")" : "";
        c->adds.push_back(name_text(owner) + " " + type_text(rds->type) + covers + " " +
                          std::to_string(rds->ttl));
        c->attributes.push_back(rds->attributes);
        c->resigns.push_back(rds->resign);
        EXPECT_EQ(rds->trust, dns_trust_ultimate);
        for (omu_result_t r = dns_rdataset_first(rds); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(rds)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(rds, &rdata);
            // One byte is held back from the buffer, so the terminator written at text[b.used]
            // fits even when the text fills all the space offered.
            char text[70000];
            omu_buffer_t b;
            omu_buffer_init(&b, text, sizeof(text) - 1);
            // No origin is passed, so names inside the data print in full with their final dot, as
            // in "CNAME a.sub.example.", unlike the owner in front of them.
            EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &b), OMU_R_SUCCESS);
            text[b.used] = '\0';
            c->records.push_back(name_text(owner) + " " + std::to_string(rds->ttl) + " " +
                                 type_text(rds->type) + " " + text);
            // owner (lower case, absolute) ttl class type wire-hex
            std::string o = name_text(owner);
            std::transform(o.begin(), o.end(), o.begin(), ::tolower);
            // The formatted owner lacks its final dot, so it is added here; a text that already
            // ends in one is left alone to avoid doubling it.
            if (o.empty() || o.back() != '.') o += ".";
            char head[64];
            snprintf(head, sizeof(head), " %u %u %u ", rds->ttl, rds->rdclass, rds->type);
            c->canonical += o + head;
            for (unsigned int i = 0; i < rdata.length; i++) {
                char h[3];
                snprintf(h, sizeof(h), "%02x", rdata.data[i]);
                c->canonical += h;
            }
            c->canonical += "\n";
        }
        return c->fail_with;
    }
    // Formats into a fixed buffer, so a message longer than 4095 characters is stored cut short.
    static void vput(std::vector<std::string> &v, const char *fmt, va_list ap) {
        char buf[4096];
        vsnprintf(buf, sizeof(buf), fmt, ap);
        v.push_back(buf);
    }
    // Unlike add, this callback gets the callback block itself as its first argument, so the
    // collector is found through error_private. The format attribute lets the compiler check the
    // loader's arguments against the format string.
    __attribute__((format(printf, 2, 3))) static void error(dns_rdatacallbacks_t *cb,
                                                            const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        vput(static_cast<collector *>(cb->error_private)->errors, fmt, ap);
        va_end(ap);
    }
    __attribute__((format(printf, 2, 3))) static void warn(dns_rdatacallbacks_t *cb,
                                                           const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        vput(static_cast<collector *>(cb->warn_private)->warnings, fmt, ap);
        va_end(ap);
    }

    // For tests where the order of delivery is not the point. It sorts a copy, so records keeps
    // the order in which the loader handed them over.
    std::vector<std::string> sorted() const {
        std::vector<std::string> v = records;
        std::sort(v.begin(), v.end());
        return v;
    }
    bool said(const std::vector<std::string> &v, const std::string &part) const {
        for (const auto &s : v)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
    bool error_has(const std::string &part) const { return said(errors, part); }
    bool warning_has(const std::string &part) const { return said(warnings, part); }
};

// Text without a final dot is completed with the root, so "example" and "example." give the same
// name. No target buffer is passed, so the name must bring its own storage, as those from
// dns_fixedname_initname do.
omu_result_t set_name(dns_name_t *name, const char *text) {
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
    // Initialising the buffer only sets its size; adding the length marks the bytes as filled, and
    // without that the parser would find no text to read.
    omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
    return dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
}

// The zone top and the starting origin of a load. Both pointers lead into the fixed names of the
// same object, so it must outlive the load and must not be copied. Without a second argument the
// origin is the zone itself.
struct names {
    dns_fixedname_t ftop, forigin;
    dns_name_t *top, *origin;
    explicit names(const char *zone = "example.", const char *orig = nullptr) {
        top = dns_fixedname_initname(&ftop);
        origin = dns_fixedname_initname(&forigin);
        EXPECT_EQ(set_name(top, zone), OMU_R_SUCCESS) << zone;
        EXPECT_EQ(set_name(origin, orig != nullptr ? orig : zone), OMU_R_SUCCESS);
    }
};

// Loads text in class 1 (IN) and returns the loader's result, with everything else left in c. The
// buffer wants writable memory, hence the copy; it may be local because the load is over when the
// call returns. Messages about such a load name a "buffer-" source in place of a file.
omu_result_t load_text(const std::string &text, collector &c, unsigned int options = 0,
                       const char *zone = "example.") {
    names n(zone);
    std::string copy = text;
    omu_buffer_t b;
    omu_buffer_init(&b, copy.data(), static_cast<unsigned int>(copy.size()));
    omu_buffer_add(&b, static_cast<unsigned int>(copy.size()));
    return dns_master_loadbuffer(&b, n.top, n.origin, 1, options, &c.cb, mctx());
}

// A scratch directory for file fixtures, removed with the object.
struct tempdir {
    std::string path;
    tempdir() {
        // This has to be a writable array, not a pointer to a literal, because mkdtemp replaces
        // the X characters in place.
        char tmpl[] = "/tmp/master_test.XXXXXX";
        char *p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p != nullptr ? p : "/tmp";
    }
    ~tempdir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << path;
    }
    std::string write(const std::string &name, const std::string &content) const {
        std::string file = path + "/" + name;
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the content is on disk before the path is returned.
        std::ofstream(file) << content;
        return file;
    }
};

omu_result_t load_file(const std::string &file, collector &c, unsigned int options = 0,
                       const char *zone = "example.") {
    names n(zone);
    return dns_master_loadfile(file.c_str(), n.top, n.origin, 1, options, &c.cb, mctx());
}

// Runs an incremental load of a buffer on a task and waits for done.
struct incload {
    omu_taskmgr_t *mgr = nullptr;
    omu_task_t *task = nullptr;
    // Guards done_calls and result, which done sets on a task thread while the test's thread
    // waits.
    std::mutex m;
    std::condition_variable cv;
    // This is not reset between runs, so an incload serves one load: a second run would find the
    // count above zero and return from wait() before its own load had ended.
    int done_calls = 0;
    omu_result_t result = OMU_R_SUCCESS;

    incload() {
        EXPECT_EQ(omu__taskmgr_create(mctx(), 1, 0, &mgr), OMU_R_SUCCESS);
        EXPECT_EQ(omu__task_create(mgr, 0, &task), OMU_R_SUCCESS);
    }
    ~incload() {
        // The task belongs to the manager, so the reference to it is given up before the manager
        // is destroyed.
        omu__task_detach(&task);
        omu__taskmgr_destroy(&mgr);
    }
    // Completion callback of the load. It notifies with the mutex held, so wait() cannot return,
    // and the test cannot go on to destroy this object, before the notification has been made.
    static void done(void *arg, omu_result_t r) {
        incload *l = static_cast<incload *>(arg);
        std::lock_guard<std::mutex> g(l->m);
        l->done_calls++;
        l->result = r;
        l->cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(m);
        // The count is the condition, so a load that finished before the wait began is noticed as
        // well and no wake-up is lost.
        cv.wait(g, [&] { return done_calls > 0; });
    }
    // Returns the load's final result, whether it came from the call itself or later through done.
    // The names, the text copy and the buffer are locals that the load goes on using from the
    // task, so the function must not return between DNS_R_CONTINUE and the call of done.
    omu_result_t run(const std::string &text, collector &c, unsigned int options = 0,
                     bool cancel_first = false) {
        names n;
        std::string copy = text;
        omu_buffer_t b;
        omu_buffer_init(&b, copy.data(), static_cast<unsigned int>(copy.size()));
        omu_buffer_add(&b, static_cast<unsigned int>(copy.size()));
        dns_loadctx_t *lctx = nullptr;
        // To cancel before the first quantum, an event that waits for the
        // cancel is queued on the task first: the task runs its events in
        // order, so the load's first quantum comes after it, whichever
        // worker is free.
        struct gate {
            std::mutex m;
            std::condition_variable cv;
            bool open = false, finished = false;
            static void action(omu_task_t *, omu_event_t *event) {
                // The argument is read before the event is freed, since it is stored inside the
                // event.
                auto *g = static_cast<gate *>(event->ev_arg);
                omu_event_free(&event);
                std::unique_lock<std::mutex> l(g->m);
                g->cv.wait(l, [&] { return g->open; });
                g->finished = true;
                g->cv.notify_all();
            }
        } g;
        if (cancel_first) {
            omu_event_t *ev = omu_event_allocate(mctx(), nullptr, OMU_EVENTCLASS(5) + 1,
                                                 gate::action, &g, sizeof(omu_event_t));
            EXPECT_NE(ev, nullptr);
            omu__task_send(task, &ev);
        }
        // DNS_R_CONTINUE means the load was accepted and goes on in the task, with done still to
        // come. With any other result there is nothing to wait for.
        omu_result_t r = dns_master_loadbufferinc(&b, n.top, n.origin, 1, options, &c.cb, task,
                                                  done, this, &lctx, mctx());
        if (cancel_first) {
            // The gate is still shut here, so the cancel is in place before the load's first
            // quantum can run.
            if (r == DNS_R_CONTINUE) dns_loadctx_cancel(lctx);
            std::unique_lock<std::mutex> l(g.m);
            // The gate is opened even when the load did not start; otherwise the event would block
            // the task for good. The wait for finished follows because the event uses g, which
            // lives on this stack frame.
            g.open = true;
            g.cv.notify_all();
            g.cv.wait(l, [&] { return g.finished; });
        }
        if (r != DNS_R_CONTINUE) return r;
        wait();
        // The context is released only after done has run, and the result is then read without the
        // lock because the single call of done lies behind.
        dns_loadctx_detach(&lctx);
        return result;
    }
};

// Gives the moment that many seconds ago as the 14 digits $DATE takes, in the form of
// 20300101000000.
std::string past_date(long seconds) {
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    char text[32];
    omu_buffer_t b;
    omu_buffer_init(&b, text, sizeof(text) - 1);
    EXPECT_EQ(dns_time64_totext(static_cast<omu_int64_t>(now) - seconds, &b), OMU_R_SUCCESS);
    text[b.used] = '\0';
    return text;
}

// ---- Records, TTLs and classes ----

TEST(MasterRead, TtlAndClassInEitherOrderAndDefaultTtl) {
    collector c;
    ASSERT_EQ(load_text("a 300 IN A 10.0.0.1\n"
                        "b IN 300 A 10.0.0.2\n"
                        "$TTL 600\n"
                        "c A 10.0.0.3\n"
                        "d IN A 10.0.0.4\n",
                        c),
              OMU_R_SUCCESS);
    // Each owner has a single set, and a set is handed over once the owner changes or the input
    // ends, so here the delivery order is the file order.
    EXPECT_EQ(c.records,
              (std::vector<std::string>{"a.example 300 A 10.0.0.1", "b.example 300 A 10.0.0.2",
                                        "c.example 600 A 10.0.0.3", "d.example 600 A 10.0.0.4"}));
}

TEST(MasterRead, MissingTtlRulesAndHintFiles) {
    {
        collector c;
        EXPECT_EQ(load_text("a A 10.0.0.1\n", c), DNS_R_NOTTL);
        // A missing TTL is reported through the warning callback although it makes the load fail,
        // so the text is looked for among the warnings.
        EXPECT_TRUE(c.warning_has(":1: no TTL specified; zone rejected"));
        EXPECT_TRUE(c.records.empty());
    }
    {
        collector c;
        EXPECT_EQ(load_text("a A 10.0.0.1\nb A 10.0.0.2\n", c, DNS_MASTER_HINT), OMU_R_SUCCESS);
        // Hint files may leave out TTLs altogether; the records then carry TTL 0.
        EXPECT_EQ(c.sorted(),
                  (std::vector<std::string>{"a.example 0 A 10.0.0.1", "b.example 0 A 10.0.0.2"}));
    }
    {
        // The SOA minimum becomes the default.
        collector c;
        // The SOA numbers are serial 1, refresh 2, retry 3, expire 4 and minimum 77. The SOA has
        // no TTL of its own either, so it takes 77, and so does b after it.
        EXPECT_EQ(load_text("@ SOA ns hm 1 2 3 4 77\nb A 10.0.0.2\n", c), OMU_R_SUCCESS);
        EXPECT_TRUE(c.warning_has(":1: no TTL specified; using SOA MINTTL instead"));
        // "b.example" sorts before the SOA's owner "example", so index 0 is the A record.
        EXPECT_EQ(c.sorted()[0], "b.example 77 A 10.0.0.2");
    }
}

TEST(MasterRead, PriorTtlAndRfc1035Inheritance) {
    collector c;
    ASSERT_EQ(load_text("a 300 A 10.0.0.1\n"
                        "  600 A 10.0.0.2\n"
                        "  A 10.0.0.3\n",
                        c),
              OMU_R_SUCCESS);
    EXPECT_EQ(c.records,
              (std::vector<std::string>{"a.example 300 A 10.0.0.1", "a.example 300 A 10.0.0.2",
                                        "a.example 300 A 10.0.0.3"}));
    // A single add call with three records shows that they were merged into one set, not delivered
    // one by one.
    EXPECT_EQ(c.adds.size(), 1u);
    EXPECT_TRUE(c.warning_has(":2: TTL set to prior TTL (300)"));
    EXPECT_TRUE(c.warning_has(":3: using RFC1035 TTL semantics"));
}

TEST(MasterRead, OwnerGroupingAndSignatureSets) {
    collector c;
    // The %s takes the covered type, so this string is used as a format below. The signatures
    // state 3600 themselves, while $TTL is 1.
    const std::string sig =
        " 3600 RRSIG %s 8 2 3600 20300101000000 20000101000000 1 example. AAAA\n";
    char a[128], ns[128];
    snprintf(a, sizeof(a), sig.c_str(), "A");
    snprintf(ns, sizeof(ns), sig.c_str(), "NS");
    // The TXT line gives no TTL and comes after a signature with 3600, yet it gets 1: once $TTL is
    // given it takes precedence over the last explicit TTL.
    ASSERT_EQ(load_text(std::string("$TTL 1\nw A 10.0.0.1\nw") + a + "w" + ns + " TXT x\n", c),
              OMU_R_SUCCESS);
    // Reverse order of first appearance; one set per covered type.
    EXPECT_EQ(c.adds, (std::vector<std::string>{"w.example TXT 1", "w.example RRSIG(NS) 3600",
                                                "w.example RRSIG(A) 3600", "w.example A 1"}));
}

TEST(MasterRead, GlueComesBeforeItsDelegation) {
    collector c;
    ASSERT_EQ(load_text("$TTL 5\n"
                        "sub NS ns1.sub\n"
                        "    NS ns2.sub\n"
                        "ns1.sub A 10.0.0.1\n"
                        "ns2.sub A 10.0.0.2\n"
                        "        AAAA ::1\n"
                        "other A 10.0.0.3\n",
                        c),
              OMU_R_SUCCESS);
    // The glue names come in file order, but the types within one name are reversed, so AAAA
    // precedes A for ns2.sub. The delegation is held back until its glue is out, and other, which
    // is not glue, closes the group.
    EXPECT_EQ(c.adds, (std::vector<std::string>{"ns1.sub.example A 5", "ns2.sub.example AAAA 5",
                                                "ns2.sub.example A 5", "sub.example NS 5",
                                                "other.example A 5"}));
}

TEST(MasterRead, ZoneChecks) {
    // Each row loads one small zone under the given options. Several rows repeat a text with one
    // more option, so that the pair shows what this option changes.
    struct tcase {
        const char *text;
        unsigned int options;
        omu_result_t result;
        // Null means that no message is looked for in this row.
        const char *message;  // expected in an error or a warning
        // Counts the records that reached the callback, which shows how far the load got. The
        // misplaced SOA at sub ends the load with 1 record, the top SOA; with
        // DNS_MASTER_MANYERRORS the x line is still read, which makes 2. In the first row the
        // blank-owner line after foo.other. is dropped with it, leaving @ and b.
        size_t records;
    } cases[] = {
        {"$TTL 1\n@ A 10.0.0.1\nfoo.other. A 10.0.0.2\n  A 10.0.0.3\nb A 10.0.0.4\n",
         DNS_MASTER_ZONE, OMU_R_SUCCESS, ":3: ignoring out-of-zone data (foo.other)", 2},
        {"$TTL 1\n@ SOA a b 1 2 3 4 5\nsub SOA a b 1 2 3 4 5\nx A 10.0.0.1\n", DNS_MASTER_ZONE,
         DNS_R_NOTZONETOP, ":3: SOA record not at top of zone (sub.example)", 1},
        {"$TTL 1\n@ SOA a b 1 2 3 4 5\nsub SOA a b 1 2 3 4 5\nx A 10.0.0.1\n",
         DNS_MASTER_ZONE | DNS_MASTER_MANYERRORS, DNS_R_NOTZONETOP, "not at top of zone", 2},
        {"  A 10.0.0.1\n", 0, DNS_R_NOOWNER, ":1: no current owner name", 0},
        {"$TTL 1\nm MD a\n", DNS_MASTER_ZONE, DNS_R_OBSOLETE, ":2: type 'MD': obsolete", 0},
        {"$TTL 1\nm MD a\n", DNS_MASTER_ZONE | DNS_MASTER_SLAVE, OMU_R_SUCCESS, nullptr, 1},
        {"$TTL 1\nd NS 10.0.0.1.\n", DNS_MASTER_CHECKNS, OMU_R_SUCCESS,
         ":2: NS record '10.0.0.1.' appears to be an address", 1},
        {"$TTL 1\nd NS 10.0.0.1.\n", DNS_MASTER_CHECKNS | DNS_MASTER_FATALNS, DNS_R_NSISADDRESS,
         ":2: NS record '10.0.0.1.' appears to be an address", 0},
        {"$TTL 1\na CH A 10.0.0.1\n", 0, DNS_R_BADCLASS, ":2: class 'CH' != zone class 'IN'", 0},
        {"$TTL 1\na FOO 1\n", 0, DNS_R_UNKNOWN, ":2: unknown RR type 'FOO'", 0},
        {"$TTL 1\na.*.b A 10.0.0.1\n", DNS_MASTER_CHECKWILDCARD, OMU_R_SUCCESS,
         "ownername 'a.*.b.example' contains an non-terminal wildcard", 1},
        {"$TTL 1\na_b A 10.0.0.1\n", DNS_MASTER_CHECKNAMES, OMU_R_SUCCESS,
         ":2: a_b.example: bad owner name (check-names)", 1},
        {"$TTL 1\na_b A 10.0.0.1\n", DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKNAMESFAIL,
         DNS_R_BADOWNERNAME, ":2: a_b.example: bad owner name (check-names)", 0},
        {"$TTL 1\na A 10.0.0.1 extra\nb A 10.0.0.2\n", DNS_MASTER_MANYERRORS, DNS_R_EXTRATOKEN,
         nullptr, 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        collector c;
        // The text after << is evaluated only when the comparison fails, and it then loads the
        // zone a second time just to name the result.
        EXPECT_EQ(load_text(tc.text, c, tc.options), tc.result)
            << omu_result_totext(load_text(tc.text, c, tc.options));
        // The collector already holds the output of the load above, so the lists are emptied and
        // the zone is loaded afresh; otherwise the count below would cover more than one load.
        c.records.clear();
        c.errors.clear();
        c.warnings.clear();
        (void)load_text(tc.text, c, tc.options);
        if (tc.message != nullptr) {
            // The same finding can be a warning or an error depending on the options, as with
            // DNS_MASTER_CHECKNS alone or together with DNS_MASTER_FATALNS, so both lists are
            // searched.
            EXPECT_TRUE(c.error_has(tc.message) || c.warning_has(tc.message)) << tc.message;
        }
        EXPECT_EQ(c.records.size(), tc.records);
    }
}

TEST(MasterRead, AddFailureEndsTheLoadUnlessManyErrors) {
    const std::string text = "$TTL 1\na A 10.0.0.1\nb A 10.0.0.2\n";
    collector c;
    c.fail_with = OMU_R_NOSPACE;
    EXPECT_EQ(load_text(text, c), OMU_R_NOSPACE);
    EXPECT_EQ(c.adds.size(), 1u);
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_NE(c.errors[0].find("dns_master_load: buffer-"), std::string::npos);
    EXPECT_NE(c.errors[0].find(":2: a.example: ran out of space"), std::string::npos);

    collector m;
    m.fail_with = OMU_R_NOSPACE;
    EXPECT_EQ(load_text(text, m, DNS_MASTER_MANYERRORS), OMU_R_NOSPACE);
    // With DNS_MASTER_MANYERRORS the refusal of a does not stop the load: b is offered too, and
    // the failure is still returned at the end.
    EXPECT_EQ(m.adds.size(), 2u);
}

TEST(MasterRead, ResignMarksEachSignatureSet) {
    collector c;
    names n;
    std::string text =
        "$TTL 1\nw RRSIG A 8 2 1 20300101000100 20000101000000 1 example. AAAA\n"
        "  RRSIG A 8 2 1 20300101000000 20000101000000 1 example. AAAA\n"
        "  RRSIG NS 8 2 1 20300101000200 20000101000000 1 example. AAAA\n"
        "  A 10.0.0.1\n";
    tempdir d;
    std::string f = d.write("sig.db", text);
    // The 100 is the resign interval: each signature set is to be renewed that many seconds before
    // its earliest signature expires.
    ASSERT_EQ(dns_master_loadfile3(f.c_str(), n.top, n.origin, 1, DNS_MASTER_RESIGN, 100, &c.cb,
                                   mctx(), dns_masterformat_text),
              OMU_R_SUCCESS);
    // The four records make three sets, since both RRSIG A lines belong together: RRSIG(A),
    // RRSIG(NS) and A.
    ASSERT_EQ(c.adds.size(), 3u);
    omu_uint32_t t2030 = 1893456000u;  // 2030-01-01 00:00:00 UTC
    for (size_t i = 0; i < c.adds.size(); i++) {
        bool sig = c.adds[i].find("RRSIG") != std::string::npos;
        EXPECT_EQ((c.attributes[i] & DNS_RDATASETATTR_RESIGN) != 0, sig) << c.adds[i];
        if (c.adds[i].find("RRSIG(A)") != std::string::npos) {
            // The set holds expiry times 00:01:00 and 00:00:00. The earlier one counts although it
            // comes second in the file, so the expected value is 1893456000 - 100 = 1893455900.
            EXPECT_EQ(c.resigns[i], t2030 - 100);
        }
        if (c.adds[i].find("RRSIG(NS)") != std::string::npos) {
            // This signature expires two minutes past midnight, which gives 1893456000 + 120 - 100
            // = 1893456020.
            EXPECT_EQ(c.resigns[i], t2030 + 120 - 100);  // 00:02:00
        }
    }
    // The same file without DNS_MASTER_RESIGN must leave the attribute off on every set,
    // signatures included.
    collector plain;
    ASSERT_EQ(dns_master_loadfile(f.c_str(), n.top, n.origin, 1, 0, &plain.cb, mctx()),
              OMU_R_SUCCESS);
    for (unsigned int a : plain.attributes) EXPECT_EQ(a & DNS_RDATASETATTR_RESIGN, 0u);
}

// Past the first array sizes, over current and glue lists at once, the
// lists keep their order.
TEST(MasterRead, PendingArraysGrowInOrder) {
    // ns is the target of this NS record, so its address further down is treated as glue while the
    // sets of the zone top are still pending.
    std::string text = "$TTL 1\n@ NS ns.example.\n";
    // Forty different types make forty more sets at the zone top. Taking i modulo 10 after the
    // fixed 0 gives exactly two hex digits, which is the one octet that "\# 1" announces.
    for (int i = 0; i < 40; i++)
        text += "  TYPE" + std::to_string(1000 + i) + " \\# 1 0" + std::to_string(i % 10) + "\n";
    text += "ns A 10.0.0.1\n";
    // These all have one owner and one type, so a single set grows to 700 records, while the loop
    // after it adds forty further sets to the same glue name.
    for (int i = 0; i < 700; i++) text += "  TXT \"t" + std::to_string(i) + "\"\n";
    for (int i = 0; i < 40; i++) text += "  TYPE" + std::to_string(2000 + i) + " \\# 0\n";
    collector c;
    ASSERT_EQ(load_text(text, c), OMU_R_SUCCESS);
    // One NS, forty types at the top, one A, 700 TXT and forty types at the glue name make 782
    // records.
    ASSERT_EQ(c.records.size(), 1u + 40 + 1 + 700 + 40);
    // Blank-owner lines after the glue name add to the glue; its TXT
    // records keep file order.
    std::vector<std::string> txt;
    for (const auto &r : c.records)
        if (r.find(" TXT ") != std::string::npos) txt.push_back(r);
    ASSERT_EQ(txt.size(), 700u);
    for (int i = 0; i < 700; i++)
        EXPECT_EQ(txt[i], "ns.example 1 TXT \"t" + std::to_string(i) + "\"");
    size_t glue_types = 0;
    // rfind with position 0 is a prefix test. TYPE2000 to TYPE2039 all begin with TYPE20, and the
    // TYPE10xx sets belong to the owner "example", so only the glue types are counted.
    for (const auto &a : c.adds)
        if (a.rfind("ns.example TYPE20", 0) == 0) glue_types++;
    EXPECT_EQ(glue_types, 40u);
    EXPECT_NE(std::find(c.adds.begin(), c.adds.end(), "example NS 1"), c.adds.end());
}

// ---- Directives ----

TEST(MasterDirectives, OriginAndTtl) {
    // Directive words are accepted in lower case. A relative $ORIGIN is completed with the origin
    // in force, giving sub.example, while "other." replaces it, and the CNAME target with its
    // final dot is left alone. The names under other. are accepted because DNS_MASTER_ZONE is not
    // set.
    collector c;
    ASSERT_EQ(load_text("$ttl 60\n$origin sub\na A 10.0.0.1\n$ORIGIN other.\nb A 10.0.0.2\n"
                        "c CNAME a.sub.example.\n",
                        c),
              OMU_R_SUCCESS);
    EXPECT_EQ(c.records,
              (std::vector<std::string>{"a.sub.example 60 A 10.0.0.1", "b.other 60 A 10.0.0.2",
                                        "c.other 60 CNAME a.sub.example."}));
    collector extra;
    // The 60 takes effect before the stray 70 is noticed, so the record after the error still gets
    // TTL 60.
    EXPECT_EQ(load_text("$TTL 60 70\na A 10.0.0.1\n", extra, DNS_MASTER_MANYERRORS),
              DNS_R_EXTRATOKEN);
    EXPECT_EQ(extra.sorted(), (std::vector<std::string>{"a.example 60 A 10.0.0.1"}));
    EXPECT_TRUE(extra.error_has(":1: extra input text"));

    collector big;
    // 3000000000 fits in 32 bits but lies above 2147483647, the largest TTL the DNS allows, so the
    // load goes on with 0 and a warning.
    EXPECT_EQ(load_text("$TTL 3000000000\na A 10.0.0.1\n", big), OMU_R_SUCCESS);
    EXPECT_TRUE(big.warning_has(":1: $TTL 3000000000 > MAXTTL, setting $TTL to 0"));
    EXPECT_EQ(big.records[0], "a.example 0 A 10.0.0.1");
}

// An unknown directive skips its own line; its arguments never become a
// record of an owner named after the word.
TEST(MasterDirectives, UnknownDirectiveSkipsItsLine) {
    collector c;
    EXPECT_EQ(load_text("$TTL 1\n$FOO A 10.0.0.9\nb A 10.0.0.2\n", c, DNS_MASTER_MANYERRORS),
              DNS_R_SYNTAX);
    EXPECT_TRUE(c.error_has(":2: unknown $ directive '$FOO'"));
    EXPECT_EQ(c.sorted(), (std::vector<std::string>{"b.example 1 A 10.0.0.2"}));
}

TEST(MasterDirectives, IncludeLevels) {
    tempdir d;
    // The file begins with a blank owner, which shows that the including file's current owner
    // carries over, and it changes the origin, which must not leak back out.
    d.write("inc.db", "  TXT \"continues\"\nx A 10.0.0.5\n$ORIGIN inner.\ny A 10.0.0.6\n");
    std::string main = d.write("main.db",
                               "$TTL 1\n$ORIGIN sub.example.\nw A 10.0.0.1\n"
                               "$INCLUDE " +
                                   d.path +
                                   "/inc.db\n"
                                   "z A 10.0.0.7\n"
                                   "$INCLUDE " +
                                   d.path + "/inc.db other.\n");
    collector c;
    // A load that followed an $INCLUDE reports DNS_R_SEENINCLUDE in place of success. The TXT
    // falls to w the first time and to z the second. The name x follows the origin in force,
    // sub.example or the given other., y is under inner. both times, and z returns to sub.example
    // after the first include.
    ASSERT_EQ(load_file(main, c), DNS_R_SEENINCLUDE) << (c.errors.empty() ? "" : c.errors[0]);
    EXPECT_EQ(c.sorted(), (std::vector<std::string>{
                              "w.sub.example 1 A 10.0.0.1", "w.sub.example 1 TXT \"continues\"",
                              "x.other 1 A 10.0.0.5", "x.sub.example 1 A 10.0.0.5",
                              "y.inner 1 A 10.0.0.6", "y.inner 1 A 10.0.0.6",
                              "z.sub.example 1 A 10.0.0.7", "z.sub.example 1 TXT \"continues\""}));

    collector refused;
    EXPECT_EQ(load_file(main, refused, DNS_MASTER_NOINCLUDE | DNS_MASTER_MANYERRORS),
              DNS_R_REFUSED);
    EXPECT_TRUE(refused.error_has("main.db:4: $INCLUDE not allowed"));
    EXPECT_EQ(refused.records.size(), 1u);  // committed before the directive

    std::string missing = d.write("missing.db", "$TTL 1\n$INCLUDE nowhere.db\na A 10.0.0.1\n");
    collector m;
    EXPECT_EQ(load_file(missing, m, DNS_MASTER_MANYERRORS), OMU_R_FILENOTFOUND);
    EXPECT_TRUE(m.error_has("missing.db:2: nowhere.db: file not found"));
    // An include file that cannot be found differs from a forbidden one, because with
    // DNS_MASTER_MANYERRORS reading goes on with the next line and a is loaded.
    EXPECT_EQ(m.records.size(), 1u);
}

// A file that includes itself stops at the nesting limit with an error
// naming the file and line, instead of opening files until none are left.
TEST(MasterDirectives, IncludeNestingIsBounded) {
    tempdir d;
    std::string self = d.path + "/self.db";
    // The include comes before the record, so without DNS_MASTER_MANYERRORS the load ends at the
    // limit before any level has reached its own record.
    d.write("self.db", "$INCLUDE " + self + "\na 1 A 10.0.0.1\n");
    collector c;
    EXPECT_EQ(load_file(self, c), OMU_R_RANGE);
    EXPECT_TRUE(c.error_has("self.db:1: $INCLUDE nested more than 16 levels deep"));
    EXPECT_TRUE(c.records.empty());

    collector many;
    // The innermost file reports the limit and goes on to its second line, then each outer file
    // resumes after its include. The same record is therefore delivered 17 times, and neither
    // loader nor collector drops the repeats.
    EXPECT_EQ(load_file(self, many, DNS_MASTER_MANYERRORS), OMU_R_RANGE);
    EXPECT_EQ(many.records.size(), 17u);  // the first file and 16 levels below it
}

// Ageing reduces each record's TTL once: a record inheriting the current
// TTL is not reduced a second time.
TEST(MasterDirectives, DateAgesEachTtlOnce) {
    tempdir d;
    // The age the loader sees grows with the time it takes to get there:
    // bound it by the clock read before the date is made and after the load.
    omu_stdtime_t before, after;
    omu_stdtime_get(&before);
    std::string f = d.write("aged.db", "$DATE " + past_date(3600) +
                                           "\na 7200 A 10.0.0.1\nb A 10.0.0.2\nc 1800 A 10.0.0.3\n"
                                           "$INCLUDE x.db\n");
    collector c;
    EXPECT_EQ(load_file(f, c, DNS_MASTER_AGETTL), DNS_R_SYNTAX);
    EXPECT_TRUE(c.error_has("aged.db:5: $INCLUDE may not be used with $DATE"));
    omu_stdtime_get(&after);
    // The two TTLs checked below show that these are a and b; c, whose 1800 seconds are less than
    // the age of 3600, is not delivered.
    ASSERT_EQ(c.records.size(), 2u);
    for (const auto &r : c.records) {
        unsigned long ttl = std::stoul(r.substr(r.find(' ') + 1));
        // a has 7200 less an age of at least 3600, so 3600 at most, and less by the seconds the
        // test took. Had b, which inherits its TTL, been aged again, it would be near 0 and fail
        // here.
        EXPECT_GE(ttl, 3600u - (after - before) - 1) << r;
        EXPECT_LE(ttl, 3600u) << r;
    }
    collector future;
    // A date in the future would give a negative age; the TTL is then left at 60 and not raised.
    EXPECT_EQ(load_text("$DATE 21050101000000\na 60 A 10.0.0.1\n", future, DNS_MASTER_AGETTL),
              OMU_R_SUCCESS);
    EXPECT_EQ(future.records[0], "a.example 60 A 10.0.0.1");
}

// ---- $GENERATE ----

TEST(MasterGenerate, Templates) {
    // Calls the template expander directly. In a row, it is the current value of the range; the
    // braces hold an offset added to it, a width and a base, so "${10,3}" with 5 gives 15, padded
    // to "015". In the nibble forms the lowest digit comes first and the width counts the dots
    // too: "4.3.2.1.0" is 9 characters long.
    struct tcase {
        const char *tmpl;
        omu_uint32_t it;
        omu_result_t result;
        // Null where the expansion fails; the buffer is not looked at then.
        const char *out;
    } cases[] = {
        {"host-$", 7, OMU_R_SUCCESS, "host-7"},
        {"${10,3}", 5, OMU_R_SUCCESS, "015"},
        {"${0,4,x}", 255, OMU_R_SUCCESS, "00ff"},
        {"${0,0,X}", 255, OMU_R_SUCCESS, "FF"},
        {"${0,3,o}", 8, OMU_R_SUCCESS, "010"},
        {"${-1}", 0, OMU_R_SUCCESS, "-1"},
        {"${0,0,n}", 0x1234, OMU_R_SUCCESS, "4.3.2.1"},
        {"${0,9,n}", 0x1234, OMU_R_SUCCESS, "4.3.2.1.0"},
        {"${0,10,N}", 0xabcd, OMU_R_SUCCESS, "D.C.B.A.0."},
        // A negative value is shown by its 32-bit pattern, so it ends.
        {"${-1,0,n}", 0, OMU_R_SUCCESS, "f.f.f.f.f.f.f.f"},
        {"$$", 3, OMU_R_SUCCESS, "$"},
        {"a\\$b", 3, OMU_R_SUCCESS, "a\\$b"},
        {"${x}", 3, DNS_R_SYNTAX, nullptr},
        {"${0,200}", 3, OMU_R_NOSPACE, nullptr},
        {"${0,4294967295,n}", 3, OMU_R_NOSPACE, nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.tmpl);
        // This size is part of the cases: the width of 200 is valid as such but cannot fit, so it
        // yields OMU_R_NOSPACE.
        char buf[64];
        EXPECT_EQ(dns__master_genname(tc.tmpl, tc.it, buf, sizeof(buf)), tc.result);
        if (tc.out != nullptr) {
            EXPECT_STREQ(buf, tc.out);
        }
    }
    // The terminator counts: "abc" fills the four bytes exactly, while "abcd" would need a fifth.
    char tiny[4];
    EXPECT_EQ(dns__master_genname("abcd", 0, tiny, sizeof(tiny)), OMU_R_NOSPACE);
    EXPECT_EQ(dns__master_genname("abc", 0, tiny, sizeof(tiny)), OMU_R_SUCCESS);
}

TEST(MasterGenerate, Ranges) {
    struct tcase {
        const char *range;
        omu_result_t result;
        // Compared only when the range is accepted, so the zeros in the failing rows are mere
        // filler. A range without "/" has step 1, and each number may go up to 4294967295, so
        // 4294967296 is refused.
        omu_uint32_t start, stop, step;
    } cases[] = {
        {"1-3", OMU_R_SUCCESS, 1, 3, 1},
        {"0-10/5", OMU_R_SUCCESS, 0, 10, 5},
        {"5-1", DNS_R_SYNTAX, 0, 0, 0},
        {"5", DNS_R_SYNTAX, 0, 0, 0},
        {"1-3/0", DNS_R_SYNTAX, 0, 0, 0},
        {"1-4294967296", DNS_R_SYNTAX, 0, 0, 0},
        {"-1-3", DNS_R_SYNTAX, 0, 0, 0},
        {"0-4294967295/4294967295", OMU_R_SUCCESS, 0, 4294967295u, 4294967295u},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.range);
        omu_uint32_t a = 0, b = 0, s = 0;
        EXPECT_EQ(dns__master_parserange(tc.range, &a, &b, &s), tc.result);
        if (tc.result == OMU_R_SUCCESS) {
            EXPECT_EQ(a, tc.start);
            EXPECT_EQ(b, tc.stop);
            EXPECT_EQ(s, tc.step);
        }
    }
}

TEST(MasterGenerate, Lines) {
    collector c;
    ASSERT_EQ(
        load_text("$TTL 9\nkeep TXT before\n$GENERATE 1-3 host-$ A 10.0.0.$\n  TXT after\n", c),
        OMU_R_SUCCESS);
    // Generated records are delivered at once, while keep stays pending. The blank-owner line
    // after the directive still belongs to keep, not to host-3, and its TXT joins the earlier one
    // in a single set that comes last.
    EXPECT_EQ(c.adds, (std::vector<std::string>{"host-1.example A 9", "host-2.example A 9",
                                                "host-3.example A 9", "keep.example TXT 9"}));
    EXPECT_EQ(c.records[2], "host-3.example 9 A 10.0.0.3");

    collector stepped;
    ASSERT_EQ(load_text("$GENERATE 0-10/5 h$ 20 IN TXT \"v $\"\nx A 10.0.0.1\n", stepped),
              OMU_R_SUCCESS);
    // The quotes end with the directive's own token, and the right-hand side is parsed again after
    // the substitution, so "v $" becomes two strings. The x line gives no TTL and inherits the 20
    // of the generated records. Sorting is by text, which puts h10 before h5.
    EXPECT_EQ(stepped.sorted(),
              (std::vector<std::string>{
                  "h0.example 20 TXT \"v\" \"0\"", "h10.example 20 TXT \"v\" \"10\"",
                  "h5.example 20 TXT \"v\" \"5\"", "x.example 20 A 10.0.0.1"}));

    struct bad {
        const char *line;
        omu_result_t result;
        const char *message;
    } bads[] = {
        {"$GENERATE 5-1 h$ A 10.0.0.$\n", DNS_R_SYNTAX, "$GENERATE: buffer-"},
        {"$GENERATE 1-3/0 h$ A 10.0.0.$\n", DNS_R_SYNTAX, ":2: invalid range '1-3/0'"},
        // Counted in 64 bits and bounded: no wrap, no endless loop.
        {"$GENERATE 0-4294967295 h$ A 10.0.0.1\n", OMU_R_RANGE,
         ":2: range '0-4294967295' makes more than 16777216 records"},
        {"$GENERATE 1-2 h$ FOO x\n", DNS_R_UNKNOWN, ":2: unknown RR type 'FOO'"},
        {"$GENERATE 1-2 ${x} A 10.0.0.1\n", DNS_R_SYNTAX, "$GENERATE: buffer-"},
    };
    for (const auto &b : bads) {
        SCOPED_TRACE(b.line);
        collector e;
        EXPECT_EQ(load_text(std::string("$TTL 1\n") + b.line, e), b.result);
        EXPECT_TRUE(e.error_has(b.message)) << (e.errors.empty() ? "" : e.errors[0]);
    }
    // The top value of a range that ends at 2^32 - 1 is made once and the loop ends.
    collector top;
    EXPECT_EQ(load_text("$TTL 1\n$GENERATE 4294967294-4294967295 h$ A 10.0.0.1\n", top),
              OMU_R_SUCCESS);
    EXPECT_EQ(top.records.size(), 2u);

    collector nottl;
    EXPECT_EQ(load_text("$GENERATE 1-2 h$ A 10.0.0.$\n", nottl), DNS_R_NOTTL);
    EXPECT_TRUE(nottl.error_has(":1: no TTL specified"));

    collector zone;
    EXPECT_EQ(load_text("$TTL 1\n$GENERATE 1-2 h$ A 10.0.0.$\n"
                        "$GENERATE 1-2 ${0,0,d}x.other. A 10.0.0.$\n",
                        zone, DNS_MASTER_ZONE),
              OMU_R_SUCCESS);
    // Only the two hosts of the first directive count. The second makes 1x.other and 2x.other,
    // which lie outside the zone and are dropped with a warning while the load succeeds.
    EXPECT_EQ(zone.records.size(), 2u);
    EXPECT_TRUE(zone.warning_has("ignoring out-of-zone data (1x.other)"));

    // An overlong right-hand side must end in an error that names its line, not in a shortened
    // record.
    std::string longrhs = "$TTL 1\n$GENERATE 1-1 h TXT \"" + std::string(70000, 'a') + "\"\n";
    collector lng;
    EXPECT_EQ(load_text(longrhs, lng), OMU_R_NOSPACE);
    EXPECT_TRUE(lng.error_has(":2: ran out of space"));
}

// ---- Incremental loads ----

TEST(MasterIncremental, QuantaCancelAndMissingFile) {
    std::string text = "$TTL 1\n";
    for (int i = 0; i < 249; i++) text += "h" + std::to_string(i) + " A 10.0.0.1\n";
    {
        incload l;
        collector c;
        EXPECT_EQ(l.run(text, c), OMU_R_SUCCESS);
        EXPECT_EQ(l.done_calls, 1);
        EXPECT_EQ(c.records.size(), 249u);
    }
    {
        incload l;
        collector c;
        // A canceled load still calls done, and that is where the result comes from; no record was
        // delivered, since the cancel came before the first quantum.
        EXPECT_EQ(l.run(text, c, 0, true), OMU_R_CANCELED);
        EXPECT_TRUE(c.records.empty());
    }
    {
        incload l;
        collector c;
        names n;
        dns_loadctx_t *lctx = nullptr;
        // A file that cannot be opened fails in the call itself, so no context is handed out,
        // there is nothing to detach, and done is not called.
        EXPECT_EQ(dns_master_loadfileinc("/nonexistent/zone.db", n.top, n.origin, 1, 0, &c.cb,
                                         l.task, incload::done, &l, &lctx, mctx()),
                  OMU_R_FILENOTFOUND);
        EXPECT_EQ(lctx, nullptr);
        EXPECT_EQ(l.done_calls, 0);
    }
}

// Wherever a quantum boundary falls, an incremental load reads what a
// synchronous one reads: the rest of a bad line stays skipped, glue stays
// glue, and the $DATE age goes on applying.
TEST(MasterIncremental, BoundariesChangeNothing) {
    for (int pad = 88; pad <= 104; pad++) {
        SCOPED_TRACE(pad);
        std::string text = "$TTL 1\n$DATE " + past_date(100) + "\n" + std::string(pad, '\n') +
                           "bad..name bogus A 10.0.0.9\n"
                           "sub 300 NS ns.sub\n"
                           "ns.sub 300 A 10.0.0.1\n"
                           "after 300 A 10.0.0.2\n" +
                           std::string(120, '\n') + "late 300 A 10.0.0.3\n";
        const unsigned int opts = DNS_MASTER_MANYERRORS | DNS_MASTER_AGETTL;
        collector s;
        omu_result_t rs = load_text(text, s, opts);
        incload l;
        collector i;
        omu_result_t ri = l.run(text, i, opts);
        // The empty label in bad..name is an error, but with DNS_MASTER_MANYERRORS the load goes
        // on and returns it at the end.
        EXPECT_EQ(rs, DNS_R_EMPTYLABEL);
        EXPECT_EQ(ri, rs);
        // The two loads read the clock at different moments, so the aged
        // TTLs may differ by the second that passed between them: the
        // records are compared without their TTLs, which are checked to be
        // 300 aged by 100 seconds (plus what the test itself took).
        auto ttlless = [](std::vector<std::string> v) {
            for (auto &r : v) {
                size_t a = r.find(' '), b = r.find(' ', a + 1);
                // Cuts from the first space up to the second, so "sub.example 200 NS
                // ns.sub.example." becomes "sub.example NS ns.sub.example.".
                r.erase(a, b - a);
            }
            return v;
        };
        EXPECT_EQ(ttlless(i.sorted()), ttlless(s.sorted()));
        // The four are sub, ns.sub, after and late.
        ASSERT_EQ(s.records.size(), 4u);
        for (const auto &r : i.records) EXPECT_EQ(r.find("bogus"), std::string::npos) << r;
        for (const auto *set : {&s.records, &i.records})
            for (const auto &r : *set) {
                size_t a = r.find(' ');
                unsigned long ttl = std::stoul(r.substr(a + 1));
                EXPECT_LE(ttl, 200u) << r;
                // The age is at least 100 seconds, so 200 is the most that can remain; the lower
                // bound leaves ten seconds for a slow run.
                EXPECT_GE(ttl, 190u) << r;
            }
    }
}

// ---- Fixture corpus ----

// Every fixture named good_* loads, every bad_* fails; each error names
// the fixture's file and a line.
TEST(MasterCorpus, VerdictsAndErrorPlaces) {
    std::string dir = std::string(TARN_SOURCE_DIR) + "/lib/dns/tests/data/master";
    DIR *dp = opendir(dir.c_str());
    ASSERT_NE(dp, nullptr) << dir;
    std::vector<std::string> files;
    while (struct dirent *e = readdir(dp)) {
        std::string n = e->d_name;
        // The length is tested first because size() - 3 is unsigned and would wrap for entries
        // such as ".", making substr throw. Other .db files in the directory are passed over.
        if (n.size() > 3 && n.substr(n.size() - 3) == ".db" &&
            (n.rfind("good_", 0) == 0 || n.rfind("bad_", 0) == 0))
            files.push_back(n);
    }
    closedir(dp);
    // Without a minimum, an empty directory would let the loop below check nothing and still pass.
    ASSERT_GE(files.size(), 10u);
    std::regex place(R"([A-Za-z0-9_./-]+\.db:[0-9]+)");
    for (const auto &n : files) {
        SCOPED_TRACE(n);
        collector c;
        names nm("example.");
        omu_result_t r = dns_master_loadfile((dir + "/" + n).c_str(), nm.top, nm.origin, 1,
                                             DNS_MASTER_ZONE, &c.cb, mctx());
        bool good = n.rfind("good_", 0) == 0;
        if (good) {
            // DNS_R_SEENINCLUDE counts as loaded: it is what a fixture with an $INCLUDE returns
            // when all went well.
            EXPECT_TRUE(r == OMU_R_SUCCESS || r == DNS_R_SEENINCLUDE) << omu_result_totext(r);
        } else {
            EXPECT_FALSE(r == OMU_R_SUCCESS || r == DNS_R_SEENINCLUDE);
        }
        for (const auto &e : c.errors) EXPECT_TRUE(std::regex_search(e, place)) << e;
    }
}

// Driver of the system test: with TARN_MASTER_DUMP set to a zone file
// (origin TARN_MASTER_ORIGIN), prints the result and every loaded record
// as "owner ttl class type hex".
TEST(MasterDriver, Dump) {
    const char *file = getenv("TARN_MASTER_DUMP");
    if (file == nullptr) GTEST_SKIP() << "TARN_MASTER_DUMP not set";
    const char *origin = getenv("TARN_MASTER_ORIGIN");
    collector c;
    names n(origin != nullptr ? origin : ".");
    omu_result_t r = dns_master_loadfile(file, n.top, n.origin, 1, DNS_MASTER_ZONE, &c.cb, mctx());
    // The test expects nothing of the result itself, so whoever reads the output judges it by the
    // RESULT line. Records delivered before a failure are printed too, and the errors go to stderr
    // to keep them out of the records.
    printf("RESULT %s\n%s", omu_result_totext(r), c.canonical.c_str());
    for (const auto &e : c.errors) fprintf(stderr, "error: %s\n", e.c_str());
}

}  // namespace
