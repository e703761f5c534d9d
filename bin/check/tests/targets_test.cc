// The checks of out-of-zone NS, MX and SRV targets, driven through a
// resolver stand-in installed in the module's hook: what is asked, the
// findings and their levels, the glue comparison, and the report-once
// memory. (The report memory lives for the process, so each test uses
// names of its own.)
#include <arpa/inet.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "check-tool.h"

namespace {

// Tests fill this in as {error, canon, addrs}. A nonzero error wins: the other two fields are then
// not looked at.
struct Answer {
    int error = 0;                   // a getaddrinfo error, or 0
    std::string canon;               // canonical name, or empty for the query itself
    std::vector<std::string> addrs;  // addresses of both families
};

// The key is the exact text of the question, final dot included, as in "ns.glue.example.". A name
// without an entry does not exist and yields EAI_NONAME.
std::map<std::string, Answer> answers;
// Every question in order, repeats included, so a test can tell a repeated lookup from a
// remembered one.
std::vector<std::string> asked;

int fake_getaddrinfo(const char *node, const char *, const struct addrinfo *hints,
                     struct addrinfo **res) {
    asked.emplace_back(node);
    // The canonical name has to be requested, as it is what reveals an alias. An unspecified
    // family brings A and AAAA addresses in one answer.
    EXPECT_EQ(hints->ai_flags, AI_CANONNAME);
    EXPECT_EQ(hints->ai_family, PF_UNSPEC);
    EXPECT_EQ(hints->ai_socktype, SOCK_STREAM);
    auto it = answers.find(node);
    if (it == answers.end()) return EAI_NONAME;
    const Answer &a = it->second;
    if (a.error != 0) return a.error;
    // tail points at the link to fill next: first head itself, then the ai_next of the newest
    // entry. The list therefore keeps the order of addrs.
    struct addrinfo *head = nullptr, **tail = &head;
    for (const std::string &text : a.addrs) {
        auto *ai = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
        if (text.find(':') != std::string::npos) {
            auto *sin6 = static_cast<struct sockaddr_in6 *>(calloc(1, sizeof(sockaddr_in6)));
            sin6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
            ai->ai_family = AF_INET6;
            ai->ai_addr = reinterpret_cast<struct sockaddr *>(sin6);
        } else {
            auto *sin = static_cast<struct sockaddr_in *>(calloc(1, sizeof(sockaddr_in)));
            sin->sin_family = AF_INET;
            inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
            ai->ai_family = AF_INET;
            ai->ai_addr = reinterpret_cast<struct sockaddr *>(sin);
        }
        // Only the first entry carries the canonical name, as with the real getaddrinfo. Without a
        // canon the question is echoed minus its final dot, so "ns.glue.example." gives
        // "ns.glue.example". A canon set by a test is passed on untouched, because some tests
        // depend on its final dot.
        if (head == nullptr) {
            std::string canon = a.canon.empty() ? std::string(node) : a.canon;
            if (!canon.empty() && canon.back() == '.' && a.canon.empty()) canon.pop_back();
            ai->ai_canonname = strdup(canon.c_str());
        }
        *tail = ai;
        tail = &ai->ai_next;
    }
    *res = head;
    return 0;
}

// Walks the whole list, reading ai_next before the entry is freed. Entries after the first have a
// null ai_canonname, which free accepts.
void fake_freeaddrinfo(struct addrinfo *ai) {
    while (ai != nullptr) {
        struct addrinfo *next = ai->ai_next;
        free(ai->ai_canonname);
        free(ai->ai_addr);
        free(ai);
        ai = next;
    }
}

struct Line {
    int level;
    std::string text;
    bool operator==(const Line &o) const { return level == o.level && text == o.text; }
};
// Lets gtest print the findings readably when a comparison fails, and lets a test stream lines[0]
// into its message.
std::ostream &operator<<(std::ostream &os, const Line &l) {
    return os << "(" << l.level << ", " << l.text << ")";
}

// The log callback given to the checks. arg is the vector passed beside it, and each call adds one
// formatted line. Text beyond 2047 characters would be cut off.
void collect(void *arg, int level, const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    static_cast<std::vector<Line> *>(arg)->push_back({level, buf});
}

// A name parsed from text (absolute).
struct Name {
    // name points to the name set up in fixed, so a Name has to stay where it was built: a copy
    // would still point into the original.
    dns_fixedname_t fixed;
    dns_name_t *name;
    explicit Name(const char *text) {
        name = dns_fixedname_initname(&fixed);
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
        omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
        // With dns_rootname as the origin, text without a final dot such as "a.example" still
        // becomes an absolute name.
        EXPECT_EQ(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr), OMU_R_SUCCESS);
    }
};

