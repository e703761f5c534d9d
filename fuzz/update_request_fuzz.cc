// Fuzz target of dynamic update through the request path: the input is one
// raw datagram, sent over loopback to a listened address whose client
// serves a view with two dynamic zones, an unsigned one and a signed one
// (its key files beside it), both with journals and open to updates from
// anyone. The properties: nothing crashes or asserts; every answer parses,
// has QR and the request's id; and after every input each zone's serial is
// its loaded one or the end of a transaction in its journal, so that the
// zone holds nothing that the journal does not.
#include <arpa/inet.h>
#include <dns/acl.h>
#include <dns/dispatch.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <netinet/in.h>
#include <omu/entropy.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <poll.h>
#include <sys/socket.h>
#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_wait.h"

// Until the server's counters are in the library this target counts into
// nothing; the real ones win when they are.
__attribute__((weak)) void ns_stats_increment(dns_nsstatscounter_t, omu_stats_t *) {}

namespace {

using Bytes = std::vector<uint8_t>;

const char kZone[] =
    "$TTL 300\n"
    "@ IN SOA ns1 hostmaster 1 3600 900 604800 300\n"
    "@ IN NS ns1\n"
    "ns1 IN A 192.0.2.1\n"
    "www IN A 192.0.2.10\n"
    "www IN AAAA 2001:db8::10\n"
    "alias IN CNAME www\n"
    "*.wild IN TXT \"wild\"\n"
    "sub IN NS ns.sub\n"
    "ns.sub IN A 192.0.2.53\n"
    "mx IN MX 10 www\n";
// Signed by ldns-signzone with the key below, signatures valid to 2040.
const char kSignedZone[] =
    R"(signed.example.	300	IN	SOA	ns1.signed.example. hostmaster.signed.example. 1 3600 900 604800 300
signed.example.	300	IN	RRSIG	SOA 8 2 300 20400101000000 20261227162309 49554 signed.example. pAJ/mTHzoIxt/v9ZDo+rWhhXZFDHV/xGR6CTzh6PSYEL2JOaWc0XxDFElcBpthQR0R/hf315Pn5RqpCD/OSsc7fJO7D6YiMkTrb+iFXT03FTlqM2zsos5RMuDAAfD470wPUhMnL27Qx3ew3/F9rBwELi9BUvLnlpAhT10GMg02c=
signed.example.	300	IN	NS	ns1.signed.example.
signed.example.	300	IN	RRSIG	NS 8 2 300 20400101000000 20261227162309 49554 signed.example. Ke4qx5vq18d0tPI1vCOczpxIY+7yJf43bl8fkeBMbZyKThP3xfIDjskrANIyQF1GEDN4+ecywK8RUu128Z1/uvzXC/5d+dVa48TmxREdwc4Ahe9dwpB9fcpcx+EXxRnmL73XyAm6cnm2HGhsBFEsk7f8GAVN/4Bf88SxMu7xqT8=
signed.example.	300	IN	DNSKEY	256 3 8 AwEAAe1pEK/QaqtLtZTl6yHlIgFE8sgfIUOBVgD6PpcobD6MzBA+vBPi3KtGGRYHoL/c7A20Ij/49HE1iWkerlPiYTzsEsmsoJgU5VbC33+O/H2A85R7i0xSCmlbZ36F9ouskpgWehUX6qxKBBiaiTDlgOZgnH/gIs3ZhSXwNph293af ;{id = 49554 (zsk), size = 1024b}
signed.example.	300	IN	RRSIG	DNSKEY 8 2 300 20400101000000 20261227162309 49554 signed.example. ylqPiJYjSmQ4wBMjWoyl3ARwlJdUEtuMmBNI0K9R/68f9rxZsJ/GQ4o0x+q5wL5tQhkcuH02Unbm+Zi4SPdUsFML2EYZ30Al6JnUr+CELAqYh5dRV8Lm88vAx26M7zkKDdjOz6YyD1gn7aJZ1w4hyPIh5FdKbT7mnvOT0P5wwxY=
signed.example.	300	IN	NSEC	ns1.signed.example. NS SOA RRSIG NSEC DNSKEY 
signed.example.	300	IN	RRSIG	NSEC 8 2 300 20400101000000 20261227162309 49554 signed.example. TeYLnCJJPW2o2d7r1Ja7Q1LltRJqAaBEOGrIipXVm8XC5/j+LvDnZHzBPRLjZlGmbKtn1Bhq2afyxRzWsv178lGioc9E3mJSTnt22I2XivIisbzyvKj8XkX6cU8uez0Dn8zgebH0E4kk2HsStWGRW55C4zxv00++bBNc5wCUhEQ=
ns1.signed.example.	300	IN	A	192.0.2.1
ns1.signed.example.	300	IN	RRSIG	A 8 3 300 20400101000000 20261227162309 49554 signed.example. eBdOsY1aAtmyrS9YrOTOiqeqT0YaLgutyYFJi8N2jExjl294/sfQlHr/P+VLFd43p2+wjmIcAfdiY8/V5xPz0+4NWc10lVSkF1n+aNmwSehAFREhAJkSWqI34605vmPOnCl6YfQeo7m87wlWgEMsaEu2ajloBPrrhK5r6tCmnmM=
ns1.signed.example.	300	IN	NSEC	sub.signed.example. A RRSIG NSEC 
ns1.signed.example.	300	IN	RRSIG	NSEC 8 3 300 20400101000000 20261227162309 49554 signed.example. YrER4XudaApu7UemwgRAHxuIBFL+yQKSbIn0keWU4o/pD387bk/AIz7OTAQB4UB/2aHtZfdkVtfs5Yq1XjWBbAiHft8uNzflFfM+Wt5RV4y/RAazLlOdeor1C8AaJSNU32QgByCF9Aq3OQcvICB9AcpSKPKM4hKEZ7QU8skl/v0=
sub.signed.example.	300	IN	NS	ns.sub.signed.example.
sub.signed.example.	300	IN	NSEC	www.signed.example. NS RRSIG NSEC 
sub.signed.example.	300	IN	RRSIG	NSEC 8 3 300 20400101000000 20261227162309 49554 signed.example. fIaJjl3BgSU0woom6uHNQ/LAGOK09gGUf5g6ig06fdNXtClZTUIZWrtQCMU+p0gaH6uHoPUZFC/PfV7VBxBFaHjEC5hewyFWZQQuMpe/GDoMMbv1PILXSNrgNfiIFqMN8tUxePWBdLY8rBdcmhSevq8JCF9f7CPHToXZmEPYA4Q=
ns.sub.signed.example.	300	IN	A	192.0.2.53
www.signed.example.	300	IN	A	192.0.2.10
www.signed.example.	300	IN	RRSIG	A 8 3 300 20400101000000 20261227162309 49554 signed.example. DW4omC6Jf7ScOPLWDOgZ817zkXKxOxFGOULeeu8flFlwGTWSyMcgEAgrZCmCI9y+JUx2aPjJn7lSmjwGwxuA0WQOujik8Llfmld7PIrvwlrOeWBTkb1DXYllAKoTo7AB4c7nUJN8ySyo0sWsr8NFpE34o0Hno1cDppIyfxOXSsE=
www.signed.example.	300	IN	NSEC	signed.example. A RRSIG NSEC 
www.signed.example.	300	IN	RRSIG	NSEC 8 3 300 20400101000000 20261227162309 49554 signed.example. AyT+luVMYCrEMqZpvrIfgeIC7nUlGnrr5GAM6iSqbl8iyrjR+zvf0FNpNp3mGr5YkU9FBzvVZJqIm22k08UCIQ4lZbd4+l05nAXMxEVeVKrDVqm2sfoR0swbqZqG+RGmPyO2me8WhBE/n1rBbKLP274ttF6yrBowDbM9ij/GeYM=
)";
const char kKeyBase[] = "Ksigned.example.+008+49554";
const char kPublicKey[] =
    R"(signed.example.	IN	DNSKEY	256 3 8 AwEAAe1pEK/QaqtLtZTl6yHlIgFE8sgfIUOBVgD6PpcobD6MzBA+vBPi3KtGGRYHoL/c7A20Ij/49HE1iWkerlPiYTzsEsmsoJgU5VbC33+O/H2A85R7i0xSCmlbZ36F9ouskpgWehUX6qxKBBiaiTDlgOZgnH/gIs3ZhSXwNph293af ;{id = 49554 (zsk), size = 1024b}
)";
const char kPrivateKey[] = R"(Private-key-format: v1.2
Algorithm: 8 (RSASHA256)
Modulus: 7WkQr9Bqq0u1lOXrIeUiAUTyyB8hQ4FWAPo+lyhsPozMED68E+Lcq0YZFgegv9zsDbQiP/j0cTWJaR6uU+JhPOwSyaygmBTlVsLff478fYDzlHuLTFIKaVtnfoX2i6ySmBZ6FRfqrEoEGJqJMOWA5mCcf+AizdmFJfA2mHb3dp8=
PublicExponent: AQAB
PrivateExponent: 601V75t3Db3lA+X5bUfHs1Bd/MD13A1Fa4SbIoA7AKfV3UgAawlPwyWf2XjH90GEaHSf+Z3K0KXKQnjZOWTHD4y9+IFDir1iuDgiPE1SOQDkRyaN3s1USPf7tf+Xi9uMN8WduxFFD+5mg7l+oefDnSw+RAAe74Ymz0vZTpoA/yE=
Prime1: /5HCamOZyQb+LcQVXcIPRe+12BcbqM+mAkKAbGfMM9D6/N4UP9PKMAW7cg5/+3upr7CNlgxAt3A1BuCM08gv0Q==
Prime2: 7c95Cz4h4LGmii4pTWbYtY6zriBkHtGMQtq5kLahiboNnyWRXhbe3zN8mNJMV17kOktHZ+A4LjEXWerzIUDLbw==
Exponent1: C9TZpUc7JV1XgxLi0lZbkqdISdq4Axap3szpWRttDrEMDYzSbyoE4DhDt0IIlsHg1ytbQqkKjfN54PmgS2WnIQ==
Exponent2: pWLm4aTCVsv18J+N5eCi0hF+cJjiSHSfQVdwOm5pBam5E3dDE9aABWZ/PqDyqsi5nLkB3gIX0Dgf707w661uTQ==
Coefficient: iuUNCsT1KqMbeZFOUYyaa+Plt3pANLP7aLmAEtOgKwZuQgswIDNcy3CfRfac8ZHqXxARMhM9HaPWZWt1OOFjiQ==
)";
const char kKeyName[] = "fuzz.key.";
const char kSecret[] = "fuzz-secret-0123456789abcdef0123";

