// The HTTP statistics channel: one listener per "inet" clause of
// "statistics-channels", kept across reloads with its access list replaced,
// serving the statistics document at "/" and its stylesheet at
// "/tarnlib.xsl".
#include <cinttypes>
#include <cstring>
#include <new>

#include <libxml/xmlwriter.h>

#include <dns/acl.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/rcode.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <omu/assertions.h>
#include <omu/httpd.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/netaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/taskpool.h>
#include <omu/time.h>
#include <omu/util.h>
#include <omucfg/log.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/statschannel.h>

#include "stats_p.h"

using namespace statsdump;

// Serves server statistics over HTTP, with one listener object per configured address.
// ns_statschannels_configure reuses a listener whose address is still wanted, creates the others
// through add_listener and shuts down the rest. A connection is admitted by client_ok against the
// listener's access list, which a reload may swap under the lock. A request for "/" then builds a
// fresh document through render_index and ns_statschannel_generatexml, which nests the view, zone
// and server renderers around one XML writer. Once its HTTP server exists, a listener is freed by
// destroy_listener alone, and it must be off every list by then.
struct ns_statschannel {
    omu_httpdmgr_t *httpdmgr;            // the running HTTP server of this address
    omu_sockaddr_t address;              // listening address and port
    omu_mem_t *mctx;                     // the server's context, attached
    omu_mutex_t lock;                    // guards acl
    dns_acl_t *acl;                      // clients allowed to connect
    OMU_LINK(ns_statschannel_t) link;    // place in the server's statschannels
};

// The stylesheet text (statschannel_xsl.cc).
extern const char ns_statschannel_xsl[];

