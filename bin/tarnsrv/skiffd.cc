// The lightweight-resolver service's configuration side: one manager object
// per "skiff" statement, one listener per listened address, the global
// listener list rebuilt on every load (a kept address hands its open socket
// to its successor), the end of the service, and the address conversions
// between protocol records and the daemon's addresses.
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/net.h>
#include <omu/result.h>
#include <omu/thread.h>
#include <omucfg/aclconf.h>
#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/skiffd.h>

#include <cstring>
#include <new>

#include "server_p.h"
#include "skiffd_p.h"

namespace {

// Turns the skiff statements of a configuration into running listeners and carries them over from
// one load to the next. ns_skiffd_configure builds a reference-counted ns_skiffd_t per statement
// and passes it to configure_listener, which gives each address a listener, a socket and client
// managers. References run one way: a client manager holds its listener, the listener holds its
// ns_skiffd_t and socket, and the ns_skiffd_t holds the view, so the last detach at one level
// releases the next. The global listener list is shared by load and shutdown; both call initialize
// first and then hold listeners_lock.
constexpr unsigned int SOCKADDR_TEXTSIZE = 128;
constexpr dns_rdataclass_t kClassIN = 1;
omu_once_t once = PTHREAD_ONCE_INIT;
omu_mutex_t listeners_lock;
ns_skifflistenerlist_t listeners;

void logit(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logit(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SKIFFD, level, fmt, ap);
    va_end(ap);
}

void initialize_mutex() {
    RUNTIME_CHECK(omu_mutex_init(&listeners_lock) == OMU_R_SUCCESS);
    OMU_LIST_INIT(listeners);
}

// Repeated calls do nothing. A shutdown without an earlier load therefore still finds a usable
// mutex and an empty list, and a reload doesn't reset the list while it holds listeners.
void initialize() {
    RUNTIME_CHECK(omu_once_do(&once, initialize_mutex) == OMU_R_SUCCESS);
}

in_port_t default_port() {
    return skiffd_g_listenport != 0 ? skiffd_g_listenport : SKIFF_UDP_PORT;
}

bool is_loopback(const omu_sockaddr_t *sa) {
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, sa);
    if (na.family == AF_INET) return (ntohl(na.type.in.s_addr) >> 24) == 127;
    if (na.family == AF_INET6) {
        if (IN6_IS_ADDR_LOOPBACK(&na.type.in6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&na.type.in6)) return na.type.in6.s6_addr[12] == 127;
    }
    return false;
}

// The view statement of the configuration with this name and class, or
// null (the default view and built-in views have none).
const cfg_obj_t *find_vconfig(const cfg_obj_t *config, const char *name, dns_rdataclass_t rdclass) {
    const cfg_obj_t *views = nullptr;
    if (cfg_map_get(config, "view", &views) != OMU_R_SUCCESS) return nullptr;
    for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *v = cfg_listelt_value(e);
        if (strcmp(cfg_obj_asstring(cfg_tuple_get(v, "name")), name) != 0) continue;
        dns_rdataclass_t vclass;
        if (ns_config_getclass(cfg_tuple_get(v, "class"), kClassIN, &vclass) != OMU_R_SUCCESS)
            continue;
        if (vclass == rdclass) return v;
    }
    return nullptr;
}

}  // namespace

// Allocation callback that ns_skiffdclientmgr_create hands to skiff_context_create, with the
// memory context as arg.
void *ns__skiffd_memalloc(void *arg, size_t size) {
    return omu_mem_get(static_cast<omu_mem_t *>(arg), size);
}

// The size has to be the one given at allocation, which is why a client keeps sendalloc apart from
// sendlength.
void ns__skiffd_memfree(void *arg, void *mem, size_t size) {
    omu_mem_put(static_cast<omu_mem_t *>(arg), mem, size);
}

// ---- Address conversions ----

omu_result_t skiffaddr_netaddr_fromskiffaddr(omu_netaddr_t *na, const skiff_addr_t *la) {
    REQUIRE(na != nullptr && la != nullptr);
    if (la->family == SKIFF_ADDRTYPE_V4FAMILY) {
        struct in_addr ina;
        memcpy(&ina.s_addr, la->address, 4);
        omu_netaddr_fromin(na, &ina);
        return OMU_R_SUCCESS;
    }
    if (la->family == SKIFF_ADDRTYPE_V6FAMILY) {
        struct in6_addr ina6;
        memcpy(ina6.s6_addr, la->address, 16);
        omu_netaddr_fromin6(na, &ina6);
        return OMU_R_SUCCESS;
    }
    return OMU_R_FAMILYNOSUPPORT;
}

