// The interface manager: scans the machine's addresses against the
// listen-on lists by generation, keeps one interface per listened address
// (per-worker UDP sockets sharing the port, a TCP listener), and rebuilds
// the localhost and localnets environment.
#include <tarnsrv/interfacemgr.h>

#include <cstdarg>
#include <cstring>

#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/net.h>
#include <omu/netaddr.h>
#include <omu/string.h>

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

// As many as the socket layer reads in one batch: fewer leave each read
// and each write short, and every short write wakes the peer's reader
// again. They share their worker's memory context (client_mgr.cc), so the
// whole set costs about 12 kB a client.
std::atomic<unsigned int> ns__interface_udpclients{64};

namespace {

// The format attribute sits on a separate declaration because GCC does not accept it after the
// declarator of a definition. With it the compiler checks each call's arguments against its format
// string.
void ifmgr_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ifmgr_log(int level, const char *fmt, ...) {
    // Asked first, so that a message no channel wants costs neither the argument list nor the
    // formatting.
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_NETWORK, NS_LOGMODULE_INTERFACEMGR, level, fmt, ap);
    va_end(ap);
}

// The interface entries of one scan: the system's iterator, or the test
// hook's table.
struct ifiter {
    // Owned by the iterator and destroyed with it; stays null when the hook's table is used.
    omu_interfaceiter_t *sys = nullptr;
    // Borrowed from the manager. Once set, it decides every branch below, and the system is not
    // asked at all.
    const ns_fakeinterfaces *fake = nullptr;
    // Index into the hook's table only; the system iterator keeps its own position.
    unsigned int pos = 0;

    // Picks the source for the whole scan. A table can carry a failure code of its own, which is
    // returned here as if opening the system's iterator had failed.
    omu_result_t create(omu_mem_t *mctx, const ns_fakeinterfaces *f) {
        fake = f;
        if (fake != nullptr) return fake->failure;
        return omu_interfaceiter_create(mctx, &sys);
    }
    // Must succeed before current() is called. An empty table answers "no more" at once, so
    // current() never reads entry 0 of a table without entries.
    omu_result_t first() {
        pos = 0;
        if (fake != nullptr) return fake->count > 0 ? OMU_R_SUCCESS : OMU_R_NOMORE;
        return omu_interfaceiter_first(sys);
    }
    omu_result_t next() {
        // Steps first and tests afterwards: with a count of 2, the position goes from 0 to 1 and
        // succeeds, then to 2 and reports "no more".
        if (fake != nullptr) return ++pos < fake->count ? OMU_R_SUCCESS : OMU_R_NOMORE;
        return omu_interfaceiter_next(sys);
    }
    omu_result_t current(omu_interface_t *ifd) {
        if (fake != nullptr) {
            *ifd = fake->entries[pos];
            return OMU_R_SUCCESS;
        }
        return omu_interfaceiter_current(sys, ifd);
    }
    // Lets do_scan return early at any point after create() without releasing the iterator by
    // hand.
    ~ifiter() {
        if (sys != nullptr) omu_interfaceiter_destroy(&sys);
    }
};


// The number of slots in an interface's per-worker arrays, never less than 1, since slot 0 holds
// the dispatch's own socket. The arrays are freed with a size computed again from this function,
// so the worker count must not change while an interface exists.
unsigned int udp_workers(ns_interfacemgr_t *mgr) {
    unsigned int n = omu__taskmgr_workers(mgr->taskmgr);
    return n == 0 ? 1 : n;
}

// The memos go with the interface, when no client is left to offer them
// an answer; each clears its socket's answerer first.
void drop_answermemos(ns_interface_t *ifp) {
    // Null for a wildcard interface, for one whose array could not be allocated, and for one that
    // never got as far as its UDP sockets.
    if (ifp->answermemos == nullptr) return;
    ns_interfacemgr_t *mgr = ifp->mgr;
    const unsigned int nworkers = udp_workers(mgr);
    for (unsigned int i = 0; i < nworkers; i++)
        if (ifp->answermemos[i] != nullptr) ns_answermemo_destroy(&ifp->answermemos[i]);
    omu_mem_put(mgr->mctx, ifp->answermemos, sizeof(ns_answermemo_t *) * nworkers);
    ifp->answermemos = nullptr;
}

// Gives each UDP socket of a specific address its answer memo (which sets
// the socket's answerer once it keeps an answer); a memo that cannot be
// made leaves its socket without one.
void make_answermemos(ns_interface_t *ifp) {
    if ((ifp->flags & NS_INTERFACEFLAG_ANYADDR) != 0) return;
    ns_interfacemgr_t *mgr = ifp->mgr;
    const unsigned int nworkers = udp_workers(mgr);
    ifp->answermemos = static_cast<ns_answermemo_t **>(
        omu_mem_get(mgr->mctx, sizeof(ns_answermemo_t *) * nworkers));
    if (ifp->answermemos == nullptr) return;
    // The whole array is cleared, not just the part filled below: there may be fewer sockets than
    // workers, and drop_answermemos tests each worker's slot.
    for (unsigned int i = 0; i < nworkers; i++) ifp->answermemos[i] = nullptr;
    for (unsigned int i = 0; i < ifp->nudpsockets; i++)
        ifp->answermemos[i] =
            ns_answermemo_create(mgr->mctx, ifp->udpsockets[i], omu_sockaddr_pf(&ifp->addr));
}

