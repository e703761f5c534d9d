// The driver that the system tests run against independent primaries: one
// secondary or stub zone at a time, refreshed on command, and a UDP
// listener that hands NOTIFY messages to the zone. It reads commands on
// standard input and answers each with one line on standard output, so
// the test can change the primary between commands.
//
//   zone slave|stub PORT SERIAL [key=NAME:ALG:HEXSECRET]
//        -> "OK file=PATH"   (SERIAL 0: not loaded)
//   refresh
//        -> "REF transfer=0|1 moved=0|1 fail=0|1 touched=0|1 loaded=0|1"
//   listen  -> "LISTEN port=N"
//   notified -> "NOTIFIED result=TEXT transfer=0|1 moved=0|1"
//   master PORT... -> "OK"   (a master zone at serial 2024010101 with
//        also-notify to 127.0.0.1 at each port)
//   notify -> "NOTIFY answered=N"  (sends one batch; N targets answered)
//   notifyacl ELEMENT... -> "OK"  (the zone's allow-notify, as the ACL
//        test helper writes it, e.g. "key:k." or "!key:k. any"; the count
//        of NOTIFYs received starts again)
//   xfrzone PORT SERIAL [key=NAME:ALG:HEXSECRET|missing=NAME]
//        -> "OK file=PATH"   (a secondary whose transfers run; with
//           missing= the primary's key is configured but not to be found)
//   xfr  -> "XFR result=TEXT serial=N kind=full|ixfr|none journal=N dump=PATH"
//        (a transfer queued at once, as the refresh step queues it; the
//        zone written to PATH; journal: its last serial, 0 without one)
//   quit
// A NOTIFY carrying a TSIG is verified against the zone's key first, as
// the query service does before the zone sees it.
#include <arpa/inet.h>
#include <dns/journal.h>
#include <dns/message.h>
#include <dns/tsig.h>
#include <dst/dst.h>

#include <fcntl.h>

#include <iostream>
#include <mutex>
#include <sstream>

#include "transport/acl_build.h"
#include "transport/request_testutil.h"
#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

std::string word(omu_result_t r) {
    std::string t = omu_result_totext(r);
    for (char &c : t)
        if (c == ' ') c = '_';
    return t;
}

dns_name_t *algname(const std::string &a) {
    if (a == "hmac-md5") return dns_tsig_hmacmd5_name;
    if (a == "hmac-sha1") return dns_tsig_hmacsha1_name;
    if (a == "hmac-sha512") return dns_tsig_hmacsha512_name;
    return dns_tsig_hmacsha256_name;
}