omu_result_t skiffaddr_sockaddr_fromskiffaddr(omu_sockaddr_t *sa, const skiff_addr_t *la,
                                              in_port_t port) {
    omu_netaddr_t na;
    omu_result_t result = skiffaddr_netaddr_fromskiffaddr(&na, la);
    if (result != OMU_R_SUCCESS) return result;
    omu_sockaddr_fromnetaddr(sa, &na, port);
    return OMU_R_SUCCESS;
}

omu_result_t skiffaddr_skiffaddr_fromnetaddr(skiff_addr_t *la, const omu_netaddr_t *na) {
    REQUIRE(la != nullptr && na != nullptr);
    if (na->family == AF_INET) {
        la->family = SKIFF_ADDRTYPE_V4FAMILY;
        la->length = 4;
        memcpy(la->address, &na->type.in, 4);
        return OMU_R_SUCCESS;
    }
    if (na->family == AF_INET6) {
        la->family = SKIFF_ADDRTYPE_V6FAMILY;
        la->length = 16;
        memcpy(la->address, &na->type.in6, 16);
        return OMU_R_SUCCESS;
    }
    return OMU_R_FAMILYNOSUPPORT;
}

omu_result_t skiffaddr_skiffaddr_fromsockaddr(skiff_addr_t *la, const omu_sockaddr_t *sa) {
    omu_netaddr_t na;
    omu_netaddr_fromsockaddr(&na, sa);
    return skiffaddr_skiffaddr_fromnetaddr(la, &na);
}

// ---- Manager objects ----

omu_result_t ns_skiffdmanager_create(omu_mem_t *mctx, const cfg_obj_t *config,
                                     const cfg_obj_t *skiff, ns_skiffd_t **skiffdp) {
    REQUIRE(mctx != nullptr && skiff != nullptr);
    REQUIRE(skiffdp != nullptr && *skiffdp == nullptr);

    void *mem = omu_mem_get(mctx, sizeof(ns_skiffd_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *skiffd = new (mem) ns_skiffd_t;
    // The magic stays zero until everything below has succeeded, which marks a half-built object
    // as not valid. The pointers are cleared because the fail path releases whichever of them is
    // set.
    skiffd->magic = 0;
    skiffd->mctx = nullptr;
    omu_mem_attach(mctx, &skiffd->mctx);
    skiffd->refs = 1;
    skiffd->view = nullptr;
    skiffd->search = nullptr;
    skiffd->queryacl = nullptr;
    skiffd->shutting_down = OMU_FALSE;
    skiffd->ndots = 1;

    const cfg_obj_t *obj = nullptr;
    if (cfg_map_get(skiff, "ndots", &obj) == OMU_R_SUCCESS) skiffd->ndots = cfg_obj_asuint32(obj);

    // The fail path destroys the lock, so it can't be used before the lock exists; this exit
    // returns just the memory and the context reference.
    omu_result_t result = omu_mutex_init(&skiffd->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_putanddetach(&skiffd->mctx, mem, sizeof(ns_skiffd_t));
        return result;
    }

    const char *vname = "_default";
    dns_rdataclass_t vclass = kClassIN;
    const cfg_obj_t *viewobj = nullptr;
    const cfg_obj_t *vconfig = nullptr;
    cfg_aclconfctx_t actx;
    cfg_aclconfctx_init(&actx);
    // Without a view clause the manager serves the view _default in class IN. A view that can't be
    // found fails the creation, and ns_skiffdmanager_detach relies on that: it releases the view
    // without a null check, unlike search and queryacl, which may be missing.
    if (cfg_map_get(skiff, "view", &viewobj) == OMU_R_SUCCESS) {
        vname = cfg_obj_asstring(cfg_tuple_get(viewobj, "name"));
        result = ns_config_getclass(cfg_tuple_get(viewobj, "class"), kClassIN, &vclass);
        if (result != OMU_R_SUCCESS) goto fail;
    }
    result = dns_viewlist_find(&ns_g_server->viewlist, vname, vclass, &skiffd->view);
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_WARNING, "couldn't find view %s", vname);
        goto fail;
    }

    // The list every request's source must match before anything is looked
    // up: the view's own "allow-query", as its zones apply it by default.
    if (config != nullptr) {
        vconfig = find_vconfig(config, vname, vclass);
        result = nsserver::configure_view_acl(vconfig, config, "allow-query", nullptr, &actx, mctx,
                                              &skiffd->queryacl);
        if (result != OMU_R_SUCCESS) goto fail;
    }

    obj = nullptr;
    if (cfg_map_get(skiff, "search", &obj) == OMU_R_SUCCESS) {
        result = ns_skiffsearchlist_create(mctx, &skiffd->search);
        if (result != OMU_R_SUCCESS) {
            logit(OMU_LOG_WARNING, "couldn't create searchlist");
            goto fail;
        }
        for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
            const char *text = cfg_obj_asstring(cfg_listelt_value(e));
            dns_fixedname_t fixed;
            dns_name_t *name = dns_fixedname_initname(&fixed);
            omu_buffer_t b;
            omu_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(strlen(text)));
            omu_buffer_add(&b, static_cast<unsigned int>(strlen(text)));
            // Names are read relative to the root, so corp.example without a final dot is still
            // taken as absolute. An entry that can't be parsed is logged and left out while the
            // rest are kept; a failed append, in contrast, abandons the whole manager.
            if (dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) {
                logit(OMU_LOG_WARNING, "invalid name %s in searchlist", text);
                continue;
            }
            result = ns_skiffsearchlist_append(skiffd->search, name);
            if (result != OMU_R_SUCCESS) {
                logit(OMU_LOG_WARNING, "couldn't update searchlist");
                goto fail;
            }
        }
    }
    cfg_aclconfctx_destroy(&actx);
    skiffd->magic = NS_SKIFFD_MAGIC;
    *skiffdp = skiffd;
    return OMU_R_SUCCESS;

