// SIG(0) (RFC 2931): a public-key signature over a whole message, kept in a
// SIG record of covered type 0 at the end of the additional section, made
// by the renderer and checked by the message's signature check.
#include <dns/dnssec.h>
#include <dns/message.h>
#include <dns/rdatalist.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/serial.h>
#include <omu/time.h>

#include <cstring>

namespace {

constexpr unsigned int SIG_FIXED = 18;  // type covered .. key tag
constexpr uint32_t VALIDITY = 300;      // seconds either side of now
constexpr dns_rdataclass_t CLASS_ANY = 255;

// RFC 2845 error codes reported in sig0status.
constexpr dns_rcode_t BADSIG = 16;
constexpr dns_rcode_t BADKEY = 17;
constexpr dns_rcode_t BADTIME = 18;

omu_result_t add(dst_context_t *ctx, const unsigned char *p, unsigned int len) {
    omu_region_t r;
    r.base = const_cast<unsigned char *>(p);
    r.length = len;
    return dst_context_adddata(ctx, &r);
}

struct context_guard {
    dst_context_t *ctx = nullptr;
    ~context_guard() {
        if (ctx != nullptr) dst_context_destroy(&ctx);
    }
};

}  // namespace

omu_result_t dns_dnssec_signmessage(dns_message_t *msg, dst_key_t *key) {
    REQUIRE(msg != nullptr && key != nullptr);
    REQUIRE(msg->buffer != nullptr);
    bool response = (msg->flags & DNS_MESSAGEFLAG_QR) != 0;
    if (response) REQUIRE(msg->query.base != nullptr);

    omu_mem_t *mctx = msg->mctx;
    omu_stdtime_t now;
    omu_stdtime_get(&now);

    dns_rdata_sig_t sig;
    std::memset(&sig, 0, sizeof(sig));
    sig.common.rdclass = CLASS_ANY;
    sig.common.rdtype = dns_rdatatype_sig;
    sig.mctx = nullptr;
    sig.covered = 0;
    sig.algorithm = static_cast<dns_secalg_t>(dst_key_alg(key));
    sig.labels = 0;
    sig.originalttl = 0;
    sig.timesigned = now - VALIDITY;
    sig.timeexpire = now + VALIDITY;
    sig.keyid = dst_key_id(key);
    dns_name_init(&sig.signer, nullptr);
    dns_name_clone(dst_key_name(key), &sig.signer);
    sig.siglen = 0;
    sig.signature = nullptr;

    context_guard cg;
    omu_result_t result = dst_context_create(key, mctx, &cg.ctx);
    if (result != OMU_R_SUCCESS) return result;

    // The SIG data without its signature, signer case kept.
    unsigned char prefix[512];
    omu_buffer_t pb;
    omu_buffer_init(&pb, prefix, sizeof(prefix));
    dns_rdata_t tmp;
    dns_rdata_init(&tmp);
    result = dns_rdata_fromstruct(&tmp, CLASS_ANY, dns_rdatatype_sig, &sig, &pb);
    if (result != OMU_R_SUCCESS) return result;
    result = add(cg.ctx, prefix, omu_buffer_usedlength(&pb));
    if (result != OMU_R_SUCCESS) return result;

    if (response) {
        result = add(cg.ctx, msg->query.base, msg->query.length);
        if (result != OMU_R_SUCCESS) return result;
    }

    // The header as it stands: the additional count does not yet include
    // the SIG record.
    unsigned char header[DNS_MESSAGE_HEADERLEN];
    omu_buffer_t hb;
    omu_buffer_init(&hb, header, sizeof(header));
    dns_message_renderheader(msg, &hb);
    result = add(cg.ctx, header, DNS_MESSAGE_HEADERLEN);
    if (result != OMU_R_SUCCESS) return result;

    omu_region_t used;
    omu_buffer_usedregion(msg->buffer, &used);
    INSIST(used.length >= DNS_MESSAGE_HEADERLEN);
    result = add(cg.ctx, used.base + DNS_MESSAGE_HEADERLEN, used.length - DNS_MESSAGE_HEADERLEN);
    if (result != OMU_R_SUCCESS) return result;

    unsigned int siglen = 0;
    result = dst_key_sigsize(key, &siglen);
    if (result != OMU_R_SUCCESS) return result;
    if (siglen > 0xffff) return OMU_R_NOSPACE;
    unsigned char *sigmem = static_cast<unsigned char *>(omu_mem_get(mctx, siglen ? siglen : 1));
    if (sigmem == nullptr) return OMU_R_NOMEMORY;
    omu_buffer_t sb;
    omu_buffer_init(&sb, sigmem, siglen);
    result = dst_context_sign(cg.ctx, &sb);

    dns_rdata_t *rdata = nullptr;
    omu_buffer_t *dynbuf = nullptr;
    dns_rdatalist_t *list = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    if (result == OMU_R_SUCCESS) {
        sig.siglen = static_cast<omu_uint16_t>(omu_buffer_usedlength(&sb));
        sig.signature = sigmem;
        result = dns_message_gettemprdata(msg, &rdata);
    }
    if (result == OMU_R_SUCCESS) {
        // Room for the fixed part, the longest signer and the signature.
        unsigned int size = SIG_FIXED + DNS_NAME_MAXWIRE + siglen;
        if (size < 1024) size = 1024;
        result = omu_buffer_allocate(mctx, &dynbuf, size);
    }
    if (result == OMU_R_SUCCESS)
        result = dns_rdata_fromstruct(rdata, CLASS_ANY, dns_rdatatype_sig, &sig, dynbuf);
    omu_mem_put(mctx, sigmem, siglen ? siglen : 1);
    if (result == OMU_R_SUCCESS) result = dns_message_gettemprdatalist(msg, &list);
    if (result == OMU_R_SUCCESS) result = dns_message_gettemprdataset(msg, &rdataset);
    if (result != OMU_R_SUCCESS) {
        if (rdataset != nullptr) dns_message_puttemprdataset(msg, &rdataset);
        if (list != nullptr) dns_message_puttemprdatalist(msg, &list);
        if (rdata != nullptr) dns_message_puttemprdata(msg, &rdata);
        if (dynbuf != nullptr) omu_buffer_free(&dynbuf);
        return result;
    }
    dns_message_takebuffer(msg, &dynbuf);
    dns_rdatalist_init(list);
    list->rdclass = CLASS_ANY;
    list->type = dns_rdatatype_sig;
    list->covers = 0;
    list->ttl = 0;
    OMU_LIST_APPEND(list->rdata, rdata, link);
    result = dns_rdatalist_tordataset(list, rdataset);
    INSIST(result == OMU_R_SUCCESS);
    msg->sig0 = rdataset;
    return OMU_R_SUCCESS;
}