// Runs when the last reference goes, called from ns_interface_detach. It has to cope with a
// half-built interface, because setup_interface detaches one whose UDP setup failed; hence the
// null tests. The caller has already unlinked it from the manager's list.
void interface_destroy(ns_interface_t *ifp) {
    ns_interfacemgr_t *mgr = ifp->mgr;
    // purge_old_interfaces has done this already, but an interface dropped by setup_interface gets
    // here with its client manager still in place.
    ns_interface_shutdown(ifp);
    drop_answermemos(ifp);
    // Slots from nudpsockets upward were never filled, yet the array was allocated for every
    // worker, so the loop and the freed size use different counts.
    if (ifp->udpsockets != nullptr) {
        for (unsigned int i = 0; i < ifp->nudpsockets; i++)
            if (ifp->udpsockets[i] != nullptr) omu_socket_detach(&ifp->udpsockets[i]);
        omu_mem_put(mgr->mctx, ifp->udpsockets, sizeof(omu_socket_t *) * udp_workers(mgr));
        ifp->udpsockets = nullptr;
    }
    if (ifp->formerrcaches != nullptr) {
        omu_mem_put(mgr->mctx, ifp->formerrcaches, sizeof(ns_formerrcache_t) * udp_workers(mgr));
        ifp->formerrcaches = nullptr;
    }
    if (ifp->udpdispatch != nullptr) {
        // Undoes the no-listen mark that ns_interface_listenudp set, before this interface's hold
        // on the dispatch is given up.
        dns_dispatch_changeattributes(ifp->udpdispatch, 0, DNS_DISPATTR_NOLISTEN);
        dns_dispatch_detach(&ifp->udpdispatch);
    }
    if (ifp->tcpsocket != nullptr) omu_socket_detach(&ifp->tcpsocket);
    DESTROYLOCK(&ifp->lock);
    ifp->magic = 0;
    // The reference is copied out because the interface that holds it is freed on the next line.
    // It is released last, since the manager's memory context is needed for that free.
    ns_interfacemgr_t *ref = ifp->mgr;
    omu_mem_put(mgr->mctx, ifp, sizeof(*ifp));
    // The manager may go with the last interface's reference.
    ns_interfacemgr_detach(&ref);
}

// Compares address and port together, so one address listened on at two ports gives two
// interfaces. The result is borrowed: no reference is taken.
ns_interface_t *find_matching_interface(ns_interfacemgr_t *mgr, const omu_sockaddr_t *addr) {
    for (ns_interface_t *ifp = OMU_LIST_HEAD(mgr->interfaces); ifp != nullptr;
         ifp = OMU_LIST_NEXT(ifp, link))
        if (omu_sockaddr_equal(&ifp->addr, addr)) return ifp;
    return nullptr;
}

// The sweep half of a scan: closes each interface whose generation is not the manager's current
// one. do_scan stamps the ones still wanted beforehand, and ns_interfacemgr_shutdown relies on
// none being stamped.
void purge_old_interfaces(ns_interfacemgr_t *mgr) {
    ns_interface_t *next;
    for (ns_interface_t *ifp = OMU_LIST_HEAD(mgr->interfaces); ifp != nullptr; ifp = next) {
        INSIST(NS_INTERFACE_VALID(ifp));
        // Read before the detach below, which may free the interface and sets ifp to null.
        next = OMU_LIST_NEXT(ifp, link);
        if (ifp->generation == mgr->generation) continue;
        OMU_LIST_UNLINK(mgr->interfaces, ifp, link);
        char text[64];
        omu_sockaddr_format(&ifp->addr, text, sizeof(text));
        ifmgr_log(OMU_LOG_INFO, "no longer listening on %s", text);
        // Stopping the clients is separate from dropping the list's reference: if someone else
        // still holds the interface, the object outlives this loop, but without its client
        // manager.
        ns_interface_shutdown(ifp);
        ns_interface_detach(&ifp);
    }
}

// Replaces the list with a new empty one instead of emptying it in place, so another holder of the
// old list keeps its contents. The new list is created first; on failure *aclp still refers to the
// old one.
omu_result_t clearacl(omu_mem_t *mctx, dns_acl_t **aclp) {
    dns_acl_t *newacl = nullptr;
    omu_result_t result = dns_acl_create(mctx, 0, &newacl);
    if (result != OMU_R_SUCCESS) return result;
    dns_acl_detach(aclp);
    dns_acl_attach(newacl, aclp);
    dns_acl_detach(&newacl);
    return OMU_R_SUCCESS;
}

// Looks at the list itself and not at the machine's addresses: a list that merely happens to match
// every present IPv6 address still gets one socket per address.
bool listenon_is_ip6_any(const ns_listenelt_t *elt) { return dns_acl_isany(elt->acl) != 0; }

// Adds one address to the environment: to localhost as a single host (32 or 128 bits) and to
// localnets with the prefix length of its netmask. With a 24-bit IPv4 mask, localhost gains a /32
// and localnets a /24. Both lists must have been emptied by do_scan first, or addresses of earlier
// scans would remain.
omu_result_t setup_locals(ns_interfacemgr_t *mgr, const omu_interface_t *ifd) {
    omu_netaddr_t addr = ifd->address;
    unsigned int bits = addr.family == AF_INET ? 32 : 128;
    omu_result_t result =
        dns_iptable_addprefix(mgr->aclenv.localhost->iptable, &addr, uint16_t(bits), true);
    if (result != OMU_R_SUCCESS) return result;

    unsigned int prefixlen = 0;
    result = omu_netaddr_masktoprefixlen(&ifd->netmask, &prefixlen);
    if (result != OMU_R_SUCCESS) {
        // An IPv4 netmask with holes still listens; it just is no network.
        if (addr.family == AF_INET) {
            ifmgr_log(OMU_LOG_WARNING, "omitting IPv4 interface %s from localnets ACL: %s",
                      ifd->name, omu_result_totext(result));
            return OMU_R_SUCCESS;
        }
        // For IPv6 a mask that is no prefix is an error, and do_scan then skips the address
        // altogether.
        return result;
    }
    return dns_iptable_addprefix(mgr->aclenv.localnets->iptable, &addr, uint16_t(prefixlen),
                                 true);
}