struct Runtime {
    omu_mem_t *mctx = nullptr;
    ns_server_t server{};
    omu_entropy_t *entropy = nullptr;
    ns_interfacemgr_t *ifmgr = nullptr;
    dns_view_t *view = nullptr;
    dns_zone_t *zone = nullptr;
    dns_zone_t *signedzone = nullptr;
    dns_zonemgr_t *zmgr = nullptr;
    omu_interface_t lo{};
    ns_fakeinterfaces fake{};
    in_port_t port = 0;
    int peer = -1;
    std::string dir;

    Runtime() {
        dns_result_register();
        mctx = fuzz_mctx();
        ns_g_mctx = mctx;
        if (dst_lib_init(mctx, nullptr, 0) != OMU_R_SUCCESS) abort();
        if (omu_taskmgr_create(mctx, 1, 0, &ns_g_taskmgr) != OMU_R_SUCCESS) abort();
        if (omu_timermgr_create(mctx, &ns_g_timermgr) != OMU_R_SUCCESS) abort();
        if (omu_socketmgr_create(mctx, &ns_g_socketmgr) != OMU_R_SUCCESS) abort();
        if (dns_dispatchmgr_create(mctx, nullptr, &ns_g_dispatchmgr) != OMU_R_SUCCESS) abort();
        server.magic = NS_SERVER_MAGIC;
        server.mctx = mctx;
        if (omu_quota_init(&server.tcpquota, 10) != OMU_R_SUCCESS) abort();
        if (omu_quota_init(&server.recursionquota, 10) != OMU_R_SUCCESS) abort();
        if (dns_aclenv_init(mctx, &server.aclenv) != OMU_R_SUCCESS) abort();
        if (dns_rdatatypestats_create(mctx, &server.rcvquerystats) != OMU_R_SUCCESS) abort();
        if (dns_opcodestats_create(mctx, &server.opcodestats) != OMU_R_SUCCESS) abort();
        // The configuration load always makes one: TKEY queries use it.
        if (omu_entropy_create(mctx, &entropy) != OMU_R_SUCCESS) abort();
        if (dns_tkeyctx_create(mctx, entropy, &server.tkeyctx) != OMU_R_SUCCESS) abort();
        OMU_LIST_INIT(server.viewlist);
        ns_g_server = &server;
        make_view();
        open_interface();
    }