omu_result_t dns_dnssec_verifymessage(omu_buffer_t *source, dns_message_t *msg, dst_key_t *key) {
    REQUIRE(source != nullptr && msg != nullptr && key != nullptr);
    REQUIRE(msg->sig0 != nullptr);

    msg->verify_attempted = 1;
    bool response = (msg->flags & DNS_MESSAGEFLAG_QR) != 0;
    if (response && msg->query.base == nullptr) return DNS_R_UNEXPECTEDTSIG;

    omu_result_t result = dns_rdataset_first(msg->sig0);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    dns_rdataset_current(msg->sig0, &rdata);
    // An empty SIG (an update's deletion marker) carries no signature.
    if (rdata.length <= SIG_FIXED) return OMU_R_UNEXPECTEDEND;
    dns_rdata_sig_t sig;
    result = dns_rdata_tostruct(&rdata, &sig, nullptr);
    if (result != OMU_R_SUCCESS) return result;

    if (sig.labels != 0) return DNS_R_SIGINVALID;
    if (omu_serial_lt(sig.timeexpire, sig.timesigned)) {
        msg->sig0status = BADTIME;
        return DNS_R_SIGINVALID;
    }
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    if (omu_serial_lt(now, sig.timesigned)) {
        msg->sig0status = BADTIME;
        return DNS_R_SIGFUTURE;
    }
    if (omu_serial_lt(sig.timeexpire, now)) {
        msg->sig0status = BADTIME;
        return DNS_R_SIGEXPIRED;
    }
    if (!dns_name_equal(dst_key_name(key), &sig.signer)) {
        msg->sig0status = BADKEY;
        return DNS_R_SIGINVALID;
    }

    // The signed part of the received message: header (with the SIG not
    // counted) and everything before the SIG record. Offsets come from the
    // parser, but are checked against the buffer all the same.
    omu_region_t whole;
    omu_buffer_usedregion(source, &whole);
    if (msg->sigstart < DNS_MESSAGE_HEADERLEN ||
        static_cast<unsigned int>(msg->sigstart) > whole.length) {
        msg->sig0status = BADSIG;
        return DNS_R_SIGINVALID;
    }
    unsigned char header[DNS_MESSAGE_HEADERLEN];
    std::memcpy(header, whole.base, DNS_MESSAGE_HEADERLEN);
    unsigned int arcount = (unsigned(header[10]) << 8) | header[11];
    // The SIG record is counted in the additional section; bytes whose
    // count says otherwise are not the message that was parsed, and the
    // count must not wrap when it is taken back.
    if (arcount == 0) {
        msg->sig0status = BADSIG;
        return DNS_R_SIGINVALID;
    }
    arcount--;
    header[10] = static_cast<unsigned char>(arcount >> 8);
    header[11] = static_cast<unsigned char>(arcount & 0xff);

    context_guard cg;
    result = dst_context_create(key, msg->mctx, &cg.ctx);
    if (result == OMU_R_SUCCESS) result = add(cg.ctx, rdata.data, rdata.length - sig.siglen);
    if (result == OMU_R_SUCCESS && response)
        result = add(cg.ctx, msg->query.base, msg->query.length);
    if (result == OMU_R_SUCCESS) result = add(cg.ctx, header, DNS_MESSAGE_HEADERLEN);
    if (result == OMU_R_SUCCESS)
        result = add(cg.ctx, whole.base + DNS_MESSAGE_HEADERLEN,
                     static_cast<unsigned int>(msg->sigstart) - DNS_MESSAGE_HEADERLEN);
    if (result == OMU_R_SUCCESS) {
        omu_region_t sr;
        sr.base = sig.signature;
        sr.length = sig.siglen;
        result = dst_context_verify(cg.ctx, &sr);
    }
    if (result != OMU_R_SUCCESS) {
        msg->sig0status = BADSIG;
        return result;
    }
    msg->verified_sig = 1;
    return OMU_R_SUCCESS;
}