// Records an address and port for ns_interfacemgr_listeningon. The same pair can turn up more than
// once in a scan, so it is looked up before an entry is added.
void setup_listenon(ns_interfacemgr_t *mgr, const omu_interface_t *ifd, in_port_t port) {
    omu_sockaddr_t addr;
    omu_sockaddr_fromnetaddr(&addr, &ifd->address, port);
    for (ns_listenon_t *o = OMU_LIST_HEAD(mgr->listenon); o != nullptr; o = OMU_LIST_NEXT(o, link))
        if (omu_sockaddr_equal(&o->addr, &addr)) return;
    auto *entry = static_cast<ns_listenon_t *>(omu_mem_get(mgr->mctx, sizeof(ns_listenon_t)));
    if (entry == nullptr) return;  // the self test then only misses this address
    entry->addr = addr;
    OMU_LINK_INIT(entry, link);
    OMU_LIST_APPEND(mgr->listenon, entry, link);
}

void clearlistenon(ns_interfacemgr_t *mgr) {
    ns_listenon_t *o;
    while ((o = OMU_LIST_HEAD(mgr->listenon)) != nullptr) {
        OMU_LIST_UNLINK(mgr->listenon, o, link);
        omu_mem_put(mgr->mctx, o, sizeof(*o));
    }
}

// Creates an interface and starts it. UDP is required: its failure undoes everything. TCP is
// optional, and its result is ignored. The pointer in *ifpret is borrowed, as the one reference
// made here belongs to the manager's list.
omu_result_t setup_interface(ns_interfacemgr_t *mgr, omu_sockaddr_t *addr, const char *name,
                             unsigned int flags, bool accept_tcp, ns_interface_t **ifpret) {
    REQUIRE(ifpret != nullptr && *ifpret == nullptr);
    ns_interface_t *ifp = nullptr;
    omu_result_t result = ns_interface_create(mgr, addr, name, &ifp);
    if (result != OMU_R_SUCCESS) return result;
    // Has to precede ns_interface_listenudp, which reaches make_answermemos, where the wildcard
    // flag is tested.
    ifp->flags = flags;
    result = ns_interface_listenudp(ifp);
    if (result != OMU_R_SUCCESS) {
        // ns_interface_create has already linked the interface, and detaching does not unlink.
        // Without this line the list would keep a pointer to freed memory.
        OMU_LIST_UNLINK(mgr->interfaces, ifp, link);
        ns_interface_detach(&ifp);
        return result;
    }
    if (accept_tcp) (void)ns_interface_accepttcp(ifp);
    *ifpret = ifp;
    return OMU_R_SUCCESS;
}