namespace {

void logit(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logit(int level, const char *fmt, ...) {
    // Asked first, so that a level nobody listens to costs no formatting.
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // The finished text goes in as an argument, not as the format, so a percent sign in it is not
    // interpreted a second time. Text beyond 1023 characters has been cut off by then.
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, level, "%s", buf);
}

// Checks a libxml2 writer call; the document gives up at the first failure.
#define TRY(x)                     \
    do {                           \
        if ((x) < 0) goto error;   \
    } while (0)

// One "<name>text</name>"-shaped element.
int text_element(xmlTextWriterPtr writer, const char *element, const char *text) {
    // The text is escaped by the writer, so view and zone names need no preparation. As in
    // xml_pair, a failure leaves the element open and the document unusable.
    if (xmlTextWriterStartElement(writer, BAD_CAST element) < 0) return -1;
    if (xmlTextWriterWriteString(writer, BAD_CAST text) < 0) return -1;
    return xmlTextWriterEndElement(writer);
}

// A zone's 36 counters, one element each, as one piece of raw text: with
// thousands of zones these elements are most of the document, and one
// writer call per zone instead of three per counter makes the document
// several times cheaper to build. The names are the constant table's
// (plain ASCII letters) and the values numbers, so nothing needs escaping;
// the layout matches the writer's own indentation (two blanks a level,
// counters at level 8).
omu_result_t zone_counters(omu_stats_t *zonestats, xmlTextWriterPtr writer, uint64_t *values) {
    static constexpr char kIndent[] = "\n                ";  // level 8
    // Per counter this allows 18 for the indentation, twice 24 for the name, 20 digits and 5 for
    // the brackets and slash: 91 bytes, or 3276 for 36 counters. The extra 32 hold the last 15
    // characters and the terminator. A change to the layout below has to be carried over to this
    // sum.
    char text[kNsCounters * (sizeof(kIndent) + 2 * 24 + 20 + 5) + 32];
    size_t used = 0;
    // The caller's array is reused for each zone, so it is cleared to keep one zone's values out
    // of the next.
    memset(values, 0, sizeof(values[0]) * kNsCounters);
    stats_dumparg dumparg{statsformat_xml, writer, kNsCounters, nsstats().index, values,
                          OMU_R_SUCCESS};
    omu_stats_dump(zonestats, [](omu_statscounter_t counter, uint64_t value, void *arg) {
        auto *d = static_cast<stats_dumparg *>(arg);
        REQUIRE(counter < d->ncounters);
        d->countervalues[counter] = value;
    }, &dumparg, OMU_STATSDUMP_ALL);
    // Appended by hand: formatted output is most of the cost here. Each
    // piece is bounded (a name of the table, 20 digits), and the area has
    // room for 36 of the longest.
    auto put = [&](const char *p, size_t n) {
        // There is no bounds test here; the size of text and the limit on the name length are what
        // keep this copy inside the array.
        memcpy(text + used, p, n);
        used += n;
    };
    for (int i = 0; i < kNsCounters; i++) {
        int id = nsstats().index[i];
        const char *name = nsstats().xmldesc[id];
        size_t namelen = strlen(name);
        // The size of text counts 24 bytes for a name, and this stops a longer table entry before
        // it can overrun the array.
        INSIST(namelen < 24);
        // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, and no terminator
        // is stored.
        char digits[20];
        size_t nd = 0;
        uint64_t v = values[id];
        // Testing at the end makes a zero counter come out as "0" instead of an empty element.
        do {
            // Digits appear lowest first, so they are stored from the right end. For 405, the 5
            // goes to index 19, the 0 to 18 and the 4 to 17; nd is then 3 and the number starts at
            // 20 - 3 = 17.
            digits[sizeof(digits) - 1 - nd++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        // The array's size includes its terminator, which must not end up in the middle of the
        // text.
        put(kIndent, sizeof(kIndent) - 1);
        put("<", 1);
        put(name, namelen);
        put(">", 1);
        put(digits + sizeof(digits) - nd, nd);
        put("</", 2);
        put(name, namelen);
        put(">", 1);
    }
    // The closing tag one level up, then the end of the text.
    put("\n              ", 15);
    text[used] = '\0';
    // Raw output skips the writer's escaping, so a table name with markup characters would have to
    // be escaped before it could be used here.
    return xmlTextWriterWriteRaw(writer, BAD_CAST text) < 0 ? OMU_R_FAILURE : OMU_R_SUCCESS;
}

// Called once per zone by dns_zt_apply, with the writer as its argument. A failure is passed back
// so that view_xmlrender gives up the view and with it the document.
omu_result_t zone_xmlrender(dns_zone_t *zone, void *arg) {
    auto *writer = static_cast<xmlTextWriterPtr>(arg);
    char buf[1024 + 32];
    omu_uint32_t serial;
    uint64_t values[kNsCounters];

    // Everything initialised at function level stands above the first TRY, because its goto may
    // not jump over an initialisation; new variables belong up there or in an inner scope.
    TRY(xmlTextWriterStartElement(writer, BAD_CAST "zone"));
    dns_zone_name(zone, buf, sizeof(buf));
    TRY(text_element(writer, "name", buf));
    dns_rdataclass_format(dns_zone_getclass(zone), buf, sizeof(buf));
    TRY(text_element(writer, "rdataclass", buf));
    // A zone whose serial cannot be read still gets its element, with "-" in place of the number.
    if (dns_zone_getserial2(zone, &serial) == OMU_R_SUCCESS)
        snprintf(buf, sizeof(buf), "%u", serial);
    else
        snprintf(buf, sizeof(buf), "-");
    TRY(text_element(writer, "serial", buf));
    // Without request counters the zone has no "counters" element at all, which readers can tell
    // apart from counters that are zero.
    if (omu_stats_t *zonestats = dns_zone_getrequeststats(zone); zonestats != nullptr) {
        TRY(xmlTextWriterStartElement(writer, BAD_CAST "counters"));
        if (zone_counters(zonestats, writer, values) != OMU_R_SUCCESS) goto error;
        TRY(xmlTextWriterEndElement(writer));  // counters
    }
    TRY(xmlTextWriterEndElement(writer));  // zone
    return OMU_R_SUCCESS;
error:
    return OMU_R_FAILURE;
}

// Writes one view in a fixed order: name, zones, query types sent, resolver counters, cache. It
// stops at the first failure with elements still open, since the caller throws the text away.
omu_result_t view_xmlrender(dns_view_t *view, xmlTextWriterPtr writer) {
    stats_dumparg dumparg{statsformat_xml, writer, 0, nullptr, nullptr, OMU_R_SUCCESS};
    uint64_t values[kResCounters];

    TRY(xmlTextWriterStartElement(writer, BAD_CAST "view"));
    TRY(text_element(writer, "name", view->name));
    TRY(xmlTextWriterStartElement(writer, BAD_CAST "zones"));
    // The "zones" element is written even for a view without a zone table, and is then empty.
    if (view->zonetable != nullptr &&
        dns_zt_apply(view->zonetable, OMU_TRUE, zone_xmlrender, writer) != OMU_R_SUCCESS)
        goto error;
    TRY(xmlTextWriterEndElement(writer));  // zones

    if (view->resquerystats != nullptr) {
        dns_rdatatypestats_dump(view->resquerystats, rdtypestat_dump, &dumparg, 0);
        // The iterator gives no result of its own, so a write that failed inside the callback
        // shows up just here.
        if (dumparg.result != OMU_R_SUCCESS) goto error;
    }
    if (view->resstats != nullptr &&
        dump_counters(view->resstats, statsformat_xml, writer, "resstat", resstats().xmldesc,
                      kResCounters, resstats().index, values,
                      OMU_STATSDUMP_ALL) != OMU_R_SUCCESS)
        goto error;
    if (view->cachedb != nullptr) {
        dns_stats_t *cachestats = dns_db_getrrsetstats(view->cachedb);
        if (cachestats != nullptr) {
            TRY(xmlTextWriterStartElement(writer, BAD_CAST "cache"));
            // The cache's name is given as an attribute, so a reader can see when two views list
            // the same cache.
            TRY(xmlTextWriterWriteAttribute(writer, BAD_CAST "name",
                                            BAD_CAST dns_cache_getname(view->cache)));
            dns_rdatasetstats_dump(cachestats, rdatasetstats_dump, &dumparg, 0);
            if (dumparg.result != OMU_R_SUCCESS) goto error;
            TRY(xmlTextWriterEndElement(writer));  // cache
        }
    }
    TRY(xmlTextWriterEndElement(writer));  // view
    return OMU_R_SUCCESS;
error:
    return OMU_R_FAILURE;
}

omu_result_t server_xmlrender(ns_server_t *server, xmlTextWriterPtr writer, const char *boottime,
                              const char *nowtime) {
    stats_dumparg dumparg{statsformat_xml, writer, 0, nullptr, nullptr, OMU_R_SUCCESS};
    // Sized for the socket counters, the largest of the four sets that use it one after another;
    // dump_counters clears the part it needs each time.
    uint64_t values[kSockCounters];

    TRY(xmlTextWriterStartElement(writer, BAD_CAST "server"));
    TRY(text_element(writer, "boot-time", boottime));
    TRY(text_element(writer, "current-time", nowtime));

    TRY(xmlTextWriterStartElement(writer, BAD_CAST "requests"));
    dns_opcodestats_dump(server->opcodestats, opcodestat_dump, &dumparg, 0);
    // dumparg is shared by both typed lists, so its result has to be tested before the next list
    // starts; it is never set back to success.
    if (dumparg.result != OMU_R_SUCCESS) goto error;
    TRY(xmlTextWriterEndElement(writer));

    TRY(xmlTextWriterStartElement(writer, BAD_CAST "queries-in"));
    dns_rdatatypestats_dump(server->rcvquerystats, rdtypestat_dump, &dumparg, 0);
    if (dumparg.result != OMU_R_SUCCESS) goto error;
    TRY(xmlTextWriterEndElement(writer));

    // The XML names serve as the label text inside each "nsstat" element, not as tags. Zero
    // counters are included, so a reader finds the same rows in each document.
    if (dump_counters(server->nsstats, statsformat_xml, writer, "nsstat", nsstats().xmldesc,
                      kNsCounters, nsstats().index, values, OMU_STATSDUMP_ALL) != OMU_R_SUCCESS)
        goto error;
    if (dump_counters(server->zonestats, statsformat_xml, writer, "zonestat",
                      zonestats().xmldesc, kZoneCounters, zonestats().index, values,
                      OMU_STATSDUMP_ALL) != OMU_R_SUCCESS)
        goto error;
    // The server-wide resolver list alone leaves out its zero counters.
    if (dump_counters(server->resolverstats, statsformat_xml, writer, "resstat",
                      resstats().xmldesc, kResCounters, resstats().index, values,
                      0) != OMU_R_SUCCESS)
        goto error;
    if (dump_counters(server->sockstats, statsformat_xml, writer, "sockstat",
                      sockstats().xmldesc, kSockCounters, sockstats().index, values,
                      OMU_STATSDUMP_ALL) != OMU_R_SUCCESS)
        goto error;
    TRY(xmlTextWriterEndElement(writer));  // server
    return OMU_R_SUCCESS;
error:
    return OMU_R_FAILURE;
}

}  // namespace

// Builds the whole statistics document into one text from libxml2's
// allocator (freed with xmlFree). "success" or "failure".
omu_result_t ns_statschannel_generatexml(ns_server_t *server, int *buflen, xmlChar **buf) {
    // A time written as YYYY-MM-DDThh:mm:ssZ has 20 characters, which with the terminator makes
    // 21.
    char boottime[21], nowtime[21];
    omu_time_t now;
    xmlTextWriterPtr writer = nullptr;
    xmlBufferPtr text = nullptr;

    // Done here as well as in ns_statschannels_configure, so that this function does not depend on
    // the channels having been configured first.
    init_tables();
    // Nothing has been allocated yet, so a plain return is enough; from here on failures go
    // through the error label.
    if (omu_time_now(&now) != OMU_R_SUCCESS) return OMU_R_FAILURE;
    omu_time_formatISO8601(&ns_g_boottime, boottime, sizeof(boottime));
    omu_time_formatISO8601(&now, nowtime, sizeof(nowtime));

    // The writer streams indented text straight into one buffer: no tree
    // is built and serialised afterwards, which for thousands of zones
    // costs several times the writing itself.
    text = xmlBufferCreate();
    if (text == nullptr) goto error;
    // The writer borrows the buffer and does not own it, which is why each is freed separately,
    // the writer first.
    writer = xmlNewTextWriterMemory(text, 0);
    if (writer == nullptr) goto error;
    TRY(xmlTextWriterSetIndent(writer, 1));
    // zone_counters writes its own line breaks and assumes these two blanks per level, so both
    // places have to change together.
    TRY(xmlTextWriterSetIndentString(writer, BAD_CAST "  "));
    TRY(xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr));
    // The address must be the one add_listener registers for render_xsl, or a browser cannot find
    // the stylesheet.
    TRY(xmlTextWriterWritePI(writer, BAD_CAST "xml-stylesheet",
                             BAD_CAST "type=\"text/xsl\" href=\"/tarnlib.xsl\""));
    // The nesting from here down puts a zone's counters at level 8: omu is 0, tarn 1, statistics
    // 2, views 3, view 4, zones 5, zone 6 and counters 7. Another element in between would put the
    // fixed indentation in zone_counters out of step.
    TRY(xmlTextWriterStartElement(writer, BAD_CAST "omu"));
    TRY(xmlTextWriterWriteAttribute(writer, BAD_CAST "version", BAD_CAST "1.0"));
    TRY(xmlTextWriterStartElement(writer, BAD_CAST "tarn"));
    TRY(xmlTextWriterStartElement(writer, BAD_CAST "statistics"));
    TRY(xmlTextWriterWriteAttribute(writer, BAD_CAST "version", BAD_CAST "2.2"));

    TRY(xmlTextWriterStartElement(writer, BAD_CAST "views"));
    for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
         view = OMU_LIST_NEXT(view, link))
        if (view_xmlrender(view, writer) != OMU_R_SUCCESS) goto error;
    TRY(xmlTextWriterEndElement(writer));  // views