    dns_zone_t *add_zone(const char *origin_text, const char *file) {
        dns_fixedname_t fo;
        dns_name_t *origin = name(&fo, origin_text);
        dns_zone_t *z = nullptr;
        if (dns_zone_create(&z, mctx) != OMU_R_SUCCESS) abort();
        dns_zone_setclass(z, 1);
        dns_zone_settype(z, dns_zone_master);
        if (dns_zone_setorigin(z, origin) != OMU_R_SUCCESS) abort();
        if (dns_zone_setfile(z, (dir + "/" + file).c_str()) != OMU_R_SUCCESS) abort();
        if (dns_zone_setkeydirectory(z, dir.c_str()) != OMU_R_SUCCESS) abort();
        dns_acl_t *any = nullptr;
        if (dns_acl_any(mctx, &any) != OMU_R_SUCCESS) abort();
        dns_zone_setupdateacl(z, any);
        dns_acl_detach(&any);
        dns_zone_setview(z, view);
        if (dns_zonemgr_managezone(zmgr, z) != OMU_R_SUCCESS) abort();
        if (dns_view_addzone(view, z) != OMU_R_SUCCESS) abort();
        omu_result_t result = dns_zone_load(z);
        if (result != OMU_R_SUCCESS && result != DNS_R_DYNAMIC) {
            fprintf(stderr, "loading %s: %s\n", file, omu_result_totext(result));
            abort();
        }
        return z;
    }