// The mark half of a scan: every listen address still wanted gets the manager's current
// generation, either on its existing interface or by creating one. IPv6 wildcards come first, then
// each address of the machine against the list of its family. With ext_listen null it is a full
// scan, which also rebuilds the access-list environment and the listen-on records; otherwise it
// only adjusts, adding sockets for addresses that list asks for.
omu_result_t do_scan(ns_interfacemgr_t *mgr, ns_listenlist_t *ext_listen, bool verbose) {
    const int vlevel = verbose ? OMU_LOG_INFO : OMU_LOG_DEBUG(1);
    bool scan_ipv4 = false, scan_ipv6 = false, ipv6only = true, ipv6pktinfo = true;
    // Set when a wildcard socket cannot be used, and cleared after the explanation is logged, so
    // that it appears at most once per scan.
    bool log_explicit = false;

    if (omu_net_probeipv6() == OMU_R_SUCCESS)
        scan_ipv6 = true;
    else
        ifmgr_log(vlevel, "no IPv6 interfaces found");
    if (omu_net_probeipv4() == OMU_R_SUCCESS)
        scan_ipv4 = true;
    else
        ifmgr_log(vlevel, "no IPv4 interfaces found");

    // A wildcard IPv6 socket can stand for every IPv6 address only when it
    // can be kept off IPv4 and can tell each datagram's destination.
    if (scan_ipv6) {
        if (omu_net_probe_ipv6only() != OMU_R_SUCCESS) {
            ipv6only = false;
            log_explicit = true;
        }
        if (omu_net_probe_ipv6pktinfo() != OMU_R_SUCCESS) {
            ipv6pktinfo = false;
            log_explicit = true;
        }
    }
    const bool wildcard_ok = scan_ipv6 && ipv6only && ipv6pktinfo;

    // Runs in adjusting scans too. If it did not, the wildcard interfaces would miss the new
    // generation and the purge would close them.
    if (wildcard_ok) {
        for (ns_listenelt_t *le = OMU_LIST_HEAD(mgr->listenon6->elts); le != nullptr;
             le = OMU_LIST_NEXT(le, link)) {
            if (!listenon_is_ip6_any(le)) continue;
            omu_sockaddr_t listen_addr;
            omu_sockaddr_any6(&listen_addr);
            omu_sockaddr_setport(&listen_addr, le->port);
            ns_interface_t *ifp = find_matching_interface(mgr, &listen_addr);
            if (ifp != nullptr) {
                ifp->generation = mgr->generation;
                continue;
            }
            ifmgr_log(OMU_LOG_INFO, "listening on IPv6 interfaces, port %u", le->port);
            // The flag is set before the clients start: they read it.
            omu_result_t result =
                setup_interface(mgr, &listen_addr, "<any>", NS_INTERFACEFLAG_ANYADDR, true, &ifp);
            if (result != OMU_R_SUCCESS)
                ifmgr_log(OMU_LOG_ERROR, "listening on all IPv6 interfaces failed");
        }
    }

    omu_netaddr_t zero_address, zero_address6;
    omu_netaddr_any(&zero_address);
    omu_netaddr_any6(&zero_address6);

    ifiter iter;
    omu_result_t result = iter.create(mgr->mctx, mgr->fakeifs);
    if (result != OMU_R_SUCCESS) return result;

    // An adjusting scan leaves localhost, localnets and the listen-on records as the last full
    // scan built them.
    const bool adjusting = ext_listen != nullptr;
    if (!adjusting) {
        result = clearacl(mgr->mctx, &mgr->aclenv.localhost);
        if (result != OMU_R_SUCCESS) return result;
        result = clearacl(mgr->mctx, &mgr->aclenv.localnets);
        if (result != OMU_R_SUCCESS) return result;
        clearlistenon(mgr);
    }

    for (result = iter.first(); result == OMU_R_SUCCESS; result = iter.next()) {
        omu_interface_t ifd;
        result = iter.current(&ifd);
        if (result != OMU_R_SUCCESS) break;
        // The name is printed with %s and copied as a string below, so it is terminated here
        // whatever the iterator delivered.
        ifd.name[sizeof(ifd.name) - 1] = '\0';

        unsigned int family = ifd.address.family;
        if (family != AF_INET && family != AF_INET6) continue;
        if (!scan_ipv4 && family == AF_INET) continue;
        if (!scan_ipv6 && family == AF_INET6) continue;
        // An unconfigured interface is no address to listen on.
        if (omu_netaddr_equal(&ifd.address, family == AF_INET ? &zero_address : &zero_address6))
            continue;
        const char *familytext = family == AF_INET ? "IPv4" : "IPv6";

        if (!adjusting) {
            // Done before the matching below, so that a listen-on list naming localhost or
            // localnets can already match this very address.
            result = setup_locals(mgr, &ifd);
            if (result != OMU_R_SUCCESS) {
                ifmgr_log(OMU_LOG_ERROR, "ignoring %s interface %s: %s", familytext, ifd.name,
                          omu_result_totext(result));
                continue;
            }
        }

        ns_listenlist_t *ll = family == AF_INET ? mgr->listenon4 : mgr->listenon6;
        bool recorded = false;
        for (ns_listenelt_t *le = OMU_LIST_HEAD(ll->elts); le != nullptr;
             le = OMU_LIST_NEXT(le, link)) {
            omu_sockaddr_t listen_sockaddr;
            // The port comes from the listen-on element, so two matching elements with different
            // ports give the same address two interfaces.
            omu_sockaddr_fromnetaddr(&listen_sockaddr, &ifd.address, le->port);

            int match = 0;
            (void)dns_acl_match(&ifd.address, nullptr, le->acl, &mgr->aclenv, &match, nullptr);
            // Zero (no element matched) and negative (a negated element matched) both mean not
            // listening through this element.
            if (match <= 0) continue;

            // Comes before the wildcard test, so an address served only by the wildcard socket is
            // recorded as well. Only the first matching element of an address is recorded, with
            // that element's port.
            if (!adjusting && !recorded) {
                setup_listenon(mgr, &ifd, le->port);
                recorded = true;
            }

            const bool ipv6_wildcard = family == AF_INET6 && wildcard_ok && listenon_is_ip6_any(le);

            if (adjusting) {
                // Looks for an entry of the extra list that wants this address on this port; port
                // 0 in that list stands for any port. The lists are matched without an
                // environment.
                ns_listenelt_t *ele = nullptr;
                for (ele = OMU_LIST_HEAD(ext_listen->elts); ele != nullptr;
                     ele = OMU_LIST_NEXT(ele, link)) {
                    int m = 0;
                    (void)dns_acl_match(&ifd.address, nullptr, ele->acl, nullptr, &m, nullptr);
                    if (m > 0 && (ele->port == le->port || ele->port == 0)) break;
                }
                // Covered by the wildcard and wanted by nobody in particular. Leaving before the
                // generation is stamped lets the purge close a separate socket that an earlier
                // adjustment opened here.
                if (ipv6_wildcard && ele == nullptr) continue;
            }

            // Looked up before the wildcard test below, so a full scan keeps a separate socket
            // opened by an earlier adjustment although the wildcard covers its address.
            ns_interface_t *ifp = find_matching_interface(mgr, &listen_sockaddr);
            if (ifp != nullptr) {
                ifp->generation = mgr->generation;
                continue;
            }
            if (!adjusting && ipv6_wildcard) continue;

            if (log_explicit && family == AF_INET6 && !adjusting && listenon_is_ip6_any(le)) {
                ifmgr_log(vlevel,
                          "IPv6 socket API is incomplete; explicitly binding to each IPv6 "
                          "address separately");
                log_explicit = false;
            }
            char sabuf[64];
            omu_sockaddr_format(&listen_sockaddr, sabuf, sizeof(sabuf));
            ifmgr_log(OMU_LOG_INFO, "%slistening on %s interface %s, %s",
                      adjusting ? "additionally " : "", familytext, ifd.name, sabuf);
            // The last argument is false when adjusting: additional interfaces get UDP only. A
            // failure costs just this address, since the loop's next step overwrites result.
            result = ns_interface_setup(mgr, &listen_sockaddr, ifd.name, &ifp, !adjusting);
            if (result != OMU_R_SUCCESS)
                ifmgr_log(OMU_LOG_ERROR, "creating %s interface %s failed; interface ignored",
                          familytext, ifd.name);
        }
    }
    // The loop ends well only with "no more". Any other result means the address list was cut
    // short, and returning it keeps scan0 from purging.
    if (result != OMU_R_NOMORE) {
        UNEXPECTED_ERROR("interface iteration failed: %s", omu_result_totext(result));
        return result;
    }
    return OMU_R_SUCCESS;
}