fail:
    cfg_aclconfctx_destroy(&actx);
    if (skiffd->queryacl != nullptr) dns_acl_detach(&skiffd->queryacl);
    if (skiffd->search != nullptr) ns_skiffsearchlist_detach(&skiffd->search);
    if (skiffd->view != nullptr) dns_view_detach(&skiffd->view);
    DESTROYLOCK(&skiffd->lock);
    skiffd->~ns_skiffd_t();
    omu_mem_putanddetach(&skiffd->mctx, mem, sizeof(ns_skiffd_t));
    return result;
}

// The caller must own a reference through source during the call, because taking the lock touches
// the object before the count is raised.
void ns_skiffdmanager_attach(ns_skiffd_t *source, ns_skiffd_t **targetp) {
    REQUIRE(NS_SKIFFD_VALID(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    LOCK(&source->lock);
    INSIST(source->refs > 0);
    source->refs++;
    UNLOCK(&source->lock);
    *targetp = source;
}

// The count is copied out under the lock, so of several threads detaching together just one sees
// zero and goes on to the teardown. With refs at 2, the first gets 1 and returns, the second gets
// 0 and frees the object.
void ns_skiffdmanager_detach(ns_skiffd_t **skiffdp) {
    REQUIRE(skiffdp != nullptr);
    ns_skiffd_t *skiffd = *skiffdp;
    REQUIRE(NS_SKIFFD_VALID(skiffd));
    *skiffdp = nullptr;
    LOCK(&skiffd->lock);
    INSIST(skiffd->refs > 0);
    unsigned int refs = --skiffd->refs;
    UNLOCK(&skiffd->lock);
    if (refs != 0) return;
    dns_view_detach(&skiffd->view);
    if (skiffd->search != nullptr) ns_skiffsearchlist_detach(&skiffd->search);
    if (skiffd->queryacl != nullptr) dns_acl_detach(&skiffd->queryacl);
    DESTROYLOCK(&skiffd->lock);
    skiffd->magic = 0;
    omu_mem_t *mctx = skiffd->mctx;
    skiffd->~ns_skiffd_t();
    omu_mem_putanddetach(&mctx, skiffd, sizeof(ns_skiffd_t));
}

// ---- Listeners ----

void ns_skifflistener_attach(ns_skifflistener_t *source, ns_skifflistener_t **targetp) {
    REQUIRE(NS_SKIFFLISTENER_VALID(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    LOCK(&source->lock);
    INSIST(source->refs > 0);
    source->refs++;
    UNLOCK(&source->lock);
    *targetp = source;
}

void ns_skifflistener_detach(ns_skifflistener_t **listenerp) {
    REQUIRE(listenerp != nullptr);
    ns_skifflistener_t *listener = *listenerp;
    REQUIRE(NS_SKIFFLISTENER_VALID(listener));
    *listenerp = nullptr;
    LOCK(&listener->lock);
    INSIST(listener->refs > 0);
    unsigned int refs = --listener->refs;
    UNLOCK(&listener->lock);
    if (refs != 0) return;
    if (listener->manager != nullptr) ns_skiffdmanager_detach(&listener->manager);
    // The socket is null when listener_bind failed, so it needs the test.
    if (listener->sock != nullptr) omu_socket_detach(&listener->sock);
    DESTROYLOCK(&listener->lock);
    listener->magic = 0;
    omu_mem_t *mctx = listener->mctx;
    listener->~ns_skifflistener_t();
    omu_mem_putanddetach(&mctx, listener, sizeof(ns_skifflistener_t));
}

void ns_skifflistener_linkcm(ns_skifflistener_t *listener, ns_skiffdclientmgr_t *cm) {
    REQUIRE(NS_SKIFFLISTENER_VALID(listener));
    OMU_LIST_APPEND(listener->cmgrs, cm, link);
}

// Takes the lock because client managers end on their own tasks, while listener_startclients or
// listener_shutdown may be walking the same list. The manager still holds its reference to the
// listener here and drops it afterwards in skiffdclientmgr_destroy.
void ns_skifflistener_unlinkcm(ns_skifflistener_t *listener, ns_skiffdclientmgr_t *cm) {
    REQUIRE(NS_SKIFFLISTENER_VALID(listener));
    LOCK(&listener->lock);
    OMU_LIST_UNLINK(listener->cmgrs, cm, link);
    UNLOCK(&listener->lock);
}

namespace {

// Returns a listener with one reference, owned by the caller, and takes a reference of its own on
// skiffd. Address and socket are still empty: listener_copysock or listener_bind has to supply
// both before listener_startclients, as client managers attach to the socket.
omu_result_t listener_create(omu_mem_t *mctx, ns_skiffd_t *skiffd, ns_skifflistener_t **listenerp) {
    void *mem = omu_mem_get(mctx, sizeof(ns_skifflistener_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *listener = new (mem) ns_skifflistener_t;
    omu_result_t result = omu_mutex_init(&listener->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, mem, sizeof(ns_skifflistener_t));
        return result;
    }
    listener->mctx = nullptr;
    omu_mem_attach(mctx, &listener->mctx);
    memset(&listener->address, 0, sizeof(listener->address));
    listener->manager = nullptr;
    ns_skiffdmanager_attach(skiffd, &listener->manager);
    listener->sock = nullptr;
    listener->refs = 1;
    OMU_LIST_INIT(listener->cmgrs);
    OMU_LINK_INIT(listener, link);
    listener->magic = NS_SKIFFLISTENER_MAGIC;
    *listenerp = listener;
    return OMU_R_SUCCESS;
}

// Searches just the global list, which during a load holds what earlier loads left; listeners
// already made by the current load sit on a separate list and aren't found. The caller must hold
// listeners_lock.
ns_skifflistener_t *find_listener(const omu_sockaddr_t *address) {
    for (ns_skifflistener_t *l = OMU_LIST_HEAD(listeners); l != nullptr; l = OMU_LIST_NEXT(l, link))
        if (omu_sockaddr_equal(&l->address, address)) return l;
    return nullptr;
}

// Shares the open socket instead of binding a second one, so the address stays bound during a
// reload and the old listener can be released without closing it.
void listener_copysock(ns_skifflistener_t *oldl, ns_skifflistener_t *newl) {
    newl->address = oldl->address;
    omu_socket_attach(oldl->sock, &newl->sock);
}

omu_result_t listener_bind(ns_skifflistener_t *listener, const omu_sockaddr_t *address) {
    int pf = omu_sockaddr_pf(address);
    if ((pf == PF_INET && omu_net_probeipv4() != OMU_R_SUCCESS) ||
        (pf == PF_INET6 && omu_net_probeipv6() != OMU_R_SUCCESS))
        return OMU_R_FAMILYNOSUPPORT;

    listener->address = *address;
    // A zero port would let the system pick an arbitrary one at bind time, so the default port is
    // put in instead.
    if (omu_sockaddr_getport(&listener->address) == 0)
        omu_sockaddr_setport(&listener->address, default_port());

    omu_socket_t *sock = nullptr;
    omu_result_t result = omu_socket_create(ns_g_socketmgr, pf, omu_sockettype_udp, &sock);
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_WARNING, "failed to create skiff socket: %s", omu_result_totext(result));
        return result;
    }
    result = omu_socket_bind(sock, &listener->address, OMU_SOCKET_BIND_REUSE);
    if (result != OMU_R_SUCCESS) {
        char text[SOCKADDR_TEXTSIZE];
        omu_sockaddr_format(&listener->address, text, sizeof(text));
        omu_socket_detach(&sock);
        logit(OMU_LOG_WARNING, "failed to add skiff socket: %s: %s", text,
              omu_result_totext(result));
        return result;
    }
    omu_socket_setname(sock, "skiff", nullptr);
    listener->sock = sock;
    return OMU_R_SUCCESS;
}

// Stops at the first client manager that can't be created. One is enough to serve the address, so
// the creation error is returned just when the list is empty: with two created and the third
// failing, the listener runs on two.
omu_result_t listener_startclients(ns_skifflistener_t *listener) {
    omu_result_t result = OMU_R_SUCCESS;
    for (unsigned int i = 0; i < NS_SKIFFD_NCLIENTMGRS; i++) {
        result = ns_skiffdclientmgr_create(listener, NS_SKIFFDCLIENT_NCLIENTS, ns_g_taskmgr);
        if (result != OMU_R_SUCCESS) break;
    }
    if (OMU_LIST_EMPTY(listener->cmgrs)) return result;
    LOCK(&listener->lock);
    for (ns_skiffdclientmgr_t *cm = OMU_LIST_HEAD(listener->cmgrs); cm != nullptr;
         cm = OMU_LIST_NEXT(cm, link)) {
        result = ns_skiffdclient_startrecv(cm);
        if (result != OMU_R_SUCCESS)
            logit(OMU_LOG_ERROR, "could not start skiff client handler: %s",
                  omu_result_totext(result));
    }
    UNLOCK(&listener->lock);
    return OMU_R_SUCCESS;
}

// Asks the task of each client manager to shut down and doesn't wait for it. The wind-down itself
// is done by skiffdclientmgr_shutdown_callback on that task, which ends in
// ns_skifflistener_unlinkcm and so needs this lock to be free again.
void listener_shutdown(ns_skifflistener_t *listener) {
    LOCK(&listener->lock);
    for (ns_skiffdclientmgr_t *cm = OMU_LIST_HEAD(listener->cmgrs); cm != nullptr;
         cm = OMU_LIST_NEXT(cm, link))
        omu_task_shutdown(cm->task);
    UNLOCK(&listener->lock);
}

// An error comes back only when listener_create fails, and it ends the load. A failed bind or
// start is reported as success, so one unusable address doesn't keep the others from being served.
omu_result_t configure_listener(const omu_sockaddr_t *address, ns_skiffd_t *skiffd, omu_mem_t *mctx,
                                ns_skifflistenerlist_t *newlisteners) {
    char text[SOCKADDR_TEXTSIZE];
    omu_sockaddr_format(address, text, sizeof(text));

    ns_skifflistener_t *oldl = find_listener(address);
    ns_skifflistener_t *listener = nullptr;
    omu_result_t result = listener_create(mctx, skiffd, &listener);
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_WARNING, "skiff failed to configure %s: %s", text, omu_result_totext(result));
        return result;
    }
    // Order matters for a kept address: the new listener shares the socket and starts its clients
    // before the old one is unlinked and shut down, so there is no gap in which the address is
    // closed.
    if (oldl != nullptr) {
        listener_copysock(oldl, listener);
    } else if (listener_bind(listener, address) != OMU_R_SUCCESS) {
        ns_skifflistener_detach(&listener);
        return OMU_R_SUCCESS;
    }
    result = listener_startclients(listener);
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_WARNING, "skiff: failed to start %s: %s", text, omu_result_totext(result));
        ns_skifflistener_detach(&listener);
        return OMU_R_SUCCESS;
    }
    if (oldl != nullptr) {
        OMU_LIST_UNLINK(listeners, oldl, link);
        listener_shutdown(oldl);
        ns_skifflistener_detach(&oldl);
    } else {
        // Formatted again because listener_bind may have replaced a zero port with the default,
        // which the earlier text wouldn't show.
        omu_sockaddr_format(&listener->address, text, sizeof(text));
        logit(OMU_LOG_NOTICE, "skiff listening on %s", text);
        // Requests reaching this socket are answered through the view
        // with up to 16 KB replies: outside loopback that is a service
        // for every host that can reach the address.
        if (!is_loopback(&listener->address))
            logit(OMU_LOG_WARNING,
                  "skiff listening on %s, outside loopback: only the view's access lists "
                  "keep other hosts out",
                  text);
    }
    OMU_LIST_APPEND(*newlisteners, listener, link);
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t ns_skiffd_configure(omu_mem_t *mctx, const cfg_obj_t *config) {
    REQUIRE(mctx != nullptr);
    REQUIRE(config != nullptr);
    initialize();

    const cfg_obj_t *skiffs = nullptr;
    if (cfg_map_get(config, "skiff", &skiffs) != OMU_R_SUCCESS) return OMU_R_SUCCESS;

    LOCK(&listeners_lock);
    // New listeners gather here while the global list still holds those of the previous load. With
    // A and B running and B and C configured, B's socket is shared and its old listener unlinked,
    // C is bound afresh, and A stays on the global list, where the step after the loop closes it.
    // The new B and C are then moved over.
    ns_skifflistenerlist_t newlisteners;
    OMU_LIST_INIT(newlisteners);
    omu_result_t result = OMU_R_SUCCESS;
    ns_skiffd_t *skiffd = nullptr;
    omu_sockaddr_t *addrs = nullptr;
    omu_uint32_t count = 0;

    for (const cfg_listelt_t *e = cfg_list_first(skiffs); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *skiff = cfg_listelt_value(e);
        result = ns_skiffdmanager_create(mctx, config, skiff, &skiffd);
        if (result != OMU_R_SUCCESS) break;

        in_port_t port = default_port();
        const cfg_obj_t *listenon = nullptr;
        if (cfg_map_get(skiff, "listen-on", &listenon) == OMU_R_SUCCESS) {
            result = ns_config_getiplist(config, listenon, port, mctx, &addrs, &count);
            if (result != OMU_R_SUCCESS) break;
            for (omu_uint32_t i = 0; i < count; i++) {
                result = configure_listener(&addrs[i], skiffd, mctx, &newlisteners);
                if (result != OMU_R_SUCCESS) break;
            }
            ns_config_putiplist(mctx, &addrs, count);
            if (result != OMU_R_SUCCESS) break;
        } else {
            struct in_addr localhost;
            localhost.s_addr = htonl(INADDR_LOOPBACK);
            omu_sockaddr_t address;
            omu_sockaddr_fromin(&address, &localhost, port);
            result = configure_listener(&address, skiffd, mctx, &newlisteners);
            if (result != OMU_R_SUCCESS) break;
        }
        // Drops this loop's own reference; each listener made from the manager holds another. If
        // no address could be served, the manager is freed right here. The detach also nulls
        // skiffd, which the next ns_skiffdmanager_create requires.
        ns_skiffdmanager_detach(&skiffd);
    }

    // After a failed load this step is skipped, so listeners the load hadn't reached keep running
    // beside the ones it had already replaced or added.
    if (result == OMU_R_SUCCESS) {
        // What is still on the global list was not configured again.
        while (!OMU_LIST_EMPTY(listeners)) {
            ns_skifflistener_t *listener = OMU_LIST_HEAD(listeners);
            OMU_LIST_UNLINK(listeners, listener, link);
            char text[SOCKADDR_TEXTSIZE];
            omu_sockaddr_format(&listener->address, text, sizeof(text));
            listener_shutdown(listener);
            ns_skifflistener_detach(&listener);
            logit(OMU_LOG_NOTICE, "skiff no longer listening on %s", text);
        }
    }

    while (!OMU_LIST_EMPTY(newlisteners)) {
        ns_skifflistener_t *listener = OMU_LIST_HEAD(newlisteners);
        OMU_LIST_UNLINK(newlisteners, listener, link);
        OMU_LIST_APPEND(listeners, listener, link);
    }
    if (addrs != nullptr) ns_config_putiplist(mctx, &addrs, count);
    // Still set when the loop was left by a break after the manager had been created.
    if (skiffd != nullptr) ns_skiffdmanager_detach(&skiffd);
    UNLOCK(&listeners_lock);
    return result;
}

// Takes away just the references held by the list. A listener with client managers lives on until
// the last of them has detached it in skiffdclientmgr_destroy.
void ns_skiffd_shutdown(void) {
    initialize();
    // A configuration load on the server task may still be changing the
    // list when the process is told to end.
    LOCK(&listeners_lock);
    while (!OMU_LIST_EMPTY(listeners)) {
        ns_skifflistener_t *listener = OMU_LIST_HEAD(listeners);
        OMU_LIST_UNLINK(listeners, listener, link);
        ns_skifflistener_detach(&listener);
    }
    UNLOCK(&listeners_lock);
}