    TRY(xmlTextWriterStartElement(writer, BAD_CAST "socketmgr"));
    omu_socketmgr_renderxml(ns_g_socketmgr, writer);
    TRY(xmlTextWriterEndElement(writer));
    TRY(xmlTextWriterStartElement(writer, BAD_CAST "taskmgr"));
    omu_taskmgr_renderxml(ns_g_taskmgr, writer);
    TRY(xmlTextWriterEndElement(writer));

    if (server_xmlrender(server, writer, boottime, nowtime) != OMU_R_SUCCESS) goto error;

    TRY(xmlTextWriterStartElement(writer, BAD_CAST "memory"));
    omu_mem_renderxml(writer);
    TRY(xmlTextWriterEndElement(writer));

    TRY(xmlTextWriterEndElement(writer));  // statistics
    TRY(xmlTextWriterEndElement(writer));  // tarn
    TRY(xmlTextWriterEndElement(writer));  // omu
    TRY(xmlTextWriterEndDocument(writer));
    // Freeing the writer flushes what it still holds into the buffer, so this must come before the
    // length and the text are taken. The pointer is then cleared so that it cannot be freed again.
    xmlFreeTextWriter(writer);
    writer = nullptr;

    *buflen = static_cast<int>(xmlBufferLength(text));
    *buf = xmlBufferDetach(text);
    // The length was read before the detach, which leaves the buffer empty. The text now belongs
    // to the caller, and what is freed here is just the emptied buffer object.
    xmlBufferFree(text);
    return *buf != nullptr ? OMU_R_SUCCESS : OMU_R_FAILURE;

error:
    // The pointers start as null, so this label works from any point of failure, and *buf and
    // *buflen have not been written yet.
    if (writer != nullptr) xmlFreeTextWriter(writer);
    if (text != nullptr) xmlBufferFree(text);
    return OMU_R_FAILURE;
}