// Mark and sweep by generation. If the manager goes from 4 to 5, do_scan stamps 5 on the
// interfaces still wanted, and those left at 4 are closed.
omu_result_t scan0(ns_interfacemgr_t *mgr, ns_listenlist_t *ext_listen, bool verbose) {
    REQUIRE(NS_INTERFACEMGR_VALID(mgr));
    mgr->generation++;
    omu_result_t result = do_scan(mgr, ext_listen, verbose);
    // After a failed scan, unstamped interfaces may still be wanted, so none is purged. They go on
    // listening with their old number until a later scan succeeds.
    if (result != OMU_R_SUCCESS) return result;
    purge_old_interfaces(mgr);
    if (ext_listen == nullptr && OMU_LIST_EMPTY(mgr->interfaces) && !ns_g_skiffdonly)
        ifmgr_log(OMU_LOG_WARNING, "not listening on any interfaces");
    return OMU_R_SUCCESS;
}

}  // namespace

// ---- Manager ----

omu_result_t ns_interfacemgr_create(omu_mem_t *mctx, omu_taskmgr_t *taskmgr,
                                    omu_socketmgr_t *socketmgr, dns_dispatchmgr_t *dispatchmgr,
                                    ns_interfacemgr_t **mgrp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(mgrp != nullptr && *mgrp == nullptr);
    auto *mgr = static_cast<ns_interfacemgr_t *>(omu_mem_get(mctx, sizeof(ns_interfacemgr_t)));
    if (mgr == nullptr) return OMU_R_NOMEMORY;
    // Zeroing supplies the null pointers that the create and attach calls below expect in their
    // targets.
    std::memset(mgr, 0, sizeof(*mgr));
    omu_result_t result = omu_mutex_init(&mgr->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, mgr, sizeof(*mgr));
        return result;
    }
    mgr->mctx = mctx;
    mgr->taskmgr = taskmgr;
    mgr->socketmgr = socketmgr;
    mgr->dispatchmgr = dispatchmgr;
    mgr->generation = 1;
    OMU_LIST_INIT(mgr->interfaces);
    OMU_LIST_INIT(mgr->listenon);
    result = ns_listenlist_create(mctx, &mgr->listenon4);
    if (result != OMU_R_SUCCESS) goto cleanup_lock;
    // Both families share one default list until a setter replaces either; each holds its own
    // reference, so they are released separately.
    ns_listenlist_attach(mgr->listenon4, &mgr->listenon6);
    result = dns_aclenv_init(mctx, &mgr->aclenv);
    if (result != OMU_R_SUCCESS) goto cleanup_listenon;
    mgr->references = 1;
    // Set last: the validity checks of the other functions accept the manager only once it is
    // complete.
    mgr->magic = NS_INTERFACEMGR_MAGIC;
    *mgrp = mgr;
    return OMU_R_SUCCESS;

// The labels undo the steps in reverse order, each falling through to the next, so a jump goes to
// the label for the last step that succeeded.
cleanup_listenon:
    ns_listenlist_detach(&mgr->listenon4);
    ns_listenlist_detach(&mgr->listenon6);
cleanup_lock:
    DESTROYLOCK(&mgr->lock);
    omu_mem_put(mctx, mgr, sizeof(*mgr));
    return result;
}

// Does not walk the interface list: each interface holds a reference on its manager, so the count
// can reach zero only after the last interface is gone.
static void interfacemgr_destroy(ns_interfacemgr_t *mgr) {
    dns_aclenv_destroy(&mgr->aclenv);
    ns_listenlist_detach(&mgr->listenon4);
    ns_listenlist_detach(&mgr->listenon6);
    clearlistenon(mgr);
    DESTROYLOCK(&mgr->lock);
    mgr->magic = 0;
    omu_mem_put(mgr->mctx, mgr, sizeof(*mgr));
}

