// Fuzz target of the update client's command reader: the input is a
// script, run line by line as the reader runs it (syntax errors skipped as
// in interactive use, a fatal error ending the script). Every message a
// "send" hands over, and the one left at the end, is rendered and must
// parse again; nothing may crash or leak. With ZPATCH_FUZZ_DUMP naming a
// directory, each rendering is written there so that an independent parser
// can read them too.
#include <dns/compress.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/net.h>
#include <omu/sockaddr.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "zpatch.h"

namespace {

const char *dumpdir = nullptr;
unsigned long dumped = 0;

// Literal addresses only: a fuzzed host name must not reach the resolver.
omu_result_t literal_lookup(const char *host, in_port_t port, omu_sockaddr_t *addr) {
    struct in_addr in4;
    struct in6_addr in6;
    if (omu_net_pton(AF_INET, host, &in4) == 1) {
        omu_sockaddr_fromin(addr, &in4, port);
        return OMU_R_SUCCESS;
    }
    if (omu_net_pton(AF_INET6, host, &in6) == 1) {
        omu_sockaddr_fromin6(addr, &in6, port);
        return OMU_R_SUCCESS;
    }
    return OMU_R_NOTFOUND;
}

void startup() {
    static bool started = [] {
        FUZZ_CHECK(dst_lib_init(fuzz_mctx(), nullptr, 0) == OMU_R_SUCCESS);
        dns_result_register();
        zpatch::mctx = fuzz_mctx();
        zpatch::errout = fopen("/dev/null", "w");
        zpatch::outstream = zpatch::errout;
        FUZZ_CHECK(zpatch::errout != nullptr);
        zpatch::lookup = literal_lookup;
        zpatch::have_ipv4 = zpatch::have_ipv6 = true;
        dumpdir = getenv("ZPATCH_FUZZ_DUMP");
        return true;
    }();
    (void)started;
}

void resetstate() {
    zpatch::userzone = nullptr;
    zpatch::defaultclass = zpatch::CLASS_IN;
    zpatch::zoneclass = zpatch::CLASS_NONE;
    zpatch::default_ttl = 0;
    zpatch::default_ttl_set = false;
    zpatch::debugging = zpatch::ddebugging = false;
}

void releasestate() {
    if (zpatch::userserver != nullptr)
        omu_mem_put(fuzz_mctx(), zpatch::userserver, sizeof(omu_sockaddr_t));
    if (zpatch::localaddr != nullptr)
        omu_mem_put(fuzz_mctx(), zpatch::localaddr, sizeof(omu_sockaddr_t));
    zpatch::userserver = zpatch::localaddr = nullptr;
    zpatch::free_keys();
    if (zpatch::updatemsg != nullptr) dns_message_destroy(&zpatch::updatemsg);
}

// Renders the update as the sender would (with the zone section) and
// parses the result again.
void render() {
    unsigned char zonedata[] = "\007example";
    unsigned char zoneoffsets[] = {0, 8};
    dns_name_t fallback = DNS_NAME_INITABSOLUTE(zonedata, zoneoffsets);
    FUZZ_CHECK(zpatch::setzone(zpatch::userzone != nullptr ? zpatch::userzone : &fallback));
    std::vector<unsigned char> wire(65535);
    omu_buffer_t target;
    omu__buffer_init(&target, wire.data(), static_cast<unsigned int>(wire.size()));
    dns_compress_t cctx;
    FUZZ_CHECK(dns_compress_init(&cctx, -1, fuzz_mctx()) == OMU_R_SUCCESS);
    dns_message_t *msg = zpatch::updatemsg;
    omu_result_t result = dns_message_renderbegin(msg, &cctx, &target);
    for (dns_section_t s = DNS_SECTION_QUESTION; result == OMU_R_SUCCESS && s < DNS_SECTION_MAX;
         s++)
        result = dns_message_rendersection(msg, s, 0);
    if (result == OMU_R_SUCCESS) result = dns_message_renderend(msg);
    dns_compress_invalidate(&cctx);
    // A rendering may be refused (too big, or a record the wire layer will
    // not write, such as one of type 0); what is rendered must parse.
    if (result != OMU_R_SUCCESS) return;

    // OPT, TSIG and SIG(0) (a SIG covering type 0) records exist only as
    // the message's own pseudo-records (the reader refuses an RRSIG
    // covering type 0 for the same reason), and TKEY only in a key
    // exchange's answer or query additional section:
    // written into the prerequisite or update section (the reader takes
    // any type there) the message is malformed for every parser, and the
    // server's FORMERR tells the user so.
    for (dns_section_t s : {DNS_SECTION_PREREQUISITE, DNS_SECTION_UPDATE}) {
        for (dns_name_t *name = OMU_LIST_HEAD(msg->sections[s]); name != nullptr;
             name = OMU_LIST_NEXT(name, link)) {
            for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
                 rds = OMU_LIST_NEXT(rds, link)) {
                if (rds->type == dns_rdatatype_opt || rds->type == dns_rdatatype_tsig ||
                    rds->type == dns_rdatatype_tkey ||
                    ((rds->type == dns_rdatatype_sig || rds->type == dns_rdatatype_rrsig) &&
                     rds->covers == 0))
                    return;
            }
        }
    }

    omu_buffer_t source;
    omu__buffer_init(&source, wire.data(), target.used);
    omu__buffer_add(&source, target.used);
    dns_message_t *parsed = nullptr;
    FUZZ_CHECK(dns_message_create(fuzz_mctx(), DNS_MESSAGE_INTENTPARSE, &parsed) == OMU_R_SUCCESS);
    result = dns_message_parse(parsed, &source, DNS_MESSAGEPARSE_PRESERVEORDER);
    FUZZ_CHECK(result == OMU_R_SUCCESS);
    FUZZ_CHECK(parsed->opcode == dns_opcode_update);
    dns_message_destroy(&parsed);

    if (dumpdir != nullptr) {
        std::string path = std::string(dumpdir) + "/" + std::to_string(++dumped) + ".bin";
        FILE *fp = fopen(path.c_str(), "wb");
        if (fp != nullptr) {
            fwrite(wire.data(), 1, target.used, fp);
            fclose(fp);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    startup();
    fuzz_leakcheck leaks;
    resetstate();
    FUZZ_CHECK(zpatch::reset_system());
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    bool stop = false;
    while (!stop && pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        // Over-long lines and embedded NULs are the line reader's business:
        // what reaches the reader is at most one command line of text.
        if (line.size() >= zpatch::MAXCMD || line.find('\0') != std::string::npos) continue;
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        switch (zpatch::evaluate(buf.data())) {
            case zpatch::STATUS_SEND:
                render();
                zpatch::zoneclass = zpatch::CLASS_NONE;
                FUZZ_CHECK(zpatch::reset_system());
                break;
            case zpatch::STATUS_QUIT:
            case zpatch::STATUS_FATAL:
                stop = true;
                break;
            default:
                break;
        }
    }
    if (zpatch::pending_records()) render();
    releasestate();
    return 0;
}
