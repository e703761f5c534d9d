// Access lists written as text for the tests and the benchmark: entries in
// order, separated by spaces, each optionally negated with "!": an IPv4 or
// IPv6 prefix (a bare address is a host), "any", "none", "key:NAME",
// "localhost", "localnets", or "@NAME" for a list built earlier, kept nested.
#pragma once

#include <dns/acl.h>
#include <dns/name.h>
#include <omu/buffer.h>
#include <omu/net.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

namespace acltest {

// Parses "a.b.c.d", "a.b.c.d/n", "v6" or "v6/n"; false on bad text.
inline bool parse_prefix(const std::string &text, omu_netaddr_t *na, unsigned int *bits) {
    std::string addr = text;
    int len = -1;
    auto slash = text.find('/');
    if (slash != std::string::npos) {
        addr = text.substr(0, slash);
        len = std::stoi(text.substr(slash + 1));
    }
    std::memset(na, 0, sizeof(*na));
    struct in_addr a4;
    struct in6_addr a6;
    if (omu_net_pton(AF_INET, addr.c_str(), &a4) == 1) {
        omu_netaddr_fromin(na, &a4);
        *bits = len < 0 ? 32 : len;
        return *bits <= 32;
    }
    if (omu_net_pton(AF_INET6, addr.c_str(), &a6) == 1) {
        omu_netaddr_fromin6(na, &a6);
        *bits = len < 0 ? 128 : len;
        return *bits <= 128;
    }
    return false;
}

// Builds the list into *aclp; nested "@NAME" entries come from named.
// Returns an empty string, or what went wrong.
inline std::string build(omu_mem_t *mctx, const std::string &text,
                         const std::map<std::string, dns_acl_t *> &named, dns_acl_t **aclp) {
    std::istringstream in(text);
    std::string tok;
    int n = 0;
    while (in >> tok) n++;
    dns_acl_t *acl = nullptr;
    if (dns_acl_create(mctx, n, &acl) != OMU_R_SUCCESS) return "create failed";
    std::istringstream words(text);
    while (words >> tok) {
        bool neg = false;
        std::string t = tok;
        if (!t.empty() && t[0] == '!') {
            neg = true;
            t = t.substr(1);
        }
        omu_result_t r = OMU_R_SUCCESS;
        if (t == "any" || t == "none") {
            const bool allow = (t == "any") != neg;
            r = dns_iptable_addprefix(acl->iptable, nullptr, 0, allow);
            if (t == "none" || neg) acl->has_negatives = OMU_TRUE;
        } else if (t.rfind("key:", 0) == 0 || t == "localhost" || t == "localnets" ||
                   t.rfind("@", 0) == 0) {
            dns_aclelement_t *e = &acl->elements[acl->length];
            e->negative = neg;
            e->nestedacl = nullptr;
            if (t.rfind("key:", 0) == 0) {
                e->type = dns_aclelementtype_keyname;
                dns_name_init(&e->keyname, nullptr);
                r = dns_name_fromstring(&e->keyname, t.substr(4).c_str(), 0, mctx);
            } else if (t == "localhost") {
                e->type = dns_aclelementtype_localhost;
            } else if (t == "localnets") {
                e->type = dns_aclelementtype_localnets;
            } else {
                auto it = named.find(t.substr(1));
                if (it == named.end()) {
                    dns_acl_detach(&acl);
                    return "no list " + t;
                }
                e->type = dns_aclelementtype_nestedacl;
                dns_acl_attach(it->second, &e->nestedacl);
            }
            if (r == OMU_R_SUCCESS) {
                e->node_num = ++acl->iptable->radix->num_added_node;
                acl->length++;
            }
        } else {
            omu_netaddr_t na;
            unsigned int bits;
            if (!parse_prefix(t, &na, &bits)) {
                dns_acl_detach(&acl);
                return "bad entry " + tok;
            }
            r = dns_iptable_addprefix(acl->iptable, &na, static_cast<uint16_t>(bits), !neg);
        }
        if (neg) acl->has_negatives = OMU_TRUE;
        if (r != OMU_R_SUCCESS) {
            dns_acl_detach(&acl);
            return "adding " + tok + " failed";
        }
    }
    *aclp = acl;
    return "";
}

}  // namespace acltest
