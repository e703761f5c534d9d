// The socket report: the elements written for sockets in their different
// states, read back with libxml2's parser, and the whole document checked
// by xmllint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <netinet/in.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "unix/socket_p.h"

namespace {

using namespace std::chrono_literals;

// One "socket" element read back: leaf texts by name, and the states.
struct Entry {
    // Keyed by element name, so a leaf that was not written is simply missing: count() tells it
    // apart from one written with empty text.
    std::map<std::string, std::string> leaves;
    std::vector<std::string> states;
    // An empty "states" element and a missing one both leave the vector empty; this flag keeps
    // them apart.
    bool has_states = false;
};

// The content comes back with entities resolved, so a name written as "listener&lt;&amp;&gt;"
// reads as "listener<&>". libxml2 hands out an allocated copy, which is freed here once the string
// holds its own.
std::string text_of(xmlNodePtr n) {
    xmlChar *c = xmlNodeGetContent(n);
    std::string s = c == nullptr ? "" : reinterpret_cast<const char *>(c);
    xmlFree(c);
    return s;
}

std::string name_of(xmlNodePtr n) {
    return reinterpret_cast<const char *>(n->name);
}

// Fixture with one socket manager: a test fills it with sockets, render() writes the report into
// memory and parse() turns it back into entries to compare. Sockets listed in sockets_ are
// detached by TearDown.
class SocketReport : public ::testing::Test {
   protected:
    void SetUp() override {
        // A failed assertion ends SetUp early, but googletest still runs TearDown, which is why
        // the pointers start null and are tested there.
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(omu__taskmgr_create(mctx_, 1, 0, &taskmgr_), OMU_R_SUCCESS);
        ASSERT_EQ(omu__task_create(taskmgr_, 0, &task_), OMU_R_SUCCESS);
        ASSERT_EQ(omu__socketmgr_create(mctx_, &socketmgr_), OMU_R_SUCCESS);
    }
    void TearDown() override {
        // Sockets go before their manager. The loop variable is a reference so that detach works
        // on the stored pointer itself, and null entries are passed over.
        for (omu_socket_t *&s : sockets_)
            if (s != nullptr) omu__socket_detach(&s);
        if (socketmgr_ != nullptr) omu__socketmgr_destroy(&socketmgr_);
        if (task_ != nullptr) omu__task_detach(&task_);
        if (taskmgr_ != nullptr) omu__taskmgr_destroy(&taskmgr_);
        if (mctx_ != nullptr) omu_mem_destroy(&mctx_);
    }

    // The document: <statistics><socketmgr> report </socketmgr></statistics>.
    std::string render() {
        xmlBufferPtr buf = xmlBufferCreate();
        xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
        xmlTextWriterStartDocument(w, "1.0", "UTF-8", nullptr);
        xmlTextWriterStartElement(w, reinterpret_cast<const xmlChar *>("statistics"));
        xmlTextWriterStartElement(w, reinterpret_cast<const xmlChar *>("socketmgr"));
        omu_socketmgr_renderxml(socketmgr_, w);
        xmlTextWriterEndElement(w);
        xmlTextWriterEndElement(w);
        xmlTextWriterEndDocument(w);
        // Freeing the writer flushes what it still holds into buf, so this must precede the read
        // below. The buffer is not the writer's and is freed separately, after its bytes are
        // copied.
        xmlFreeTextWriter(w);
        std::string doc(reinterpret_cast<const char *>(xmlBufferContent(buf)),
                        size_t(xmlBufferLength(buf)));
        xmlBufferFree(buf);
        return doc;
    }
    // The "socket" elements in document order; fails the test on a
    // document of another shape.
    std::vector<Entry> parse(const std::string &doc) {
        std::vector<Entry> out;
        // Parses from memory: "report.xml" is just the name shown in parser messages, and no such
        // file is opened.
        xmlDocPtr d = xmlReadMemory(doc.data(), int(doc.size()), "report.xml", nullptr, 0);
        EXPECT_NE(d, nullptr) << doc;
        // EXPECT does not leave the function, so a document that is not well-formed needs this
        // return; the caller then sees an empty list.
        if (d == nullptr) return out;
        xmlNodePtr root = xmlDocGetRootElement(d);
        xmlNodePtr mgr = xmlFirstElementChild(root);
        xmlNodePtr sockets = xmlFirstElementChild(mgr);
        EXPECT_EQ(name_of(sockets), "sockets");
        EXPECT_EQ(xmlNextElementSibling(sockets), nullptr);
        for (xmlNodePtr s = xmlFirstElementChild(sockets); s != nullptr;
             s = xmlNextElementSibling(s)) {
            EXPECT_EQ(name_of(s), "socket");
            Entry e;
            // Keeps the names as met, repeats included, which the map of leaves cannot show.
            std::vector<std::string> order;
            for (xmlNodePtr f = xmlFirstElementChild(s); f != nullptr;
                 f = xmlNextElementSibling(f)) {
                order.push_back(name_of(f));
                if (name_of(f) == "states") {
                    e.has_states = true;
                    for (xmlNodePtr st = xmlFirstElementChild(f); st != nullptr;
                         st = xmlNextElementSibling(st)) {
                        EXPECT_EQ(name_of(st), "state");
                        e.states.push_back(text_of(st));
                    }
                } else {
                    e.leaves[name_of(f)] = text_of(f);
                }
            }
            // The fields come in their fixed order, absent ones skipped.
            const std::vector<std::string> all = {
                "id", "name", "references", "type", "peer-address", "local-address", "states"};
            // Built from the fixed list by keeping the leaves that were found, with "states"
            // wanted in any case. Leaves "type" and "local-address" give type, local-address,
            // states. An unknown element, a repeated one or a missing "states" makes the two lists
            // differ.
            std::vector<std::string> want;
            for (const std::string &n : all)
                if (n == "states" || e.leaves.count(n) != 0) want.push_back(n);
            EXPECT_EQ(order, want);
            out.push_back(e);
        }
        xmlFreeDoc(d);
        return out;
    }
    // The pointer returned is the one sockets_ holds and TearDown detaches, so a test must not
    // detach its own copy as well.
    omu_socket_t *make(int pf, omu_sockettype_t type) {
        omu_socket_t *s = nullptr;
        EXPECT_EQ(omu__socket_create(socketmgr_, pf, type, &s), OMU_R_SUCCESS);
        sockets_.push_back(s);
        return s;
    }
    // Binds to port 0 on loopback, so the system picks a free port and tests do not collide, then
    // reads the chosen port back. It is returned in host byte order.
    uint16_t bindlo(omu_socket_t *s) {
        omu_sockaddr_t addr;
        in_addr lo{htonl(INADDR_LOOPBACK)};
        omu_sockaddr_fromin(&addr, &lo, 0);
        EXPECT_EQ(omu__socket_bind(s, &addr, 0), OMU_R_SUCCESS);
        EXPECT_EQ(omu__socket_getsockname(s, &addr), OMU_R_SUCCESS);
        return omu_sockaddr_getport(&addr);
    }