    void make_view() {
        char tmpl[] = "/tmp/updaterequestfuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        dir = tmpl;
        std::ofstream(dir + "/example.db") << kZone;
        std::ofstream(dir + "/signed.db") << kSignedZone;
        std::ofstream(dir + "/" + kKeyBase + ".key") << kPublicKey;
        std::ofstream(dir + "/" + kKeyBase + ".private") << kPrivateKey;
        if (dns_zonemgr_create(mctx, ns_g_taskmgr, ns_g_timermgr, ns_g_socketmgr, &zmgr) !=
            OMU_R_SUCCESS)
            abort();
        if (dns_view_create(mctx, 1, "_default", &view) != OMU_R_SUCCESS) abort();
        dns_tsig_keyring_t *ring = nullptr;
        if (dns_tsigkeyring_create(mctx, &ring) != OMU_R_SUCCESS) abort();
        dns_view_setkeyring(view, ring);
        dns_fixedname_t fk;
        dns_name_t *keyname = name(&fk, kKeyName);
        dns_tsigkey_t *k = nullptr;
        if (dns_tsigkey_create(keyname, dns_tsig_hmacsha256_name, (unsigned char *)kSecret,
                               int(strlen(kSecret)), false, nullptr, 0, 0, mctx, view->statickeys,
                               &k) != OMU_R_SUCCESS)
            abort();
        dns_tsigkey_detach(&k);
        zone = add_zone("example.", "example.db");
        signedzone = add_zone("signed.example.", "signed.db");
        serial0 = dns_zone_getserial(zone);
        signedserial0 = dns_zone_getserial(signedzone);
        dns_view_freeze(view);
        OMU_LIST_APPEND(server.viewlist, view, link);
    }
    omu_uint32_t serial0 = 0, signedserial0 = 0;