// A glue set of A or AAAA records.
struct Glue {
    // The set reads from list, list links the elements of rdatas, and those point into data. All
    // four therefore live together in one object and must not be changed once the constructor is
    // done.
    dns_rdatalist_t list;
    dns_rdataset_t set;
    std::vector<dns_rdata_t> rdatas;
    std::vector<std::vector<unsigned char>> data;
    Glue(dns_rdatatype_t type, const std::vector<std::string> &addrs) {
        dns_rdatalist_init(&list);
        list.rdclass = 1;
        list.type = type;
        // Sized once up front: the list links the elements themselves, so growing the vector later
        // would move them and leave the links dangling.
        rdatas.resize(addrs.size());
        for (size_t i = 0; i < addrs.size(); i++) {
            // An A record (type 1) holds 4 address bytes, an AAAA record (type 28) holds 16. The
            // vector's size later becomes the rdata length.
            data.emplace_back(type == 1 ? 4 : 16);
            inet_pton(type == 1 ? AF_INET : AF_INET6, addrs[i].c_str(), data.back().data());
        }
        for (size_t i = 0; i < addrs.size(); i++) {
            dns_rdata_init(&rdatas[i]);
            rdatas[i].data = data[i].data();
            rdatas[i].length = static_cast<unsigned int>(data[i].size());
            rdatas[i].rdclass = 1;
            rdatas[i].type = type;
            OMU_LIST_APPEND(list.rdata, &rdatas[i], link);
        }
        dns_rdataset_init(&set);
        EXPECT_EQ(dns_rdatalist_tordataset(&list, &set), OMU_R_SUCCESS);
    }
    // The destructor body runs before the members are destroyed, so the set lets go of the list
    // while the list still exists.
    ~Glue() { dns_rdataset_disassociate(&set); }
};

class Targets : public ::testing::Test {
   protected:
    // Hooks, answers, questions and options are globals that outlive a test, so each test starts
    // by setting them again. lines needs no clearing, as gtest builds a new fixture object for
    // every test.
    void SetUp() override {
        check_getaddrinfo = fake_getaddrinfo;
        check_freeaddrinfo = fake_freeaddrinfo;
        answers.clear();
        asked.clear();
        zone_options = 0x2b6890;
    }
    std::vector<Line> lines;
};

// Two owners share one target. Both calls ask the resolver, yet only the first is reported, so the
// memory goes by the target and not by the owner, and it saves the report but not the lookup. The
// answer stays true although an error is logged.
TEST_F(Targets, UnresolvableNameServerIsReportedOncePerName) {
    Name target("ns.gone.example"), owner("a.example"), owner2("b.a.example");
    EXPECT_TRUE(check_ns_target(collect, &lines, target.name, owner.name, nullptr, nullptr));
    EXPECT_TRUE(check_ns_target(collect, &lines, target.name, owner2.name, nullptr, nullptr));
    // Asked as an absolute name; reported without the added dot.
    EXPECT_EQ(asked, (std::vector<std::string>{"ns.gone.example.", "ns.gone.example."}));
    EXPECT_EQ(lines, (std::vector<Line>{{OMU_LOG_ERROR,
                                         "a.example/NS 'ns.gone.example' (out of zone) has no "
                                         "addresses records (A or AAAA)"}}));
}