    omu_mem_t *mctx_ = nullptr;
    omu_taskmgr_t *taskmgr_ = nullptr;
    omu_task_t *task_ = nullptr;
    omu_socketmgr_t *socketmgr_ = nullptr;
    std::vector<omu_socket_t *> sockets_;
};

TEST_F(SocketReport, ManagerWithoutSocketsHasAnEmptyList) {
    std::string doc = render();
    // The literal also pins the form: no white space between the elements, and a self-closing tag
    // for the empty list.
    EXPECT_NE(doc.find("<socketmgr><sockets/></socketmgr>"), std::string::npos) << doc;
    EXPECT_TRUE(parse(doc).empty());
}

// Accepts one connection on a task and keeps the new socket.
struct Acceptor {
    std::mutex mu;
    std::condition_variable cv;
    omu_socket_t *newsock = nullptr;
    // Separate from newsock, so that a completion without a socket still ends the wait and is
    // reported by the null check after it.
    bool done = false;
    static void action(omu_task_t *, omu_event_t *ev) {
        auto *a = static_cast<Acceptor *>(ev->ev_arg);
        auto *nev = reinterpret_cast<omu_socket_newconnev_t *>(ev);
        std::lock_guard<std::mutex> lk(a->mu);
        a->newsock = nev->newsocket;
        a->done = true;
        omu_event_free(&ev);
        // Notified with mu still held: the waiter cannot see done and let the Acceptor on its
        // stack go while notify_all is running.
        a->cv.notify_all();
    }
};

TEST_F(SocketReport, EachSocketShowsItsNameTypeAddressesAndStates) {
    omu_socket_t *listener = make(AF_INET, omu_sockettype_tcp);
    uint16_t port = bindlo(listener);
    // The characters special to XML must be escaped by the report and come back unchanged through
    // the parser.
    omu__socket_setname(listener, "listener<&>", nullptr);
    ASSERT_EQ(omu__socket_listen(listener, 0), OMU_R_SUCCESS);

    omu_socket_t *udp = make(AF_INET, omu_sockettype_udp);  // unnamed, unbound
    omu_socket_t *closed = make(AF_INET, omu_sockettype_tcp);
    // Bound before it is closed, so the empty states and absent address expected below show that
    // closing drops them.
    bindlo(closed);
    omu__socket_setname(closed, "closed", nullptr);
    ASSERT_EQ(omu__socket_close(closed), OMU_R_SUCCESS);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    omu_socket_t *watch = nullptr;
    ASSERT_EQ(
        omu__socket_fdwatchcreate(
            socketmgr_, fds[0], 0, [](omu_task_t *, omu_socket_t *, void *, int) { return 0; },
            nullptr, task_, &watch),
        OMU_R_SUCCESS);
    sockets_.push_back(watch);

    Acceptor acc;
    ASSERT_EQ(omu__socket_accept(listener, task_, Acceptor::action, &acc), OMU_R_SUCCESS);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    sockaddr_in mine{};
    socklen_t len = sizeof(mine);
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr *>(&mine), &len), 0);
    {
        std::unique_lock<std::mutex> lk(acc.mu);
        // The report must not be rendered earlier, or the accepted socket might not be in it yet.
        // The predicate covers a completion that came before the wait began.
        ASSERT_TRUE(acc.cv.wait_for(lk, 10s, [&] { return acc.done; }));
    }
    ASSERT_NE(acc.newsock, nullptr);
    sockets_.push_back(acc.newsock);

    std::vector<Entry> got = parse(render());
    ASSERT_EQ(got.size(), 5u);  // creation order; the accepted one last
    const std::string lo = "127.0.0.1#";

    const Entry &l = got[0];
    EXPECT_EQ(l.leaves.at("name"), "listener<&>");
    EXPECT_EQ(l.leaves.at("references"), "1");
    EXPECT_EQ(l.leaves.at("type"), "tcp");
    EXPECT_EQ(l.leaves.count("peer-address"), 0u);
    EXPECT_EQ(l.leaves.at("local-address"), lo + std::to_string(port));
    EXPECT_EQ(l.states, (std::vector<std::string>{"listener", "bound"}));
    char id[32];
    // The id is the address of the socket handle, in the form %p prints.
    snprintf(id, sizeof(id), "%p", static_cast<void *>(listener));
    EXPECT_EQ(l.leaves.at("id"), id);

    const Entry &u = got[1];
    EXPECT_EQ(u.leaves.count("name"), 0u);
    EXPECT_EQ(u.leaves.at("type"), "udp");
    EXPECT_EQ(u.leaves.at("local-address"), "0.0.0.0#0");  // has a descriptor, not bound
    EXPECT_TRUE(u.has_states);
    EXPECT_TRUE(u.states.empty());

    const Entry &c = got[2];
    EXPECT_EQ(c.leaves.count("name"), 0u);  // closing clears the name
    EXPECT_EQ(c.leaves.count("peer-address"), 0u);
    EXPECT_EQ(c.leaves.count("local-address"), 0u);
    EXPECT_TRUE(c.has_states);
    EXPECT_TRUE(c.states.empty());

    EXPECT_EQ(got[3].leaves.at("type"), "fdwatch");

    const Entry &a = got[4];
    EXPECT_EQ(a.leaves.at("type"), "tcp");
    // The peer of the accepted socket is the client's own end, whose port the system chose at
    // connect; hence the getsockname on the client above.
    EXPECT_EQ(a.leaves.at("peer-address"), lo + std::to_string(ntohs(mine.sin_port)));
    EXPECT_EQ(a.leaves.at("local-address"), lo + std::to_string(port));
    // An accepted socket counts as bound although nothing bound it explicitly, and it shares the
    // listener's local port.
    EXPECT_EQ(a.states, (std::vector<std::string>{"connected", "bound"}));
    close(client);
    omu__socket_detach(&sockets_[3]);  // before its descriptor goes
    close(fds[0]);
    close(fds[1]);
    (void)udp;
}