void ns_interfacemgr_attach(ns_interfacemgr_t *source, ns_interfacemgr_t **target) {
    REQUIRE(NS_INTERFACEMGR_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    LOCK(&source->lock);
    // A count of zero means destruction has begun, and a new reference could not stop it.
    INSIST(source->references > 0);
    source->references++;
    UNLOCK(&source->lock);
    *target = source;
}

void ns_interfacemgr_detach(ns_interfacemgr_t **targetp) {
    REQUIRE(targetp != nullptr && NS_INTERFACEMGR_VALID(*targetp));
    ns_interfacemgr_t *mgr = *targetp;
    *targetp = nullptr;
    LOCK(&mgr->lock);
    INSIST(mgr->references > 0);
    // Decided under the lock, so exactly one caller sees the count reach zero. The destruction
    // waits until after the unlock because it destroys the lock itself.
    bool last = --mgr->references == 0;
    UNLOCK(&mgr->lock);
    if (last) interfacemgr_destroy(mgr);
}

// Closes the interfaces but keeps the manager, which lives until its references are gone.
void ns_interfacemgr_shutdown(ns_interfacemgr_t *mgr) {
    REQUIRE(NS_INTERFACEMGR_VALID(mgr));
    // A generation no interface carries closes them all.
    mgr->generation++;
    purge_old_interfaces(mgr);
}

omu_result_t ns_interfacemgr_scan(ns_interfacemgr_t *mgr, bool verbose) {
    return scan0(mgr, nullptr, verbose);
}

omu_result_t ns_interfacemgr_adjust(ns_interfacemgr_t *mgr, ns_listenlist_t *list, bool verbose) {
    REQUIRE(list != nullptr);
    return scan0(mgr, list, verbose);
}

// Only swaps the reference; sockets change at the next scan, when do_scan reads the list. The same
// holds for the IPv6 setter.
void ns_interfacemgr_setlistenon4(ns_interfacemgr_t *mgr, ns_listenlist_t *value) {
    REQUIRE(NS_INTERFACEMGR_VALID(mgr));
    LOCK(&mgr->lock);
    ns_listenlist_detach(&mgr->listenon4);
    ns_listenlist_attach(value, &mgr->listenon4);
    UNLOCK(&mgr->lock);
}

void ns_interfacemgr_setlistenon6(ns_interfacemgr_t *mgr, ns_listenlist_t *value) {
    REQUIRE(NS_INTERFACEMGR_VALID(mgr));
    LOCK(&mgr->lock);
    ns_listenlist_detach(&mgr->listenon6);
    ns_listenlist_attach(value, &mgr->listenon6);
    UNLOCK(&mgr->lock);
}

// Points into the manager, so it is usable only while the caller keeps the manager alive. A full
// scan replaces the localhost and localnets lists inside it.
dns_aclenv_t *ns_interfacemgr_getaclenv(ns_interfacemgr_t *mgr) {
    REQUIRE(NS_INTERFACEMGR_VALID(mgr));
    return &mgr->aclenv;
}

// Answers from the records of the last full scan, not from the open sockets: an address counts
// even if creating its interface failed, and one covered by the IPv6 wildcard counts too.
bool ns_interfacemgr_listeningon(ns_interfacemgr_t *mgr, const omu_sockaddr_t *addr) {
    REQUIRE(NS_INTERFACEMGR_VALID(mgr));
    for (ns_listenon_t *o = OMU_LIST_HEAD(mgr->listenon); o != nullptr; o = OMU_LIST_NEXT(o, link))
        if (omu_sockaddr_equal(&o->addr, addr)) return true;
    return false;
}

void ns_interfacemgr_dumprecursing(FILE *f, ns_interfacemgr_t *mgr) {
    REQUIRE(NS_INTERFACEMGR_VALID(mgr));
    LOCK(&mgr->lock);
    for (ns_interface_t *ifp = OMU_LIST_HEAD(mgr->interfaces); ifp != nullptr;
         ifp = OMU_LIST_NEXT(ifp, link))
        if (ifp->clientmgr != nullptr) ns_client_dumprecursing(f, ifp->clientmgr);
    UNLOCK(&mgr->lock);
}

// The table is not copied and must stay valid for later scans; null goes back to the system's
// interfaces.
void ns_interfacemgr_setiterhook(ns_interfacemgr_t *mgr, struct ns_fakeinterfaces *fake) {
    REQUIRE(NS_INTERFACEMGR_VALID(mgr));
    mgr->fakeifs = fake;
}

// ---- Interfaces ----

omu_result_t ns_interface_create(ns_interfacemgr_t *mgr, omu_sockaddr_t *addr, const char *name,
                                 ns_interface_t **ifpret) {
    REQUIRE(NS_INTERFACEMGR_VALID(mgr));
    REQUIRE(ifpret != nullptr && *ifpret == nullptr);
    auto *ifp = static_cast<ns_interface_t *>(omu_mem_get(mgr->mctx, sizeof(ns_interface_t)));
    if (ifp == nullptr) return OMU_R_NOMEMORY;
    std::memset(ifp, 0, sizeof(*ifp));
    ifp->generation = mgr->generation;
    ifp->addr = *addr;
    omu_netaddr_fromsockaddr(&ifp->netaddr, addr);
    ifp->flags = 0;
    // strncpy leaves a name that fills the buffer unterminated, which the next line mends by
    // cutting it to fit.
    std::strncpy(ifp->name, name, sizeof(ifp->name));
    ifp->name[sizeof(ifp->name) - 1] = '\0';
    if (omu_mutex_init(&ifp->lock) != OMU_R_SUCCESS) {
        omu_mem_put(mgr->mctx, ifp, sizeof(*ifp));
        return OMU_R_UNEXPECTED;
    }
    omu_result_t result = ns_clientmgr_create(mgr->mctx, mgr->taskmgr, ns_g_timermgr,
                                              &ifp->clientmgr);
    if (result != OMU_R_SUCCESS) {
        ifmgr_log(OMU_LOG_ERROR, "ns_clientmgr_create() failed: %s", omu_result_totext(result));
        DESTROYLOCK(&ifp->lock);
        omu_mem_put(mgr->mctx, ifp, sizeof(*ifp));
        return OMU_R_UNEXPECTED;
    }
    ifp->udpdispatch = nullptr;
    ifp->udpsockets = nullptr;
    ifp->nudpsockets = 0;
    ifp->formerrcaches = nullptr;
    ifp->answermemos = nullptr;
    ifp->tcpsocket = nullptr;
    ifp->ntcptarget = 1;
    ifp->ntcpcurrent = 0;
    // Taken only after the last step that can fail, so the error paths above have no manager
    // reference to return.
    ns_interfacemgr_attach(mgr, &ifp->mgr);
    OMU_LINK_INIT(ifp, link);
    OMU_LIST_APPEND(mgr->interfaces, ifp, link);
    ifp->references = 1;
    ifp->magic = NS_INTERFACE_MAGIC;
    *ifpret = ifp;
    return OMU_R_SUCCESS;
}

// Opens the UDP side: a dispatch for the address, one socket per worker as far as the port can be
// shared, the per-worker caches, then the clients. The clients come last because they use what was
// set up before.
omu_result_t ns_interface_listenudp(ns_interface_t *ifp) {
    REQUIRE(NS_INTERFACE_VALID(ifp));
    ns_interfacemgr_t *mgr = ifp->mgr;
    const unsigned int nworkers = udp_workers(mgr);
    const unsigned int family = omu_sockaddr_pf(&ifp->addr) == AF_INET ? DNS_DISPATTR_IPV4
                                                                      : DNS_DISPATTR_IPV6;
    unsigned int attrs = DNS_DISPATTR_UDP | family | DNS_DISPATTR_NOLISTEN;
    // The mask leaves out the no-listen attribute, so a dispatch already on this address is
    // accepted whether or not it has it; the call after the error check then sets it.
    unsigned int mask = DNS_DISPATTR_UDP | DNS_DISPATTR_TCP | DNS_DISPATTR_IPV4 | DNS_DISPATTR_IPV6;
    omu_result_t result = dns_dispatch_getudp(mgr->dispatchmgr, mgr->socketmgr, mgr->taskmgr,
                                              &ifp->addr, 4096, 1000, 32768, 8219, 8237, attrs,
                                              mask, &ifp->udpdispatch);
    if (result != OMU_R_SUCCESS) {
        ifmgr_log(OMU_LOG_ERROR, "could not listen on UDP socket: %s", omu_result_totext(result));
        return result;
    }
    // A dispatch someone else made on this address may be reading its
    // socket: from now on the interface's clients read and import.
    dns_dispatch_changeattributes(ifp->udpdispatch, DNS_DISPATTR_NOLISTEN, DNS_DISPATTR_NOLISTEN);

    ifp->udpsockets =
        static_cast<omu_socket_t **>(omu_mem_get(mgr->mctx, sizeof(omu_socket_t *) * nworkers));
    if (ifp->udpsockets == nullptr) {
        result = OMU_R_NOMEMORY;
        goto fail;
    }
    // Workers beyond the number of sockets opened must find null here, as the loop below may stop
    // early.
    for (unsigned int i = 0; i < nworkers; i++) ifp->udpsockets[i] = nullptr;
    ifp->formerrcaches = static_cast<ns_formerrcache_t *>(
        omu_mem_get(mgr->mctx, sizeof(ns_formerrcache_t) * nworkers));
    if (ifp->formerrcaches == nullptr) {
        // Both arrays are released together under the fail label, which takes a non-null socket
        // array to mean that the caches exist too. Freeing and clearing the first here keeps that
        // true.
        omu_mem_put(mgr->mctx, ifp->udpsockets, sizeof(omu_socket_t *) * nworkers);
        ifp->udpsockets = nullptr;
        result = OMU_R_NOMEMORY;
        goto fail;
    }
    for (unsigned int i = 0; i < nworkers; i++) {
        omu_netaddr_t any;
        omu_netaddr_any(&any);
        omu_sockaddr_fromnetaddr(&ifp->formerrcaches[i].addr, &any, 0);
        ifp->formerrcaches[i].time = 0;
        ifp->formerrcaches[i].id = 0;
    }
    // The first socket is the dispatch's own, held by an extra reference, so every element of the
    // array can be detached alike.
    omu_socket_attach(dns_dispatch_getsocket(ifp->udpdispatch), &ifp->udpsockets[0]);
    ifp->nudpsockets = 1;
    // One more socket per further worker, sharing the port, so that each
    // worker reads its own socket. Where the port cannot be shared, the
    // workers share the sockets there are.
    for (unsigned int i = 1; i < nworkers; i++) {
        omu_socket_t *sock = nullptr;
        omu_result_t r = omu_socket_create(mgr->socketmgr, omu_sockaddr_pf(&ifp->addr),
                                           omu_sockettype_udp, &sock);
        if (r != OMU_R_SUCCESS) break;
        omu_socket_setname(sock, "udpserver", nullptr);
        omu_socket_ipv6only(sock, true);
        r = omu_socket_bind(sock, &ifp->addr, OMU_SOCKET_BIND_REUSE | OMU_SOCKET_BIND_REUSEPORT);
        if (r != OMU_R_SUCCESS) {
            ifmgr_log(OMU_LOG_DEBUG(1), "sharing the UDP port: %s", omu_result_totext(r));
            omu_socket_detach(&sock);
            break;
        }
        // Filled without gaps, so nudpsockets is both the count and the next free slot. With 4
        // workers and a bind that fails for the third socket, it ends at 2 and slots 2 and 3 stay
        // null.
        ifp->udpsockets[ifp->nudpsockets++] = sock;
    }
    make_answermemos(ifp);

    // Several clients wait on each worker's socket: while one answers, the
    // others' receives are queued, so that the socket layer fills them with
    // one read and sends their answers with one write. With a single client
    // per worker every datagram costs a read and a write of its own and
    // wakes the peer's reader once per answer.
    {
        // The setting is per worker: 4 workers at 64 make 256 clients. A value of 0 is taken as 1,
        // since an interface without clients would answer nothing.
        unsigned int per = ns__interface_udpclients.load(std::memory_order_relaxed);
        result = ns_clientmgr_createclients(ifp->clientmgr, nworkers * (per == 0 ? 1 : per),
                                            ifp, false);
    }
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("UDP ns_clientmgr_createclients(): %s", omu_result_totext(result));
        goto fail;
    }
    return OMU_R_SUCCESS;

fail:
    if (ifp->udpsockets != nullptr) {
        for (unsigned int i = 0; i < ifp->nudpsockets; i++)
            omu_socket_detach(&ifp->udpsockets[i]);
        omu_mem_put(mgr->mctx, ifp->udpsockets, sizeof(omu_socket_t *) * nworkers);
        ifp->udpsockets = nullptr;
        ifp->nudpsockets = 0;
        omu_mem_put(mgr->mctx, ifp->formerrcaches, sizeof(ns_formerrcache_t) * nworkers);
        ifp->formerrcaches = nullptr;
    }
    // The dispatch may be shared, so the no-listen mark is taken off before this interface lets go
    // of it.
    dns_dispatch_changeattributes(ifp->udpdispatch, 0, DNS_DISPATTR_NOLISTEN);
    dns_dispatch_detach(&ifp->udpdispatch);
    return result;
}