    // The zone's serial is the loaded one or ends a journaled transaction.
    void check_zone(dns_zone_t *z, omu_uint32_t loaded) {
        omu_uint32_t now = 0;
        FUZZ_CHECK(dns_zone_getserial2(z, &now) == OMU_R_SUCCESS);
        dns_journal_t *j = nullptr;
        omu_result_t result = dns_journal_open(mctx, dns_zone_getjournal(z), false, &j);
        if (result == OMU_R_NOTFOUND) {
            FUZZ_CHECK(now == loaded);
            return;
        }
        FUZZ_CHECK(result == OMU_R_SUCCESS);
        omu_uint32_t first = dns_journal_first_serial(j);
        FUZZ_CHECK(now == first || dns_journal_iter_init(j, first, now) == OMU_R_SUCCESS);
        dns_journal_destroy(&j);
    }

    static dns_name_t *name(dns_fixedname_t *f, const char *text) {
        dns_fixedname_init(f);
        dns_name_t *n = dns_fixedname_name(f);
        omu_buffer_t src;
        omu_buffer_init(&src, const_cast<char *>(text), unsigned(strlen(text)));
        omu_buffer_add(&src, unsigned(strlen(text)));
        if (dns_name_fromtext(n, &src, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) abort();
        return n;
    }

    // One worker, one UDP socket, one client: requests are handled in
    // the order they were sent.
    void open_interface() {
        ns__interface_udpclients.store(1);
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(peer, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) abort();
        for (int tries = 0; tries < 50 && port == 0; tries++) {
            int u = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in p{};
            p.sin_family = AF_INET;
            p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(p);
            if (bind(u, reinterpret_cast<sockaddr *>(&p), sizeof(p)) == 0 &&
                getsockname(u, reinterpret_cast<sockaddr *>(&p), &len) == 0)
                port = ntohs(p.sin_port);
            close(u);
        }
        if (ns_interfacemgr_create(mctx, ns_g_taskmgr, ns_g_socketmgr, ns_g_dispatchmgr, &ifmgr) !=
            OMU_R_SUCCESS)
            abort();
        server.interfacemgr = ifmgr;
        std::strcpy(lo.name, "lo");
        lo.af = AF_INET;
        in_addr a;
        inet_pton(AF_INET, "127.0.0.1", &a);
        omu_netaddr_fromin(&lo.address, &a);
        inet_pton(AF_INET, "255.0.0.0", &a);
        omu_netaddr_fromin(&lo.netmask, &a);
        fake = {&lo, 1, OMU_R_SUCCESS};
        ns_interfacemgr_setiterhook(ifmgr, &fake);
        ns_listenlist_t *l4 = nullptr, *l6 = nullptr;
        if (ns_listenlist_default(mctx, port, true, &l4) != OMU_R_SUCCESS ||
            ns_listenlist_default(mctx, port, false, &l6) != OMU_R_SUCCESS)
            abort();
        ns_interfacemgr_setlistenon4(ifmgr, l4);
        ns_interfacemgr_setlistenon6(ifmgr, l6);
        ns_listenlist_detach(&l4);
        ns_listenlist_detach(&l6);
        if (ns_interfacemgr_scan(ifmgr, false) != OMU_R_SUCCESS) abort();
        if (OMU_LIST_EMPTY(ifmgr->interfaces)) abort();
    }

    void send(const uint8_t *data, size_t size) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sendto(peer, data, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) !=
            ssize_t(size))
            abort();
    }
    // The inputs of the last runs, written out when the server stops
    // answering: the stall may be the work of an earlier one.
    std::vector<Bytes> recent;
    void remember(const uint8_t *data, size_t size) {
        if (recent.size() == 16) recent.erase(recent.begin());
        recent.emplace_back(data, data + size);
    }
    void dump_recent() {
        for (size_t i = 0; i < recent.size(); i++) {
            std::string path = "update_request-stall-" + std::to_string(i);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(recent[i].data()), long(recent[i].size()));
            fprintf(stderr, "input %zu of the last runs: %s\n", i, path.c_str());
        }
        // What the kernel holds for the listening port (local address,
        // queues, and the owning inode), in hexadecimal as it shows it.
        char hexport[8];
        snprintf(hexport, sizeof(hexport), ":%04X ", port);
        std::ifstream udp("/proc/net/udp");
        for (std::string line; std::getline(udp, line);)
            if (line.find(hexport) != std::string::npos) fprintf(stderr, "%s\n", line.c_str());
        // Where the clients stand (read without their locks: they are stuck).
        for (ns_interface_t *ifp = OMU_LIST_HEAD(ifmgr->interfaces); ifp != nullptr;
             ifp = OMU_LIST_NEXT(ifp, link)) {
            if (ifp->clientmgr == nullptr) continue;
            for (client_list_t *l :
                 {&ifp->clientmgr->active, &ifp->clientmgr->recursing, &ifp->clientmgr->inactive})
                for (ns_client_t *c = OMU_LIST_HEAD(*l); c != nullptr; c = OMU_LIST_NEXT(c, link))
                    fprintf(stderr,
                            "client %p tcp %d state %d newstate %d recvs %d sends %d reads %d "
                            "accepts %d refs %d ctls %d\n",
                            static_cast<void *>(c), (c->attributes & NS_CLIENTATTR_TCP) != 0,
                            c->state, c->newstate, c->nrecvs, c->nsends, c->nreads, c->naccepts,
                            c->references, c->nctls);
        }
    }

    // The next datagram; a generous bound stands for "the server hangs".
    Bytes recv() {
        // Below the engine's time-out of a run (10 s in scripts/run-fuzz), so
        // that the harness tells what it saw before the engine stops it.
        bool ready = fuzz_readable(peer, 8000);
        if (!ready) dump_recent();
        FUZZ_CHECK(ready);
        Bytes b(65536);
        ssize_t n;
        do
            n = ::recv(peer, b.data(), b.size(), 0);
        while (n < 0 && errno == EINTR);
        FUZZ_CHECK(n >= 0);
        b.resize(size_t(n));
        return b;
    }
    void drain() {
        Bytes b(65536);
        while (fuzz_readable(peer, 0)) (void)::recv(peer, b.data(), b.size(), 0);
    }

    ~Runtime() {
        ns_interfacemgr_shutdown(ifmgr);
        ns_interfacemgr_detach(&ifmgr);
        // The zones leave their manager and go (on their tasks) before the
        // tasks do.
        for (dns_zone_t *z : {zone, signedzone}) dns_zonemgr_releasezone(zmgr, z);
        dns_zonemgr_shutdown(zmgr);
        OMU_LIST_UNLINK(server.viewlist, view, link);
        dns_view_detach(&view);
        for (dns_zone_t **z : {&zone, &signedzone}) {
            dns_zone_setview(*z, nullptr);
            dns_zone_detach(z);
        }
        dns_zonemgr_detach(&zmgr);
        omu_taskmgr_destroy(&ns_g_taskmgr);
        omu_timermgr_destroy(&ns_g_timermgr);
        dns_dispatchmgr_destroy(&ns_g_dispatchmgr);
        omu_socketmgr_destroy(&ns_g_socketmgr);
        dns_aclenv_destroy(&server.aclenv);
        omu_quota_destroy(&server.tcpquota);
        omu_quota_destroy(&server.recursionquota);
        dns_stats_detach(&server.rcvquerystats);
        dns_stats_detach(&server.opcodestats);
        dns_tkeyctx_destroy(&server.tkeyctx);
        omu_entropy_detach(&entropy);
        dst_lib_destroy();
        ns_g_server = nullptr;
        close(peer);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) abort();
    }
};

