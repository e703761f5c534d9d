// Fuzz target of dynamic update through the request path: the input is one
// raw datagram, sent over loopback to a listened address whose client
// serves a view with two dynamic zones, an unsigned one and a signed one
// (its key files beside it), both with journals and open to updates from
// anyone. The properties: nothing crashes or asserts; every answer parses,
// has QR and the request's id; and after every input each zone's serial is
// its loaded one or the end of a transaction in its journal, so that the
// zone holds nothing that the journal does not.
#include <dns/acl.h>
#include <dns/journal.h>

#include <fstream>

#include "fuzz_server.h"

namespace {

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
// make_view appends ".key" and ".private" to this to name the two key files. It carries the zone
// name, algorithm 8 and key tag 49554, the same algorithm and tag that the RRSIG records in
// kSignedZone name, so a new key means changing this name, both key texts and every signature
// together.
const char kKeyBase[] = "Ksigned.example.+008+49554";
// The same DNSKEY as the one at the apex of kSignedZone; the two must stay equal for the key file
// to match the zone's signatures.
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

// Holds the two zones, their manager and the serials they were loaded with. The constructor builds
// all of it before the address is listened on, each input is then checked against it, and the
// destructor takes it apart in a fixed order.
struct Runtime : fuzzsrv::Server {
    dns_zone_t *zone = nullptr;
    dns_zone_t *signedzone = nullptr;
    dns_zonemgr_t *zmgr = nullptr;

    // make_view comes first, so both zones are loaded and their starting serials recorded before
    // listen lets a datagram in.
    Runtime() : Server("update_request") {
        make_view();
        open_peer();
        listen(SOCK_DGRAM);
    }

    // Needs zmgr and view to exist already and the zone's file to be on disk, because the zone is
    // loaded before this returns. The returned pointer is kept in a member and detached in the
    // destructor.
    dns_zone_t *add_zone(const char *origin, const char *file) {
        dns_zone_t *z = new_zone(origin, file);
        // Both zones get the directory that make_view writes the key files to; only
        // signed.example. has keys there.
        if (dns_zone_setkeydirectory(z, dir.c_str()) != OMU_R_SUCCESS) abort();
        dns_acl_t *any = nullptr;
        if (dns_acl_any(mctx, &any) != OMU_R_SUCCESS) abort();
        dns_zone_setupdateacl(z, any);
        dns_acl_detach(&any);
        if (dns_zonemgr_managezone(zmgr, z) != OMU_R_SUCCESS) abort();
        if (dns_view_addzone(view, z) != OMU_R_SUCCESS) abort();
        omu_result_t result = dns_zone_load(z);
        // DNS_R_DYNAMIC is accepted like success. Any other result ends the process, since
        // check_zone has no meaning for a zone without a loaded serial.
        if (result != OMU_R_SUCCESS && result != DNS_R_DYNAMIC) {
            fprintf(stderr, "loading %s: %s\n", file, omu_result_totext(result));
            abort();
        }
        return z;
    }

    void make_view() {
        // Each stream is a temporary, destroyed at the end of its statement, so every file is
        // flushed and closed before add_zone reads it.
        std::ofstream(dir + "/example.db") << fuzzsrv::example_zone(1);
        std::ofstream(dir + "/signed.db") << kSignedZone;
        std::ofstream(dir + "/" + kKeyBase + ".key") << kPublicKey;
        std::ofstream(dir + "/" + kKeyBase + ".private") << kPrivateKey;
        if (dns_zonemgr_create(mctx, ns_g_taskmgr, ns_g_timermgr, ns_g_socketmgr, &zmgr) !=
            OMU_R_SUCCESS)
            abort();
        create_view();
        zone = add_zone("example.", "example.db");
        signedzone = add_zone("signed.example.", "signed.db");
        // Read once, straight after loading and before the view is served, so later updates cannot
        // shift the baseline. For the signed zone it is 1, the serial in the SOA of kSignedZone.
        serial0 = dns_zone_getserial(zone);
        signedserial0 = dns_zone_getserial(signedzone);
        serve_view();
    }
    // These initialisers run before the constructor's body although they stand below make_view, so
    // the zeros do not overwrite what make_view stores.
    omu_uint32_t serial0 = 0, signedserial0 = 0;

    // The zone's serial is the loaded one or ends a journaled transaction.
    void check_zone(dns_zone_t *z, omu_uint32_t loaded) {
        omu_uint32_t now = 0;
        FUZZ_CHECK(dns_zone_getserial2(z, &now) == OMU_R_SUCCESS);
        dns_journal_t *j = nullptr;
        omu_result_t result = dns_journal_open(mctx, dns_zone_getjournal(z), false, &j);
        // Without a journal no update has been recorded, so the serial must still be the loaded
        // one. There is no open journal to destroy on this path.
        if (result == OMU_R_NOTFOUND) {
            FUZZ_CHECK(now == loaded);
            return;
        }
        FUZZ_CHECK(result == OMU_R_SUCCESS);
        omu_uint32_t first = dns_journal_first_serial(j);
        // The iterator can be set up only if the journal's transactions lead from first to exactly
        // now. With a journal going 1 to 2 to 3, a zone at 3 passes, while a zone at 4 holds a
        // change that was not journaled and fails. Equality is tested first, so an empty range
        // never reaches the iterator.
        FUZZ_CHECK(now == first || dns_journal_iter_init(j, first, now) == OMU_R_SUCCESS);
        dns_journal_destroy(&j);
    }

    ~Runtime() {
        // Requests are stopped first, so that none arrives while the zones are being dismantled.
        stop_listening();
        // The zones leave their manager and go (on their tasks) before the
        // tasks do.
        for (dns_zone_t *z : {zone, signedzone}) dns_zonemgr_releasezone(zmgr, z);
        dns_zonemgr_shutdown(zmgr);
        drop_view();
        // Goes over the addresses of the members, because dns_zone_detach clears the pointer it is
        // given. Each zone's link to the view is cut before its reference is dropped.
        for (dns_zone_t **z : {&zone, &signedzone}) {
            dns_zone_setview(*z, nullptr);
            dns_zone_detach(z);
        }
        // The manager was created on the task, timer and socket managers, so its reference goes
        // before destroy_tasks and destroy_runtime.
        dns_zonemgr_detach(&zmgr);
        destroy_tasks();
        destroy_runtime();
    }
};

}  // namespace

// A size of exactly 4096 is still sent, and so is an empty input; 4097 returns before the runtime
// is touched.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;  // more than the client's receive buffer
    Runtime &r = fuzzsrv::runtime<Runtime>();
    fuzzsrv::exchange_udp(r, data, size);
    // Both zones are checked after every input, because the datagram itself names the zone it
    // wants to update. A refused update leaves the serial where it was, which passes too.
    r.check_zone(r.zone, r.serial0);
    r.check_zone(r.signedzone, r.signedserial0);
    return 0;
}
