// Stand-ins for the view's key lookups and the address database, which the zone calls and which are not yet built:
// each answers from a table the test fills. Included once per test
// program (through zone_testutil.h).
#pragma once

#include <dns/adb.h>
#include <dns/name.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <omu/netaddr.h>
#include <omu/sockaddr.h>

#include <map>

#include "zone/zone_p.h"
#include <mutex>
#include <string>
#include <vector>

namespace zonetest {

struct Standins {
    std::mutex lock;
    std::map<std::string, dns_tsigkey_t *> keys;        // key name text (no final dot) -> key
    std::map<std::string, std::string> peerkeys;        // address text -> key name ("!" fails)
    std::map<std::string, std::vector<omu_sockaddr_t>> addresses;  // NS name (no final dot) -> addresses
    int finds = 0;                                       // lookups started
};
inline Standins standins;

inline std::string nametext(const dns_name_t *name) {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, buf, sizeof(buf));
    std::string s = buf;
    if (s.size() > 1 && s.back() == '.') s.pop_back();
    return s;
}

}  // namespace zonetest

inline omu_result_t standin_gettsig(dns_view_t *, const dns_name_t *keyname, dns_tsigkey_t **keyp) {
    std::lock_guard<std::mutex> g(zonetest::standins.lock);
    auto it = zonetest::standins.keys.find(zonetest::nametext(keyname));
    if (it == zonetest::standins.keys.end()) return OMU_R_NOTFOUND;
    dns_tsigkey_attach(it->second, keyp);
    return OMU_R_SUCCESS;
}

inline omu_result_t standin_getpeertsig(dns_view_t *, const omu_netaddr_t *peeraddr,
                                       dns_tsigkey_t **keyp) {
    char text[OMU_NETADDR_TEXTSIZE];
    omu_netaddr_format(peeraddr, text, sizeof(text));
    std::string keyname;
    {
        std::lock_guard<std::mutex> g(zonetest::standins.lock);
        auto it = zonetest::standins.peerkeys.find(text);
        if (it == zonetest::standins.peerkeys.end()) return OMU_R_NOTFOUND;
        keyname = it->second;
        if (keyname == "!") return OMU_R_FAILURE;
        auto k = zonetest::standins.keys.find(keyname);
        if (k == zonetest::standins.keys.end()) return OMU_R_FAILURE;
        dns_tsigkey_attach(k->second, keyp);
    }
    return OMU_R_SUCCESS;
}

// The zone's key lookups go to the tables above in every test program.
inline const bool standin_keys_installed = [] {
    zone__gettsig = standin_gettsig;
    zone__getpeertsig = standin_getpeertsig;
    return true;
}();

// Address lookups complete at once from the table; none delivers an event.
inline omu_result_t standin_adb_createfind(dns_adb_t *, omu_task_t *, omu_taskaction_t, void *,
                                dns_name_t *name, dns_name_t *, dns_rdatatype_t, unsigned int,
                                omu_stdtime_t, dns_name_t *, omu_uint16_t port,
                                dns_adbfind_t **findp) {
    auto *find = new dns_adbfind_t{};
    OMU_LIST_INIT(find->list);
    std::lock_guard<std::mutex> g(zonetest::standins.lock);
    zonetest::standins.finds++;
    auto it = zonetest::standins.addresses.find(zonetest::nametext(name));
    if (it != zonetest::standins.addresses.end()) {
        for (const omu_sockaddr_t &sa : it->second) {
            auto *ai = new dns_adbaddrinfo_t{};
            ai->sockaddr = sa;
            if (port != 0 && omu_sockaddr_getport(&ai->sockaddr) == 0) {
                omu_sockaddr_setport(&ai->sockaddr, port);
            }
            OMU_LINK_INIT(ai, publink);
            OMU_LIST_APPEND(find->list, ai, publink);
        }
    }
    *findp = find;
    return OMU_R_SUCCESS;
}

inline void standin_adb_cancelfind(dns_adbfind_t *) {}

inline void standin_adb_destroyfind(dns_adbfind_t **findp) {
    dns_adbfind_t *find = *findp;
    *findp = nullptr;
    while (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(find->list)) {
        OMU_LIST_UNLINK(find->list, ai, publink);
        delete ai;
    }
    delete find;
}

// The zone's address lookups go to the table above as well.
inline const bool standin_adb_installed = [] {
    zone__adb_createfind = standin_adb_createfind;
    zone__adb_cancelfind = standin_adb_cancelfind;
    zone__adb_destroyfind = standin_adb_destroyfind;
    return true;
}();