class PeersDriver : public ZoneTest {
   protected:
    static inline omu_mem_t *dstmctx = nullptr;
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &dstmctx), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(dstmctx, nullptr, 0), OMU_R_SUCCESS);
    }
    static void TearDownTestSuite() {
        dst_lib_destroy();
        omu_mem_destroy(&dstmctx);
    }
    std::unique_ptr<reqtest::Env> env;
    dns_view_t view{};
    int fakeadb = 0;
    // The listener thread hands each NOTIFY to the zone and checks its
    // signature with the key while the command thread replaces both: the
    // listener holds this while it uses them, the command thread while it
    // swaps them (it alone writes them, so its own reads need no lock).
    std::mutex peer_lock;
    dns_zone_t *zone = nullptr;
    dns_tsigkey_t *key = nullptr;
    int listener = -1;
    int tcplistener = -1;
    std::thread listen_thread;
    std::atomic<bool> stop{false};
    std::atomic<int> notifies{0};
    std::atomic<omu_result_t> notify_result{OMU_R_SUCCESS};

    void SetUp() override {
        ZoneTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(managers());
        env = std::make_unique<reqtest::Env>();
        view.magic = DNS_VIEW_MAGIC;
        ASSERT_EQ(omu_mutex_init(&view.lock), OMU_R_SUCCESS);
        view.name = const_cast<char *>("_default");
        view.adb = reinterpret_cast<dns_adb_t *>(&fakeadb);
        view.requestmgr = env->rmgr;
        view.requestixfr = true;
    }
    void TearDown() override {
        stop = true;
        if (listen_thread.joinable()) listen_thread.join();
        if (listener >= 0) close(listener);
        if (tcplistener >= 0) close(tcplistener);
        drop_zone();
        stop_managers();
        env.reset();
        ZoneTest::TearDown();
        DESTROYLOCK(&view.lock);
    }
    void drop_zone() {
        std::lock_guard<std::mutex> use(peer_lock);
        if (zone != nullptr) dns_zone_detach(&zone);
        {
            std::lock_guard<std::mutex> g(zonetest::standins.lock);
            zonetest::standins.keys.clear();
        }
        if (key != nullptr) dns_tsigkey_detach(&key);
    }
    bool waiting_for_transfer() {
        RWLOCK(&zmgr->rwlock, omu_rwlocktype_read);
        bool on = zone->statelist != nullptr;
        RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_read);
        return on;
    }
    omu_uint32_t expiretime() {
        LOCK_ZONE(zone);
        omu_uint32_t t = omu_time_seconds(&zone->expiretime);
        UNLOCK_ZONE(zone);
        return t;
    }
    bool done() { return !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESH) || waiting_for_transfer(); }

    void make(const std::string &type, in_port_t port, unsigned long serial,
              const std::string &keyspec, bool transfers = false) {
        drop_zone();
        stop_managers();
        ASSERT_NO_FATAL_FAILURE(managers(transfers ? env->sockmgr : nullptr));
        std::string file = "example.test.db";
        unlink(path(file).c_str());
        if (serial != 0) {
            zonetest::spit(path(file), "$ORIGIN example.test.\n$TTL 300\n@ SOA ns1 hostmaster " +
                                           std::to_string(serial) +
                                           " 3600 900 604800 300\n  NS ns1\nns1 A 192.0.2.53\n");
        }
        // The listener sees the new zone and key only once both are set up.
        std::lock_guard<std::mutex> use(peer_lock);
        zone = make_zone(type == "stub" ? dns_zone_stub : dns_zone_slave, file, "example.test.");
        dns_zone_setview(zone, &view);
        omu_sockaddr_t m;
        reqtest::loopback(AF_INET, &m, port);
        if (keyspec.rfind("missing=", 0) == 0) {
            reqtest::Name kn(keyspec.substr(8).c_str());
            dns_name_t *names[1] = {kn.name};
            ASSERT_EQ(dns_zone_setmasterswithkeys(zone, &m, names, 1), OMU_R_SUCCESS);
        } else if (!keyspec.empty()) {
            std::string name = keyspec.substr(0, keyspec.find(':'));
            std::string rest = keyspec.substr(keyspec.find(':') + 1);
            std::string alg = rest.substr(0, rest.find(':'));
            std::string hex = rest.substr(rest.find(':') + 1);
            std::vector<uint8_t> secret;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                secret.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            reqtest::Name kn(name.c_str());
            ASSERT_EQ(dns_tsigkey_create(kn.name, algname(alg), secret.data(),
                                         static_cast<int>(secret.size()), OMU_FALSE, nullptr, 0, 0,
                                         mctx, nullptr, &key),
                      OMU_R_SUCCESS);
            {
                std::lock_guard<std::mutex> g(zonetest::standins.lock);
                zonetest::standins.keys[zonetest::nametext(kn.name)] = key;
            }
            dns_name_t *names[1] = {kn.name};
            ASSERT_EQ(dns_zone_setmasterswithkeys(zone, &m, names, 1), OMU_R_SUCCESS);
        } else {
            ASSERT_EQ(dns_zone_setmasters(zone, &m, 1), OMU_R_SUCCESS);
        }
        if (serial != 0) {
            ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        }
        ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
        std::cout << "OK file=" << path(file) << std::endl;
    }

    // Times the files were last changed, in whole seconds.
    omu_uint32_t mtime() {
        struct stat st {};
        if (stat(zone->masterfile, &st) != 0) return 0;
        return static_cast<omu_uint32_t>(st.st_mtime);
    }

    void report(const char *tag, omu_uint32_t oldexpire) {
        std::string log = logged();
        bool stub = zone->type == dns_zone_stub;
        std::cout << tag << " transfer=" << (waiting_for_transfer() ? 1 : 0)
                  << " moved=" << (expiretime() != oldexpire ? 1 : 0)
                  << " fail=" << (log.find("refresh: failure trying master") != std::string::npos ? 1 : 0)
                  << " touched=" << (mtime() == now() ? 1 : 0)
                  << " loaded=" << (stub ? (zone->db != nullptr ? 1 : 0)
                                         : (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED) ? 1 : 0))
                  << std::endl;
        std::cerr << log;
    }

    void refresh() {
        omu_uint32_t oldexpire = expiretime();
        // The file times are set to the zone clock; move both well away.
        struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
        if (zone->masterfile != nullptr) utimensat(AT_FDCWD, zone->masterfile, old, 0);
        advance(100);
        marklog();
        dns_zone_refresh(zone);
        ASSERT_TRUE(zonetest::wait_for([&] { return done(); }));
        if (zone->type == dns_zone_stub) {
            // The stub writes its file after the NS answer is stored.
            zonetest::wait_for([&] { return mtime() >= now() - 1 && mtime() != 1000000; }, 10);
        }
        report("REF", oldexpire);
    }

    void listen() {
        sockaddr_in sin{};
        // Some primaries send NOTIFY over TCP: the same port takes both.
        // The kernel's free UDP port may be taken for TCP (a connection
        // of an earlier test in TIME_WAIT): then another port is tried.
        for (int attempt = 0; attempt < 50; attempt++) {
            listener = socket(AF_INET, SOCK_DGRAM, 0);
            sin = {};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
            socklen_t len = sizeof(sin);
            getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len);
            tcplistener = socket(AF_INET, SOCK_STREAM, 0);
            if (bind(tcplistener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0) break;
            close(tcplistener);
            close(listener);
            tcplistener = listener = -1;
        }
        ASSERT_GE(tcplistener, 0);
        ASSERT_EQ(::listen(tcplistener, 8), 0);
        listen_thread = std::thread([this] { serve(); });
        std::cout << "LISTEN port=" << ntohs(sin.sin_port) << std::endl;
    }

    // Parses each datagram, hands it to the zone and answers with the
    // response code the zone's result names.
    // The answer to one NOTIFY: the header and question, QR and AA, and
    // the response code the zone's result names.
    std::vector<uint8_t> handle(const std::vector<uint8_t> &q, const sockaddr_in &from) {
        unsigned rcode = 1;
        dns_message_t *msg = nullptr;
        std::unique_lock<std::mutex> use(peer_lock);
        if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) == OMU_R_SUCCESS) {
            std::vector<uint8_t> copy = q;
            omu_buffer_t b;
            omu_buffer_init(&b, copy.data(), static_cast<unsigned int>(copy.size()));
            omu_buffer_add(&b, static_cast<unsigned int>(copy.size()));
            omu_result_t result = dns_message_parse(msg, &b, 0);
            if (result == OMU_R_SUCCESS && msg->tsig != nullptr) {
                // Verified against a ring holding the zone's key, if any:
                // an unknown key or a bad signature leaves no signer.
                dns_tsig_keyring_t *ring = nullptr;
                if (dns_tsigkeyring_create(mctx, &ring) == OMU_R_SUCCESS) {
                    if (key != nullptr) (void)dns_tsigkeyring_add(ring, &key->name, key);
                    (void)dns_tsig_verify(&b, msg, ring, nullptr);
                    dns_tsigkeyring_destroy(&ring);
                }
            }
            if (result == OMU_R_SUCCESS && zone != nullptr) {
                omu_sockaddr_t sa;
                omu_sockaddr_fromin(&sa, &from.sin_addr, ntohs(from.sin_port));
                result = dns_zone_notifyreceive(zone, &sa, msg);
                notify_result = result;
                rcode = result == OMU_R_SUCCESS ? 0 : (result & 0xfff);
                notifies++;
            }
            dns_message_destroy(&msg);
        }
        use.unlock();
        size_t qend = 12;
        while (qend < q.size() && q[qend] != 0) qend += q[qend] + 1;
        qend = std::min(q.size(), qend + 5);
        std::vector<uint8_t> a(q.begin(), q.begin() + static_cast<long>(qend));
        a[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x78) | 0x04);
        a[3] = static_cast<uint8_t>(rcode);
        a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
        a[4] = 0;
        a[5] = qend > 12 ? 1 : 0;
        return a;
    }

    static bool readn(int fd, uint8_t *p, size_t n) {
        while (n > 0) {
            struct pollfd pf = {fd, POLLIN, 0};
            if (poll(&pf, 1, 5000) <= 0) return false;
            ssize_t k = recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    void serve() {
        while (!stop) {
            struct pollfd p[2] = {{listener, POLLIN, 0}, {tcplistener, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t flen = sizeof(from);
            if (p[0].revents & POLLIN) {
                std::vector<uint8_t> q(65535);
                ssize_t n = recvfrom(listener, q.data(), q.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &flen);
                if (n < 12) continue;
                q.resize(static_cast<size_t>(n));
                std::vector<uint8_t> a = handle(q, from);
                sendto(listener, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
            }
            if (p[1].revents & POLLIN) {
                int fd = accept(tcplistener, reinterpret_cast<sockaddr *>(&from), &flen);
                if (fd < 0) continue;
                uint8_t lb[2];
                while (readn(fd, lb, 2)) {
                    std::vector<uint8_t> q(static_cast<size_t>(lb[0] << 8 | lb[1]));
                    if (q.size() < 12 || !readn(fd, q.data(), q.size())) break;
                    std::vector<uint8_t> a = handle(q, from);
                    uint8_t len[2] = {static_cast<uint8_t>(a.size() >> 8),
                                      static_cast<uint8_t>(a.size())};
                    if (send(fd, len, 2, MSG_NOSIGNAL) < 0 ||
                        send(fd, a.data(), a.size(), MSG_NOSIGNAL) < 0) {
                        break;
                    }
                }
                close(fd);
            }
        }
    }

    void master(const std::vector<in_port_t> &ports) {
        drop_zone();
        stop_managers();
        ASSERT_NO_FATAL_FAILURE(managers());
        std::string file = "example.test.db";
        zonetest::spit(path(file),
                       "$ORIGIN example.test.\n$TTL 300\n@ SOA ns1 hostmaster 2024010101 3600 900 "
                       "604800 300\n  NS ns1\nns1 A 192.0.2.53\n");
        std::lock_guard<std::mutex> use(peer_lock);
        zone = make_zone(dns_zone_master, file, "example.test.");
        dns_zone_setview(zone, &view);
        dns_zone_setnotifytype(zone, dns_notifytype_explicit);
        std::vector<omu_sockaddr_t> also(ports.size());
        for (size_t i = 0; i < ports.size(); i++) reqtest::loopback(AF_INET, &also[i], ports[i]);
        ASSERT_EQ(dns_zone_setalsonotify(zone, also.data(), static_cast<omu_uint32_t>(also.size())),
                  OMU_R_SUCCESS);
        ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
        LOCK_ZONE(zone);
        DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
        UNLOCK_ZONE(zone);
        ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
        std::cout << "OK" << std::endl;
    }

    void notify() {
        marklog();
        dns_zone_notify(zone);
        ASSERT_TRUE(zonetest::wait_for(
            [&] { return logged().find("sending notifies") != std::string::npos; }));
        ASSERT_TRUE(zonetest::wait_for([&] {
            LOCK_ZONE(zone);
            bool empty = OMU_LIST_EMPTY(zone->notifies);
            UNLOCK_ZONE(zone);
            return empty;
        }));
        std::string log = logged();
        int answered = 0;
        for (size_t at = log.find("notify response from"); at != std::string::npos;
             at = log.find("notify response from", at + 1)) {
            if (log.compare(log.find(':', log.find("#", at)) + 2, 7, "NOERROR") == 0) answered++;
        }
        std::cerr << log;
        std::cout << "NOTIFY answered=" << answered << std::endl;
    }

    void notifyacl(const std::string &text) {
        dns_acl_t *acl = nullptr;
        ASSERT_EQ(acltest::build(mctx, text, {}, &acl), "");
        dns_zone_setnotifyacl(zone, acl);
        dns_acl_detach(&acl);
        notifies = 0;
        std::cout << "OK" << std::endl;
    }

    // A transfer queued as the refresh step queues one, waited for.
    void xfr() {
        marklog();
        LOCK_ZONE(zone);
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_REFRESH);
        zone->curmaster = 0;
        zone->masteraddr = zone->masters[0];
        reqtest::loopback(AF_INET, &zone->sourceaddr, 0);
        if (!zone_timeset(&zone->refreshtime)) omu_time_set(&zone->refreshtime, now() + 3600, 0);
        UNLOCK_ZONE(zone);
        queue_xfrin(zone);
        ASSERT_TRUE(zonetest::wait_for([&] {
            return !waiting_for_transfer() && !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESH);
        }));
        // The transfer's last lines come from its own free.
        zonetest::wait_for([&] {
            return logged().find("Transfer completed:") != std::string::npos;
        }, 10);
        std::string log = logged();
        std::string result = "none";
        size_t at = log.find("zone transfer finished: ");
        if (at != std::string::npos) {
            at += strlen("zone transfer finished: ");
            result = log.substr(at, log.find('\n', at) - at);
            for (char &c : result)
                if (c == ' ') c = '_';
        }
        const char *kind = log.find("got incremental response") != std::string::npos ? "ixfr"
                           : log.find("got nonincremental response") != std::string::npos
                               ? "full"
                               : "none";
        std::string dump = path("dump.db");
        unlink(dump.c_str());
        dns_db_t *db = nullptr;
        if (dns_zone_getdb(zone, &db) == OMU_R_SUCCESS) {
            EXPECT_EQ(dns_db_dump(db, nullptr, dump.c_str()), OMU_R_SUCCESS);
            dns_db_detach(&db);
        }
        omu_uint32_t jserial = 0;
        dns_journal_t *j = nullptr;
        if (zone->journal != nullptr &&
            dns_journal_open(mctx, zone->journal, false, &j) == OMU_R_SUCCESS) {
            jserial = dns_journal_last_serial(j);
            dns_journal_destroy(&j);
        }
        std::cerr << log;
        std::cout << "XFR result=" << result << " serial=" << dns_zone_getserial(zone)
                  << " kind=" << kind << " journal=" << jserial << " dump=" << dump << std::endl;
    }

    void notified() {
        omu_uint32_t oldexpire = expiretime();
        advance(100);
        marklog();
        ASSERT_TRUE(zonetest::wait_for([&] { return notifies.load() > 0; }));
        // The NOTIFY started a refresh at once; wait for its end.
        ASSERT_TRUE(zonetest::wait_for([&] { return done(); }));
        std::cout << "NOTIFIED result=" << word(notify_result.load()) << std::flush;
        report("", oldexpire);
    }
};

TEST_F(PeersDriver, Driver) {
    if (getenv("TARN_ZONE_PEERS_DRIVER") == nullptr) GTEST_SKIP() << "run by the system tests";
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "zone") {
            std::string type, k;
            unsigned port;
            unsigned long serial;
            in >> type >> port >> serial >> k;
            if (k.rfind("key=", 0) == 0) k = k.substr(4);
            ASSERT_NO_FATAL_FAILURE(make(type, static_cast<in_port_t>(port), serial, k));
        } else if (cmd == "xfrzone") {
            std::string k;
            unsigned port;
            unsigned long serial;
            in >> port >> serial >> k;
            if (k.rfind("key=", 0) == 0) k = k.substr(4);
            ASSERT_NO_FATAL_FAILURE(make("slave", static_cast<in_port_t>(port), serial, k, true));
        } else if (cmd == "xfr") {
            ASSERT_NO_FATAL_FAILURE(xfr());
        } else if (cmd == "refresh") {
            ASSERT_NO_FATAL_FAILURE(refresh());
        } else if (cmd == "listen") {
            ASSERT_NO_FATAL_FAILURE(listen());
        } else if (cmd == "notified") {
            ASSERT_NO_FATAL_FAILURE(notified());
        } else if (cmd == "master") {
            std::vector<in_port_t> ports;
            unsigned p;
            while (in >> p) ports.push_back(static_cast<in_port_t>(p));
            ASSERT_NO_FATAL_FAILURE(master(ports));
        } else if (cmd == "notifyacl") {
            std::string rest;
            std::getline(in, rest);
            ASSERT_NO_FATAL_FAILURE(notifyacl(rest.substr(rest.find_first_not_of(' '))));
        } else if (cmd == "notify") {
            ASSERT_NO_FATAL_FAILURE(notify());
        } else if (cmd == "quit") {
            break;
        } else {
            FAIL() << "bad command " << line;
        }
    }
}

}  // namespace