TEST_F(SocketReport, PendingAcceptIsShownWithItsUnderscore) {
    omu_socket_t *listener = make(AF_INET, omu_sockettype_tcp);
    bindlo(listener);
    ASSERT_EQ(omu__socket_listen(listener, 0), OMU_R_SUCCESS);
    omu__socket_t *impl = omu__socket_impl(listener);
    {
        // The flags as the watcher's dispatch leaves them, set by hand so
        // that no event is in flight.
        omu__lightguard g(&impl->lock);
        impl->pending_accept = true;
        impl->pending_recv = true;
        impl->pending_send = true;
    }
    std::vector<Entry> got = parse(render());
    {
        // Cleared again before TearDown detaches the socket, since no event stands behind these
        // flags.
        omu__lightguard g(&impl->lock);
        impl->pending_accept = false;
        impl->pending_recv = false;
        impl->pending_send = false;
    }
    ASSERT_EQ(got.size(), 1u);
    // Only the accept state is spelled with an underscore; the other two pending states use a
    // hyphen.
    EXPECT_EQ(got[0].states, (std::vector<std::string>{"pending-receive", "pending-send",
                                                       "pending_accept", "listener", "bound"}));
}

TEST_F(SocketReport, DocumentPassesXmllint) {
    if (system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
    omu_socket_t *s = make(AF_INET, omu_sockettype_tcp);
    bindlo(s);
    // Holds both kinds of quote, angle brackets and an ampersand, so one unescaped "<" or "&"
    // makes the document malformed.
    omu__socket_setname(s, "a\"b'<c>&", nullptr);
    make(AF_INET6, omu_sockettype_udp);
    std::string doc = render();
    // A writable array, because mkstemp replaces the six X characters in place; path then names
    // the real file for the command and the unlink.
    char path[] = "/tmp/omu_sockreport_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, doc.data(), doc.size()), ssize_t(doc.size()));
    close(fd);
    std::string cmd = std::string("xmllint --noout ") + path;
    // xmllint's exit status is the verdict, as --noout suppresses the document itself. EXPECT
    // rather than ASSERT lets the unlink run after a failure too.
    EXPECT_EQ(system(cmd.c_str()), 0) << doc;
    unlink(path);
}

}  // namespace