Runtime *g_rt = nullptr;

void teardown() {
    delete g_rt;
    g_rt = nullptr;
}

Runtime &rt() {
    if (g_rt == nullptr) {
        g_rt = new Runtime();
        atexit(teardown);
    }
    return *g_rt;
}

// The first question as its labels (lower-cased), type and class; false
// when the bytes hold none. Compression pointers are followed backwards,
// as the wire reader does (a pointer may even land in the header).
bool model_question(const Bytes &m, Bytes *out) {
    if (m.size() < 12 || ((m[4] << 8) | m[5]) == 0) return false;
    size_t off = 12, end = 0;
    size_t limit = 12;  // pointers must go below the first one's place
    bool jumped = false;
    out->clear();
    for (int hops = 0;; hops++) {
        if (off >= m.size() || hops > 255) return false;
        uint8_t l = m[off];
        if ((l & 0xC0) == 0xC0) {
            if (off + 1 >= m.size()) return false;
            size_t target = (size_t(l & 0x3F) << 8) | m[off + 1];
            if (!jumped) end = off + 2;
            if (target >= (jumped ? limit : off)) return false;
            limit = target;
            jumped = true;
            off = target;
            continue;
        }
        if (l > 63 || off + 1 + l > m.size()) return false;
        out->push_back(l);
        for (size_t i = 0; i < l; i++) out->push_back(uint8_t(tolower(m[off + 1 + i])));
        off += 1 + size_t(l);
        if (l == 0) break;
    }
    if (!jumped) end = off;
    if (end + 4 > m.size()) return false;
    out->insert(out->end(), m.begin() + long(end), m.begin() + long(end) + 4);
    return out->size() <= 255 + 4;
}