TEST_F(Targets, GlueIsComparedWithTheResolverAddressByAddress) {
    // The resolver knows .1, .2 and one IPv6 address, while the glue holds .1 and .9. Address .1
    // is on both sides and stays silent, .9 is extra, and .2 and 2001:db8::1 are missing.
    answers["ns.glue.example."] = {0, "", {"192.0.2.1", "192.0.2.2", "2001:db8::1"}};
    Name target("ns.glue.example"), owner("sub.a.example");
    Glue a(1, {"192.0.2.1", "192.0.2.9"});
    Glue aaaa(28, {});
    // Initialized but tied to no list: it counts as a given set, unlike a null pointer, and holds
    // no addresses. The aaaa set is the other empty form, tied to a list without records.
    dns_rdataset_t none;
    dns_rdataset_init(&none);
    EXPECT_TRUE(check_ns_target(collect, &lines, target.name, owner.name, &a.set, &none));
    EXPECT_EQ(lines,
              (std::vector<Line>{{OMU_LOG_ERROR,
                                  "sub.a.example/NS 'ns.glue.example' extra GLUE A record "
                                  "(192.0.2.9)"},
                                 {OMU_LOG_ERROR,
                                  "sub.a.example/NS 'ns.glue.example' missing GLUE A record "
                                  "(192.0.2.2)"},
                                 {OMU_LOG_ERROR,
                                  "sub.a.example/NS 'ns.glue.example' missing GLUE AAAA record "
                                  "(2001:db8::1)"}}));
    lines.clear();
    // The glue still differs from the resolver's answer, so the silence comes from the report-once
    // memory and not from a match.
    EXPECT_TRUE(check_ns_target(collect, &lines, target.name, owner.name, &a.set, &aaaa.set));
    // The streamed lines[0] is evaluated only when the check fails, that is, when there is a first
    // line.
    EXPECT_TRUE(lines.empty()) << lines[0];
}

TEST_F(Targets, GlueIsOnlyComparedWhenBothSetsAreGiven) {
    answers["ns.half.example."] = {0, "", {"192.0.2.1"}};
    Name target("ns.half.example"), owner("a.example");
    Glue a(1, {"192.0.2.7"});
    // The glue address .7 differs from the resolver's .1 and would be reported if compared. The
    // target is used by no other test, so the memory cannot be what keeps it quiet.
    EXPECT_TRUE(check_ns_target(collect, &lines, target.name, owner.name, &a.set, nullptr));
    EXPECT_TRUE(lines.empty());
}

TEST_F(Targets, AliasNameServerAndResolverFailure) {
    answers["ns.alias.example."] = {0, "real.example", {"192.0.2.1"}};
    answers["ns.flaky.example."] = {EAI_AGAIN, "", {}};
    Name alias("ns.alias.example"), flaky("ns.flaky.example"), owner("a.example");
    // The second pass repeats both lookups and must add nothing, so a resolver failure is
    // remembered like an alias. A temporary failure is only a warning, and neither finding turns
    // the answer false.
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(check_ns_target(collect, &lines, alias.name, owner.name, nullptr, nullptr));
        EXPECT_TRUE(check_ns_target(collect, &lines, flaky.name, owner.name, nullptr, nullptr));
    }
    EXPECT_EQ(lines, (std::vector<Line>{
                         {OMU_LOG_ERROR,
                          "a.example/NS 'ns.alias.example' (out of zone) is a "
                          "CNAME 'real.example' (illegal)"},
                         {OMU_LOG_WARNING, std::string("getaddrinfo(ns.flaky.example) failed: ") +
                                               gai_strerror(EAI_AGAIN)}}));
}