// Returns success even when TCP cannot be set up: the reason is logged, the socket is released,
// and the interface goes on with UDP alone.
omu_result_t ns_interface_accepttcp(ns_interface_t *ifp) {
    REQUIRE(NS_INTERFACE_VALID(ifp));
    ns_interfacemgr_t *mgr = ifp->mgr;
    omu_result_t result = omu_socket_create(mgr->socketmgr, omu_sockaddr_pf(&ifp->addr),
                                            omu_sockettype_tcp, &ifp->tcpsocket);
    if (result != OMU_R_SUCCESS) {
        ifmgr_log(OMU_LOG_ERROR, "creating TCP socket: %s", omu_result_totext(result));
        return OMU_R_SUCCESS;
    }
    omu_socket_setname(ifp->tcpsocket, "dispatcher", nullptr);
    // Keeps an IPv6 wildcard listener off IPv4, whose addresses have interfaces of their own.
    omu_socket_ipv6only(ifp->tcpsocket, true);
    result = omu_socket_bind(ifp->tcpsocket, &ifp->addr, OMU_SOCKET_BIND_REUSE);
    if (result != OMU_R_SUCCESS) {
        ifmgr_log(OMU_LOG_ERROR, "binding TCP socket: %s", omu_result_totext(result));
        goto tcp_bind_failure;
    }
    // The backlog is at least 3: a setting of 0 gives 3, one of 10 stays 10.
    result = omu_socket_listen(ifp->tcpsocket, ns_g_listen < 3 ? 3 : ns_g_listen);
    if (result != OMU_R_SUCCESS) {
        ifmgr_log(OMU_LOG_ERROR, "listening on TCP socket: %s", omu_result_totext(result));
        goto tcp_bind_failure;
    }
    (void)omu_socket_filter(ifp->tcpsocket, "dataready");
    result = ns_clientmgr_createclients(ifp->clientmgr, unsigned(ifp->ntcptarget), ifp, true);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("TCP ns_clientmgr_createclients(): %s", omu_result_totext(result));
        goto tcp_bind_failure;
    }
    return OMU_R_SUCCESS;