// A query the view answers, with an id the input does not have.
Bytes sentinel(uint8_t hi) {
    return {hi,  0xed, 0x01, 0x00, 0, 1,   0,   0,   0,   0,   0,   0,   8, 's', 'e', 'n', 't',
            'i', 'n',  'e',  'l',  7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0,   16,  0,   1};
}

void check_answer(const Bytes &request, const Bytes &answer) {
    FUZZ_CHECK(request.size() >= 12);
    FUZZ_CHECK(answer.size() >= 12);
    FUZZ_CHECK((answer[2] & 0x80) != 0);
    FUZZ_CHECK(answer[0] == request[0] && answer[1] == request[1]);
    unsigned qd = (answer[4] << 8) | answer[5];
    // The question section is the request's, or left out.
    FUZZ_CHECK(qd <= unsigned((request[4] << 8) | request[5]));
    if (qd >= 1) {
        Bytes qa, qr;
        FUZZ_CHECK(model_question(answer, &qa));
        FUZZ_CHECK(model_question(request, &qr));
        FUZZ_CHECK(qa == qr);
    }
    dns_message_t *msg = nullptr;
    FUZZ_CHECK(dns_message_create(fuzz_mctx(), DNS_MESSAGE_INTENTPARSE, &msg) == OMU_R_SUCCESS);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<uint8_t *>(answer.data()), unsigned(answer.size()));
    omu_buffer_add(&b, unsigned(answer.size()));
    FUZZ_CHECK(dns_message_parse(msg, &b, 0) == OMU_R_SUCCESS);
    dns_message_destroy(&msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;  // more than the client's receive buffer
    Runtime &r = rt();
    r.drain();
    r.remember(data, size);
    Bytes request(data, data + size);
    const Bytes s = sentinel(size >= 1 && data[0] == 0xfe ? 0xbe : 0xfe);
    Bytes sq;
    if (!model_question(s, &sq)) abort();
    r.send(data, size);
    // Answers to the input come before the sentinel's: one client handles
    // the datagrams of this socket in order.
    r.send(s.data(), s.size());
    for (;;) {
        Bytes a = r.recv();
        Bytes aq;
        if (a.size() >= 12 && a[0] == s[0] && a[1] == s[1] && model_question(a, &aq) && aq == sq)
            break;
        check_answer(request, a);
    }
    r.check_zone(r.zone, r.serial0);
    r.check_zone(r.signedzone, r.signedserial0);
    return 0;
}