#undef TRY

namespace {

// Ends the life of a document served by render_index, whose memory came from libxml2 and so must
// go back through xmlFree. The text is found as the base of the buffer, so no separate argument is
// needed.
void wrap_xmlfree(omu_buffer_t *buffer, void *arg) {
    OMU_UNUSED(arg);
    if (buffer != nullptr) xmlFree(omu_buffer_base(buffer));
}

omu_result_t render_index(const char *url, const char *querystring, void *arg,
                          unsigned int *retcode, const char **retmsg, const char **mimetype,
                          omu_buffer_t *b, omu_httpdfree_t *freecb, void **freecb_args) {
    OMU_UNUSED(url);
    OMU_UNUSED(querystring);
    auto *server = static_cast<ns_server_t *>(arg);
    xmlChar *msg = nullptr;
    int msglen = 0;
    *freecb = nullptr;
    *freecb_args = nullptr;
    // The document is built anew for each request from the live counters; nothing is kept between
    // requests.
    omu_result_t result = ns_statschannel_generatexml(server, &msglen, &msg);
    // The free callback is still null at this point, so a failed request leaves nothing for the
    // HTTP server to release.
    if (result != OMU_R_SUCCESS) return result;
    *retcode = 200;
    *retmsg = "OK";
    *mimetype = "text/xml";
    // The buffer is laid over the document itself without a copy. Adding the length marks the
    // bytes as present, and the callback set below passes ownership to the HTTP server.
    omu_buffer_init(b, msg, static_cast<unsigned int>(msglen));
    omu_buffer_add(b, static_cast<unsigned int>(msglen));
    *freecb = wrap_xmlfree;
    return OMU_R_SUCCESS;
}

omu_result_t render_xsl(const char *url, const char *querystring, void *arg,
                        unsigned int *retcode, const char **retmsg, const char **mimetype,
                        omu_buffer_t *b, omu_httpdfree_t *freecb, void **freecb_args) {
    OMU_UNUSED(url);
    OMU_UNUSED(querystring);
    OMU_UNUSED(arg);
    *retcode = 200;
    *retmsg = "OK";
    *mimetype = "text/xslt+xml";
    auto len = static_cast<unsigned int>(strlen(ns_statschannel_xsl));
    // The cast drops const just to fit the buffer's type. The text is a constant of the program,
    // so it must not be written through b, and the null callback keeps it from being freed.
    omu_buffer_init(b, const_cast<char *>(ns_statschannel_xsl), len);
    omu_buffer_add(b, len);
    *freecb = nullptr;
    *freecb_args = nullptr;
    return OMU_R_SUCCESS;
}

omu_boolean_t client_ok(const omu_sockaddr_t *fromaddr, void *arg) {
    auto *listener = static_cast<ns_statschannel_t *>(arg);
    omu_netaddr_t netaddr;
    int match = 0;
    omu_netaddr_fromsockaddr(&netaddr, fromaddr);
    // Held for the whole match, because update_listener may detach the current list during a
    // reload and the list could vanish in the middle of the comparison.
    LOCK(&listener->lock);
    // A successful lookup is not yet permission: a match of 0 means that no entry applied and a
    // negative one that a negated entry did. Both are refused, as is a failed lookup.
    if (dns_acl_match(&netaddr, nullptr, listener->acl, &ns_g_server->aclenv, &match, nullptr) ==
            OMU_R_SUCCESS &&
        match > 0) {
        UNLOCK(&listener->lock);
        return OMU_TRUE;
    }
    // Released before the address is formatted and logged, so a slow log does not hold up a
    // reload.
    UNLOCK(&listener->lock);
    char socktext[64];
    omu_sockaddr_format(fromaddr, socktext, sizeof(socktext));
    logit(OMU_LOG_WARNING, "rejected statistics connection from %s", socktext);
    return OMU_FALSE;
}

// The HTTP server's last callback for a listener, registered in add_listener. It takes over what
// that function's cleanup label does before the server exists, so a new resource in the structure
// has to be released in both places.
void destroy_listener(void *arg) {
    auto *listener = static_cast<ns_statschannel_t *>(arg);
    REQUIRE(listener != nullptr);
    // A listener still on a list would leave that list pointing at freed memory, so callers unlink
    // it before they start the shutdown.
    REQUIRE(!OMU_LINK_LINKED(listener, link));
    if (listener->acl != nullptr) dns_acl_detach(&listener->acl);
    DESTROYLOCK(&listener->lock);
    // The memory goes back to the context it came from, and the listener's reference to that
    // context is dropped in the same step, since the pointer to it lies inside the freed
    // structure.
    omu_mem_putanddetach(&listener->mctx, listener, sizeof(*listener));
}

// "localhost": the host's own addresses, as the ACL environment knows them
// when a client connects.
omu_result_t localhost_acl(omu_mem_t *mctx, dns_acl_t **target) {
    dns_acl_t *acl = nullptr;
    // Created for one element, which is exactly what is appended below, so no step for growing the
    // array is needed.
    omu_result_t result = dns_acl_create(mctx, 1, &acl);
    if (result != OMU_R_SUCCESS) return result;
    dns_aclelement_t de{};
    de.type = dns_aclelementtype_localhost;
    de.negative = OMU_FALSE;
    dns_name_init(&de.keyname, nullptr);
    de.nestedacl = nullptr;
    // The element takes its number from the same counter as the list's radix tree, raised first,
    // so that elements and tree entries share one sequence of match positions.
    de.node_num = ++acl->iptable->radix->num_added_node;
    acl->elements[acl->length++] = de;
    *target = acl;
    return OMU_R_SUCCESS;
}

// The access list of an "inet" clause. Without "allow" the channel would
// show internal addresses and peers to anyone who can reach it, so it
// serves the host itself only, and says so.
omu_result_t clause_acl(const cfg_obj_t *listen_params, const cfg_obj_t *config,
                        cfg_aclconfctx_t *aclconfctx, omu_mem_t *mctx, const char *socktext,
                        dns_acl_t **target) {
    const cfg_obj_t *allow = cfg_tuple_get(listen_params, "allow");
    // A value that is present but not a list counts as missing and falls through to the localhost
    // list.
    if (allow != nullptr && cfg_obj_islist(allow))
        return cfg_acl_fromconfig(allow, config, ns_g_lctx, aclconfctx, mctx, 0, target);
    cfg_obj_log(listen_params, ns_g_lctx, OMU_LOG_WARNING,
                "statistics channel %s has no 'allow' list: serving localhost only", socktext);
    return localhost_acl(mctx, target);
}

omu_result_t add_listener(ns_server_t *server, ns_statschannel_t **listenerp,
                          const cfg_obj_t *listen_params, const cfg_obj_t *config,
                          const omu_sockaddr_t *addr, cfg_aclconfctx_t *aclconfctx,
                          const char *socktext) {
    void *mem = omu_mem_get(server->mctx, sizeof(ns_statschannel_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    // The empty braces set the members to zero, so the cleanup label can tell by a null acl that
    // no list was made.
    auto *listener = new (mem) ns_statschannel_t{};
    listener->address = *addr;
    OMU_LINK_INIT(listener, link);
    // Handled on its own because the cleanup label destroys the lock, which does not exist yet,
    // and detaches a memory context that has not been attached.
    if (omu_mutex_init(&listener->lock) != OMU_R_SUCCESS) {
        omu_mem_put(server->mctx, listener, sizeof(*listener));
        return OMU_R_FAILURE;
    }
    omu_mem_attach(server->mctx, &listener->mctx);

    // Declared before the first goto, and null until created, so the labels below can test what
    // there is to release.
    omu_task_t *task = nullptr;
    omu_socket_t *sock = nullptr;
    int pf = omu_sockaddr_pf(addr);
    omu_result_t result =
        clause_acl(listen_params, config, aclconfctx, listener->mctx, socktext, &listener->acl);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = omu_task_create(ns_g_taskmgr, 0, &task);
    if (result != OMU_R_SUCCESS) goto cleanup;
    omu_task_setname(task, "statchannel", nullptr);
    result = omu_socket_create(ns_g_socketmgr, pf, omu_sockettype_tcp, &sock);
    if (result != OMU_R_SUCCESS) goto cleanup;
    omu_socket_setname(sock, "statchannel", nullptr);
    // An IPv6 socket that also took IPv4 traffic could collide with a separate IPv4 listener on
    // the same port.
    if (pf == AF_INET6) omu_socket_ipv6only(sock, OMU_TRUE);
    result = omu_socket_bind(sock, addr, OMU_SOCKET_BIND_REUSE);
    if (result != OMU_R_SUCCESS) goto cleanup;
    // client_ok and destroy_listener both receive the listener as their argument, so its access
    // list and lock have to be ready before this call.
    result = omu_httpdmgr_create(server->mctx, sock, task, client_ok, destroy_listener, listener,
                                 ns_g_timermgr, &listener->httpdmgr);
    if (result != OMU_R_SUCCESS) goto cleanup;
    // The server was made with our callbacks: from here on it owns the
    // listener's end, through destroy_listener.
    if (omu_httpdmgr_addurl(listener->httpdmgr, "/", render_index, server) != OMU_R_SUCCESS ||
        omu_httpdmgr_addurl(listener->httpdmgr, "/tarnlib.xsl", render_xsl, server) !=
            OMU_R_SUCCESS) {
        // Both registrations are reported as lack of memory. The shutdown hands the listener to
        // destroy_listener, so the pointer is given up and the cleanup label, which would free it
        // again, is skipped.
        result = OMU_R_NOMEMORY;
        omu_httpdmgr_shutdown(&listener->httpdmgr);
        listener = nullptr;
        goto release;
    }
    logit(OMU_LOG_NOTICE, "statistics channel listening on %s", socktext);
    *listenerp = listener;
    goto release;

// Reached just while the listener still belongs to this function, that is, up to a failed
// omu_httpdmgr_create.
cleanup:
    if (listener->acl != nullptr) dns_acl_detach(&listener->acl);
    DESTROYLOCK(&listener->lock);
    omu_mem_putanddetach(&listener->mctx, listener, sizeof(*listener));
release:
    // The local references are dropped on success as well as on failure; *listenerp is set on
    // success alone.
    if (task != nullptr) omu_task_detach(&task);
    if (sock != nullptr) omu_socket_detach(&sock);
    return result;
}

// Looks for a running listener with the wanted address, gives it the new access list and takes it
// off the server's list. A null *listenerp tells the caller to create one instead. Keeping the
// listener means that its socket stays bound throughout a reload.
void update_listener(ns_server_t *server, ns_statschannel_t **listenerp,
                     const cfg_obj_t *listen_params, const cfg_obj_t *config,
                     const omu_sockaddr_t *addr, cfg_aclconfctx_t *aclconfctx,
                     const char *socktext) {
    ns_statschannel_t *listener = OMU_LIST_HEAD(server->statschannels);
    for (; listener != nullptr; listener = OMU_LIST_NEXT(listener, link))
        if (omu_sockaddr_equal(addr, &listener->address)) break;
    if (listener == nullptr) {
        *listenerp = nullptr;
        return;
    }
    dns_acl_t *acl = nullptr;
    // The new list is built completely before the lock is taken, so connections do not wait for
    // configuration work, and a failure leaves the old list in force.
    omu_result_t result =
        clause_acl(listen_params, config, aclconfctx, listener->mctx, socktext, &acl);
    if (result == OMU_R_SUCCESS) {
        LOCK(&listener->lock);
        // The old reference is dropped and the new one stored within one hold of the lock, so
        // client_ok never sees the gap between them.
        dns_acl_detach(&listener->acl);
        listener->acl = acl;
        UNLOCK(&listener->lock);
    } else {
        cfg_obj_log(listen_params, ns_g_lctx, OMU_LOG_WARNING,
                    "couldn't install new acl for statistics channel %s: %s", socktext,
                    omu_result_totext(result));
    }
    // Unlinking happens even if the new access list could not be made: the address is still
    // configured, and whatever stays on the server's list is shut down at the end of the
    // configuration.
    OMU_LIST_UNLINK(server->statschannels, listener, link);
    *listenerp = listener;
}

void shutdown_listener(ns_statschannel_t *listener) {
    char socktext[64];
    // The address is turned into text before the shutdown, after which the listener may no longer
    // exist.
    omu_sockaddr_format(&listener->address, socktext, sizeof(socktext));
    logit(OMU_LOG_NOTICE, "stopping statistics channel on %s", socktext);
    omu_httpdmgr_shutdown(&listener->httpdmgr);
}

}  // namespace

// Brings the listeners in line with the configuration. Wanted listeners gather on new_listeners,
// those left on the server's list are closed, and the new list takes its place. A channel that
// cannot be set up is logged and passed over, so the result is success even then and the server
// goes on without it.
omu_result_t ns_statschannels_configure(ns_server_t *server, const cfg_obj_t *config,
                                        cfg_aclconfctx_t *aclconfctx) {
    REQUIRE(NS_SERVER_VALID(server));
    init_tables();
    ns_statschannellist_t new_listeners;
    OMU_LIST_INIT(new_listeners);

    const cfg_obj_t *statschannellist = nullptr;
    // Without a "statistics-channels" statement nothing is gathered, and the shutdown below closes
    // all running listeners.
    if (cfg_map_get(config, "statistics-channels", &statschannellist) == OMU_R_SUCCESS) {
        for (const cfg_listelt_t *element = cfg_list_first(statschannellist); element != nullptr;
             element = cfg_list_next(element)) {
            const cfg_obj_t *statschannel = cfg_listelt_value(element);
            const cfg_obj_t *listenercfg = nullptr;
            if (cfg_map_get(statschannel, "inet", &listenercfg) != OMU_R_SUCCESS) continue;
            for (const cfg_listelt_t *element2 = cfg_list_first(listenercfg);
                 element2 != nullptr; element2 = cfg_list_next(element2)) {
                const cfg_obj_t *listen_params = cfg_listelt_value(element2);
                const cfg_obj_t *obj = cfg_tuple_get(listen_params, "address");
                // A copy, because the port may be filled in next and the configuration object must
                // stay as it was read.
                omu_sockaddr_t addr = *cfg_obj_assockaddr(obj);
                // Port 80 replaces an unset port before the search, since running listeners store
                // the completed address; comparing port 0 with 80 would close and reopen the
                // channel on each reload.
                if (omu_sockaddr_getport(&addr) == 0) omu_sockaddr_setport(&addr, 80);
                char socktext[64];
                omu_sockaddr_format(&addr, socktext, sizeof(socktext));
                logit(OMU_LOG_DEBUG(9), "processing statistics channel %s", socktext);

                ns_statschannel_t *listener = nullptr;
                update_listener(server, &listener, listen_params, config, &addr, aclconfctx,
                                socktext);
                if (listener == nullptr) {
                    omu_result_t result = add_listener(server, &listener, listen_params, config,
                                                       &addr, aclconfctx, socktext);
                    if (result != OMU_R_SUCCESS)
                        cfg_obj_log(listen_params, ns_g_lctx, OMU_LOG_WARNING,
                                    "couldn't allocate statistics channel %s: %s", socktext,
                                    omu_result_totext(result));
                }
                // The listener is on no list at this point: update_listener has unlinked it, or
                // add_listener has just made it.
                if (listener != nullptr) OMU_LIST_APPEND(new_listeners, listener, link);
            }
        }
    }

    // What is left on the server's list is no longer configured.
    ns_statschannels_shutdown(server);
    // The server's list is empty after the shutdown, so it now holds exactly the configured
    // listeners, in configuration order.
    OMU_LIST_APPENDLIST(server->statschannels, new_listeners, link);
    return OMU_R_SUCCESS;
}

void ns_statschannels_shutdown(ns_server_t *server) {
    ns_statschannel_t *listener;
    // The head is read afresh each time instead of following the link, because the listener just
    // handled may already be freed. Unlinking comes first to meet the condition in
    // destroy_listener.
    while ((listener = OMU_LIST_HEAD(server->statschannels)) != nullptr) {
        OMU_LIST_UNLINK(server->statschannels, listener, link);
        shutdown_listener(listener);
    }
}