tcp_bind_failure:
    omu_socket_detach(&ifp->tcpsocket);
    return OMU_R_SUCCESS;
}

// Entry point for a specific address: the flags are 0, so the interface is never treated as a
// wildcard one.
omu_result_t ns_interface_setup(ns_interfacemgr_t *mgr, omu_sockaddr_t *addr, const char *name,
                                ns_interface_t **ifpret, bool accept_tcp) {
    return setup_interface(mgr, addr, name, 0, accept_tcp, ifpret);
}

// Stops the clients only; sockets, caches and memos stay until interface_destroy, because others
// may still hold references to the interface.
void ns_interface_shutdown(ns_interface_t *ifp) {
    if (ifp->clientmgr != nullptr) ns_clientmgr_destroy(&ifp->clientmgr);
}

void ns_interface_attach(ns_interface_t *source, ns_interface_t **target) {
    REQUIRE(NS_INTERFACE_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    LOCK(&source->lock);
    INSIST(source->references > 0);
    source->references++;
    UNLOCK(&source->lock);
    *target = source;
}

// Dropping the last reference frees the interface, and possibly its manager too. Whoever gives up
// the list's reference must unlink the interface first, as this function does not.
void ns_interface_detach(ns_interface_t **targetp) {
    REQUIRE(targetp != nullptr && NS_INTERFACE_VALID(*targetp));
    ns_interface_t *ifp = *targetp;
    *targetp = nullptr;
    LOCK(&ifp->lock);
    INSIST(ifp->references > 0);
    bool last = --ifp->references == 0;
    UNLOCK(&ifp->lock);
    if (last) interface_destroy(ifp);
}