TEST_F(Targets, MailAndServiceAliasesWarnFailOrAreIgnoredByOption) {
    // The third case only adds the ignore bits to the value that warns in the first, so ignoring
    // takes precedence over warning.
    struct {
        unsigned int options;
        bool answer;
        int level;  // 0: nothing reported
    } cases[] = {
        {0x2b6890, true, OMU_LOG_WARNING},
        {0x2b6890 & ~(CHECK_ZONEOPT_WARNMXCNAME | CHECK_ZONEOPT_WARNSRVCNAME), false,
         OMU_LOG_ERROR},
        {0x2b6890 | CHECK_ZONEOPT_IGNOREMXCNAME | CHECK_ZONEOPT_IGNORESRVCNAME, true, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        // SetUp runs once for the whole test, so the options and the lines are reset here for each
        // case.
        zone_options = c.options;
        std::string mx = "mx" + std::to_string(n) + ".alias.example";
        // The increment sits in the second name, so both names of a case share a number: mx0 and
        // srv0, then mx1 and srv1. New names keep the report-once memory from hiding a later case.
        std::string srv = "srv" + std::to_string(n++) + ".alias.example";
        answers[mx + "."] = {0, "mail.example", {"192.0.2.1"}};
        answers[srv + "."] = {0, "svc.example", {"192.0.2.1"}};
        Name mxname(mx.c_str()), srvname(srv.c_str()), owner("a.example");
        lines.clear();
        EXPECT_EQ(check_mx_target(collect, &lines, mxname.name, owner.name), c.answer);
        EXPECT_EQ(check_srv_target(collect, &lines, srvname.name, owner.name), c.answer);
        if (c.level == 0) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(lines, (std::vector<Line>{
                             {c.level, "a.example/MX '" + mx +
                                           "' (out of zone) is a CNAME 'mail.example' (illegal)"},
                             {c.level, "a.example/SRV '" + srv +
                                           "' (out of zone) is a CNAME 'svc.example' (illegal)"}}));
    }
}

TEST_F(Targets, CanonicalNameDifferingInCaseOrFinalDotIsNoAlias) {
    answers["ns.dot.example."] = {0, "ns.dot.example.", {"192.0.2.1"}};
    answers["mx.case.example."] = {0, "MX.Case.Example", {"192.0.2.1"}};
    answers["mx.dot.example."] = {0, "mx.dot.example.", {"192.0.2.1"}};
    // This canonical name starts with the complete target and goes on with ".x", so a comparison
    // that stopped at the target's length would wrongly take them as equal.
    answers["mx.near.example."] = {0, "mx.near.example.x", {"192.0.2.1"}};
    Name ns("ns.dot.example"), mxcase("mx.case.example"), mxdot("mx.dot.example"),
        near("mx.near.example"), owner("a.example");
    zone_options &= ~CHECK_ZONEOPT_WARNMXCNAME;  // an alias would fail
    // A name server alias is reported but still answers true, so for this call it is the empty
    // lines that show no alias was seen.
    EXPECT_TRUE(check_ns_target(collect, &lines, ns.name, owner.name, nullptr, nullptr));
    EXPECT_TRUE(check_mx_target(collect, &lines, mxcase.name, owner.name));
    EXPECT_TRUE(check_mx_target(collect, &lines, mxdot.name, owner.name));
    EXPECT_TRUE(lines.empty()) << lines[0];
    // A longer name is another name.
    EXPECT_FALSE(check_mx_target(collect, &lines, near.name, owner.name));
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Targets, HostsFileAliasIsNoAlias) {
    char path[] = "/tmp/targets_hostsXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The first line names both hosts but is a comment. The second mixes a tab with spaces, ends
    // its first name in a dot and carries a trailing comment, so the lookup has to cope with each
    // of these.
    const char text[] =
        "# comment first.hosts.example mx.hosts.example\n"
        "192.0.2.7\tfirst.hosts.example. other.example mx.hosts.example # x\n";
    // One byte less than the array, which leaves out the terminating NUL.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(fd);
    check_hostsfile = path;
    // Both targets get the same answer, naming the first host on the line as canonical. Only
    // mx.hosts.example is listed there beside it, so the hosts file explains that answer and not
    // the one for mx2.
    answers["mx.hosts.example."] = {0, "first.hosts.example.", {"192.0.2.7"}};
    answers["mx2.hosts.example."] = {0, "first.hosts.example.", {"192.0.2.7"}};
    Name listed("mx.hosts.example"), unlisted("mx2.hosts.example"), owner("a.example");
    zone_options &= ~CHECK_ZONEOPT_WARNMXCNAME;
    EXPECT_TRUE(check_mx_target(collect, &lines, listed.name, owner.name));
    EXPECT_TRUE(lines.empty()) << lines[0];
    // A name the line does not list is an alias as ever.
    EXPECT_FALSE(check_mx_target(collect, &lines, unlisted.name, owner.name));
    // The canonical name is printed as the resolver gave it, final dot included, while the target
    // appears without the dot added for the question.
    EXPECT_EQ(lines, (std::vector<Line>{{OMU_LOG_ERROR,
                                         "a.example/MX 'mx2.hosts.example' (out of zone) is a "
                                         "CNAME 'first.hosts.example.' (illegal)"}}));
    // SetUp does not reset this hook, so it is put back here, before the temporary file it names
    // is removed.
    check_hostsfile = "/etc/hosts";
    unlink(path);
}

TEST_F(Targets, MailTargetWithoutAddresses) {
    Name target("mx.gone.example"), owner("a.example");
    EXPECT_TRUE(check_mx_target(collect, &lines, target.name, owner.name));
    // Same target, so the finding above already covers it, and the one line keeps the MX wording
    // of the call that came first.
    EXPECT_TRUE(check_srv_target(collect, &lines, target.name, owner.name));
    // One shared kind: the second record type does not repeat the finding.
    EXPECT_EQ(lines, (std::vector<Line>{{OMU_LOG_ERROR,
                                         "a.example/MX 'mx.gone.example' (out of zone) has no "
                                         "addresses records (A or AAAA)"}}));
}

}  // namespace
