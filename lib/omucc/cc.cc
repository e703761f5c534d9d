// The command-channel message: wire form with its HMAC-MD5 signature,
// building and reading the standard sections, and the replay table.
#include <omu/assertions.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/hmacmd5.h>
#include <omucc/alist.h>
#include <omucc/cc.h>
#include <omucc/result.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

// The signature entry as it is written, with a zero-filled slot for the
// 22 signature characters at its end: key "_auth", a 32-byte table
// holding key "hmd5" with a 22-byte binary value.
constexpr unsigned char auth_template[] = {5,
                                           '_',
                                           'a',
                                           'u',
                                           't',
                                           'h',
                                           OMUCC_WIRE_TABLE,
                                           0,
                                           0,
                                           0,
                                           32,
                                           4,
                                           'h',
                                           'm',
                                           'd',
                                           '5',
                                           OMUCC_WIRE_BINARY,
                                           0,
                                           0,
                                           0,
                                           OMUCC_HMD5_LENGTH,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0};
// 6 bytes of key, 5 of table header and 32 of table body; the body is 5 bytes of key, 5 of value
// header and the 22 signature characters.
static_assert(sizeof(auth_template) == 43);
// The 4-byte version plus the signature entry make 47 bytes, the room omucc_cc_towire asks for
// before it writes anything.
static_assert(OMUCC_MINMESSAGE == 4 + sizeof(auth_template));
// The slot is the tail of the template: 43 - 22 = 21, so the signature can be filled in later
// without touching the bytes before it.
constexpr size_t HMD5_OFFSET = sizeof(auth_template) - OMUCC_HMD5_LENGTH;

// Bytes left to read in a source or to write in a target; both shrink as rstart advances. The
// result is unsigned, so compare before subtracting from it.
unsigned int space(const omucc_region_t *r) {
    return OMUCC_REGION_SIZE(*r);
}

// Does no bounds check of its own; callers compare against space() first.
void put8(omucc_region_t *r, unsigned int v) {
    *r->rstart++ = static_cast<unsigned char>(v);
}

// Writes the most significant byte first, so 258 becomes 0, 0, 1, 2. It takes a plain pointer and
// advances nothing, which lets value_towire go back and fill in a length.
void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Each byte is widened to unsigned before the shift; as a plain int, a first byte of 128 or more
// would be shifted into the sign bit.
uint32_t get32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The 22 signature characters of data under secret.
void sign(const omucc_region_t *secret, const unsigned char *data, size_t length,
          unsigned char out[OMUCC_HMD5_LENGTH]) {
    omu_hmacmd5_t ctx;
    unsigned char digest[16];
    omu_hmacmd5_init(&ctx, secret->rstart, OMUCC_REGION_SIZE(*secret));
    omu_hmacmd5_update(&ctx, data, static_cast<unsigned int>(length));
    omu_hmacmd5_sign(&ctx, digest);
    unsigned char text[32];
    omu_buffer_t b;
    omu__buffer_init(&b, text, sizeof(text));
    omu_region_t r = {digest, sizeof(digest)};
    RUNTIME_CHECK(omu_base64_totext(&r, 0, "", &b) == OMU_R_SUCCESS);
    // 16 digest bytes always encode to 24 characters, the last two being "=" padding. They carry
    // no information, so only the first 22 are kept.
    INSIST(b.used == 24);
    memcpy(out, text, OMUCC_HMD5_LENGTH);
}

// Compares the signature in constant time over exactly 22 bytes; a value
// of any other length never matches.
bool signature_equal(const omucc_region_t *got, const unsigned char want[OMUCC_HMD5_LENGTH]) {
    // This test also keeps the loop inside the received value, which may be shorter than the
    // expected one.
    if (OMUCC_REGION_SIZE(*got) != OMUCC_HMD5_LENGTH) return false;
    unsigned char diff = 0;
    for (unsigned int i = 0; i < OMUCC_HMD5_LENGTH; i++)
        diff = static_cast<unsigned char>(diff | (got->rstart[i] ^ want[i]));
    // Read back through a volatile so the loop is not cut short.
    volatile unsigned char result = diff;
    return result == 0;
}

// Declared ahead because tables and values write each other recursively.
omu_result_t value_towire(omucc_sexpr_t *value, omucc_region_t *target);

// Writes the entries of a table (not its header).
omu_result_t table_towire(omucc_sexpr_t *alist, omucc_region_t *target) {
    for (omucc_sexpr_t *elt = omucc_alist_first(alist); elt != nullptr;
         elt = omucc_sexpr_cdr(elt)) {
        omucc_sexpr_t *pair = omucc_sexpr_car(elt);
        const char *key = omucc_sexpr_tostring(omucc_sexpr_car(pair));
        size_t len = strlen(key);
        // The length prefix of a key is a single byte, so a longer key has no wire form.
        INSIST(len <= 255);
        // Covers just the prefix and the key; value_towire checks the room for the value itself.
        if (space(target) < 1 + len) return OMU_R_NOSPACE;
        put8(target, static_cast<unsigned int>(len));
        memcpy(target->rstart, key, len);
        target->rstart += len;
        omu_result_t result = value_towire(omucc_sexpr_cdr(pair), target);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// Writes a type byte, a 4-byte length and the body. A null value goes out as a list of length 0,
// which list_fromwire turns back into null. On failure target->rstart stays wherever writing
// stopped, so the output must be discarded.
omu_result_t value_towire(omucc_sexpr_t *value, omucc_region_t *target) {
    if (value != nullptr &&
        (value->type == OMUCC_SEXPR_BINARY || value->type == OMUCC_SEXPR_STRING)) {
        // Strings travel as binary cells holding their text.
        const unsigned char *data;
        size_t len;
        if (value->type == OMUCC_SEXPR_BINARY) {
            data = value->value.as_region.rstart;
            len = OMUCC_REGION_SIZE(value->value.as_region);
        } else {
            data = reinterpret_cast<const unsigned char *>(value->value.as_string);
            len = strlen(value->value.as_string);
        }
        // The first test keeps the subtraction from wrapping, and subtracting instead of adding 5
        // to len keeps a huge len from wrapping. With 8 bytes free, 3 bytes of data just fit.
        if (space(target) < 5 || space(target) - 5 < len) return OMU_R_NOSPACE;
        put8(target, OMUCC_WIRE_BINARY);
        put32(target->rstart, static_cast<uint32_t>(len));
        target->rstart += 4;
        if (len > 0) memcpy(target->rstart, data, len);
        target->rstart += len;
        return OMU_R_SUCCESS;
    }
    INSIST(value == nullptr || value->type == OMUCC_SEXPR_PAIR);
    if (space(target) < 5) return OMU_R_NOSPACE;
    // A table is also a chain of pairs, so it must be recognised here; written as a list, its
    // marker would travel as an element.
    bool table = omucc_alist_alistp(value);
    put8(target, table ? OMUCC_WIRE_TABLE : OMUCC_WIRE_LIST);
    // The body length is known only once the children are written, so remember where it belongs
    // and fill it in at the end.
    unsigned char *lenp = target->rstart;
    target->rstart += 4;
    unsigned char *start = target->rstart;
    omu_result_t result = OMU_R_SUCCESS;
    if (table) {
        result = table_towire(value, target);
    } else {
        for (omucc_sexpr_t *elt = value; elt != nullptr && result == OMU_R_SUCCESS;
             elt = omucc_sexpr_cdr(elt))
            result = value_towire(omucc_sexpr_car(elt), target);
    }
    if (result != OMU_R_SUCCESS) return result;
    put32(lenp, static_cast<uint32_t>(target->rstart - start));
    return OMU_R_SUCCESS;
}

// ---- Reading ----

omu_result_t table_fromwire(omucc_region_t *source, unsigned int depth, omucc_sexpr_t **alistp,
                            unsigned char **authendp);
omu_result_t list_fromwire(omucc_region_t *source, unsigned int depth, omucc_sexpr_t **listp);

// Reads one value and moves source past the whole of it before decoding the body. Children see
// only the body region, so a nested length can never reach beyond its parent, and the next sibling
// is found from the outer length alone.
omu_result_t value_fromwire(omucc_region_t *source, unsigned int depth, omucc_sexpr_t **valuep) {
    if (space(source) < 5) return OMU_R_UNEXPECTEDEND;
    unsigned int type = source->rstart[0];
    uint32_t len = get32(source->rstart + 1);
    source->rstart += 5;
    // Compared as a count before any pointer is formed from len, so a length near the 32-bit limit
    // is refused without pointer arithmetic.
    if (len > space(source)) return OMU_R_UNEXPECTEDEND;
    omucc_region_t body = {source->rstart, source->rstart + len};
    source->rstart += len;
    switch (type) {
        case OMUCC_WIRE_BINARY:
            *valuep = omucc_sexpr_frombinary(&body);
            return *valuep == nullptr ? OMU_R_NOMEMORY : OMU_R_SUCCESS;
        case OMUCC_WIRE_TABLE:
            // Bounded so that a hostile message cannot make the reader
            // (and later every walk over the tree) recurse without end.
            if (depth >= OMUCC_MAXDEPTH) return OMUCC_R_SYNTAXERROR;
            return table_fromwire(&body, depth + 1, valuep, nullptr);
        case OMUCC_WIRE_LIST:
            // Lists and tables share one depth count, so alternating them does not get round the
            // limit.
            if (depth >= OMUCC_MAXDEPTH) return OMUCC_R_SYNTAXERROR;
            return list_fromwire(&body, depth + 1, valuep);
        default:
            return OMUCC_R_SYNTAXERROR;
    }
}

// An empty body gives a null list with success. On failure nothing is handed out and the elements
// read so far are freed.
omu_result_t list_fromwire(omucc_region_t *source, unsigned int depth, omucc_sexpr_t **listp) {
    omucc_sexpr_t *list = nullptr, *tail = nullptr;
    while (source->rstart < source->rend) {
        omucc_sexpr_t *value = nullptr;
        omu_result_t result = value_fromwire(source, depth, &value);
        if (result != OMU_R_SUCCESS) {
            omucc_sexpr_free(&list);
            return result;
        }
        // Appended at a kept tail: a long list costs linear time.
        omucc_sexpr_t *elt = omucc_sexpr_cons(value, nullptr);
        // Without its cell the value belongs to no list yet, so it has to be freed separately.
        if (elt == nullptr) {
            omucc_sexpr_free(&value);
            omucc_sexpr_free(&list);
            return OMU_R_NOMEMORY;
        }
        if (tail == nullptr)
            list = elt;
        else
            omucc_sexpr_setcdr(tail, elt);
        tail = elt;
    }
    *listp = list;
    return OMU_R_SUCCESS;
}

// When authendp is given and the first entry is "_auth", it receives the position just after that
// entry, which is where the signed bytes begin. An "_auth" in any later place leaves it untouched.
// Nested tables are read with a null authendp, so only the outermost table can report it.
omu_result_t table_fromwire(omucc_region_t *source, unsigned int depth, omucc_sexpr_t **alistp,
                            unsigned char **authendp) {
    omucc_sexpr_t *alist = omucc_alist_create();
    if (alist == nullptr) return OMU_R_NOMEMORY;
    // Starting at the marker cell lets the first entry be linked like all later ones.
    omucc_sexpr_t *tail = alist;
    // The pairs of this table by key, so that a wide table is read in
    // linear time while a repeated key still replaces its value in place.
    std::unordered_map<std::string_view, omucc_sexpr_t *> index;
    bool first = true;
    omu_result_t result = OMU_R_SUCCESS;
    while (source->rstart < source->rend) {
        unsigned int klen = *source->rstart++;
        // klen comes from one byte, so it is at most 255 and key[256] has room for it and the NUL.
        if (klen > space(source)) {
            result = OMU_R_UNEXPECTEDEND;
            break;
        }
        char key[256];
        memcpy(key, source->rstart, klen);
        // A zero byte inside the received key ends it here, so lookups and the duplicate test both
        // see the shortened key.
        key[klen] = '\0';
        source->rstart += klen;
        omucc_sexpr_t *value = nullptr;
        result = value_fromwire(source, depth, &value);
        if (result != OMU_R_SUCCESS) break;
        // Taken after the value was read, so source->rstart already points past the complete
        // entry.
        if (first && authendp != nullptr && strcmp(key, "_auth") == 0) *authendp = source->rstart;
        first = false;

        try {
            auto found = index.find(std::string_view(key));
            if (found != index.end()) {
                omucc_sexpr_t *old = omucc_sexpr_cdr(found->second);
                omucc_sexpr_free(&old);
                // The pair and its key cell stay in place, which keeps both the order of entries
                // and the index's view of the key valid.
                omucc_sexpr_setcdr(found->second, value);
                continue;
            }
            omucc_sexpr_t *k = omucc_sexpr_fromstring(key);
            omucc_sexpr_t *pair = k == nullptr ? nullptr : omucc_sexpr_cons(k, value);
            omucc_sexpr_t *elt = pair == nullptr ? nullptr : omucc_sexpr_cons(pair, nullptr);
            // A null elt stands for a failure in any of the three allocations above; the branches
            // below find out how far they got.
            if (elt == nullptr) {
                if (pair != nullptr) {
                    // The pair already refers to value; detach it so that value is freed once, by
                    // the common call below.
                    omucc_sexpr_setcdr(pair, nullptr);
                    omucc_sexpr_free(&pair);
                } else {
                    omucc_sexpr_free(&k);
                }
                omucc_sexpr_free(&value);
                result = OMU_R_NOMEMORY;
                break;
            }
            omucc_sexpr_setcdr(tail, elt);
            tail = elt;
            // Keys compare as C strings, as every table lookup does.
            index.emplace(std::string_view(k->value.as_string), pair);
        } catch (...) {
            // The index could not grow: the value is not linked yet.
            omucc_sexpr_free(&value);
            result = OMU_R_NOMEMORY;
            break;
        }
    }
    if (result != OMU_R_SUCCESS) {
        omucc_sexpr_free(&alist);
        return result;
    }
    *alistp = alist;
    return OMU_R_SUCCESS;
}

// The new table belongs to alist as soon as it is defined. The returned pointer is for filling it
// in and must not be freed by the caller.
omucc_sexpr_t *newtable(omucc_sexpr_t *alist, const char *key) {
    omucc_sexpr_t *t = omucc_alist_create();
    if (t == nullptr) return nullptr;
    if (omucc_alist_define(alist, key, t) == nullptr) {
        omucc_sexpr_free(&t);
        return nullptr;
    }
    return t;
}

// Used by omucc_cc_checkdup to refuse message fields containing a blank, tab or newline before
// they become part of a table key.
bool has_blank(const char *s) {
    return strpbrk(s, " \t\n") != nullptr;
}

// Matches the malloc in omucc_cc_checkdup: once a key is in the replay table, releasing it is the
// table's job.
void free_key(char *key, unsigned int type, omucc_symvalue_t value, void *arg) {
    OMU_UNUSED(type);
    OMU_UNUSED(value);
    OMU_UNUSED(arg);
    free(key);
}

// arg points to the current time passed in by omucc_cc_cleansymtab. The order of the two tests
// matters, since the times are unsigned: with a stamp of 100 and now at 90 the difference would
// wrap to a huge age, and the first test stops that.
omu_boolean_t expired(char *key, unsigned int type, omucc_symvalue_t value, void *arg) {
    OMU_UNUSED(key);
    OMU_UNUSED(type);
    omucc_time_t now = *static_cast<omucc_time_t *>(arg);
    // An entry stamped in the future of now is kept.
    return now >= value.as_uinteger && now - value.as_uinteger >= OMUCC_DUP_LIFETIME;
}

}  // namespace

// Writes the version, the signature entry if a secret is given, then the entries of alist. On
// success target->rstart is just past the last byte written. The caller's alist is changed: any
// "_auth" entry is removed from it.
omu_result_t omucc_cc_towire(omucc_sexpr_t *alist, omucc_region_t *target, omucc_region_t *secret) {
    REQUIRE(omucc_alist_alistp(alist));
    REQUIRE(target != nullptr);
    if (space(target) < OMUCC_MINMESSAGE) return OMU_R_NOSPACE;
    put32(target->rstart, OMUCC_MSGVERSION);
    target->rstart += 4;
    unsigned char *slot = nullptr;
    if (secret != nullptr) {
        memcpy(target->rstart, auth_template, sizeof(auth_template));
        slot = target->rstart + HMD5_OFFSET;
        target->rstart += sizeof(auth_template);
    }
    // The signature entry comes from the template, so one left from an earlier call or a received
    // message must not be written again among the signed entries.
    omucc_alist_delete(alist, "_auth");
    // Signing starts right after the "_auth" entry. The reader's authend marks the same position,
    // and the two must stay in step or no signature would match.
    unsigned char *signed_start = target->rstart;
    omu_result_t result = table_towire(alist, target);
    if (result != OMU_R_SUCCESS) return result;
    if (secret != nullptr)
        sign(secret, signed_start, static_cast<size_t>(target->rstart - signed_start), slot);
    return OMU_R_SUCCESS;
}

// On success, and also when the signature check fails after a complete parse, *alistp holds a tree
// the caller must free and source is consumed. If parsing itself fails, neither is changed.
omu_result_t omucc_cc_fromwire(omucc_region_t *source, omucc_sexpr_t **alistp,
                               omucc_region_t *secret) {
    REQUIRE(source != nullptr);
    REQUIRE(alistp != nullptr && *alistp == nullptr);
    // Parse through a copy, so that source keeps its start until the whole table has been read.
    omucc_region_t src = *source;
    if (space(&src) < 4) return OMU_R_UNEXPECTEDEND;
    if (get32(src.rstart) != OMUCC_MSGVERSION) return OMUCC_R_UNKNOWNVERSION;
    src.rstart += 4;
    unsigned char *authend = nullptr;
    omucc_sexpr_t *alist = nullptr;
    omu_result_t result = table_fromwire(&src, 0, &alist, secret != nullptr ? &authend : nullptr);
    if (result != OMU_R_SUCCESS) return result;
    source->rstart = source->rend;
    *alistp = alist;
    if (secret == nullptr) return OMU_R_SUCCESS;

    // Still null when "_auth" was not the first entry, which a signed message requires.
    if (authend == nullptr) return OMUCC_R_BADAUTH;
    omucc_sexpr_t *auth = omucc_alist_lookup(alist, "_auth");
    // A signature entry of the wrong shape gives OMU_R_FAILURE; a missing or different signature
    // gives OMUCC_R_BADAUTH.
    if (!omucc_alist_alistp(auth)) return OMU_R_FAILURE;
    omucc_sexpr_t *hmd5 = omucc_alist_lookup(auth, "hmd5");
    if (!omucc_sexpr_binaryp(hmd5)) return OMU_R_FAILURE;
    unsigned char want[OMUCC_HMD5_LENGTH];
    // Computed over the received bytes, not over a tree written out again, so entry order and
    // repeated keys cannot alter the result.
    sign(secret, authend, static_cast<size_t>(source->rend - authend), want);
    if (!signature_equal(&hmd5->value.as_region, want)) return OMUCC_R_BADAUTH;
    return OMU_R_SUCCESS;
}

// Null covers a message that is not a table, a missing section and a section that is not a table,
// so callers need just one test.
omucc_sexpr_t *omucc_cc_section(omucc_sexpr_t *message, const char *name) {
    if (!omucc_alist_alistp(message)) return nullptr;
    omucc_sexpr_t *s = omucc_alist_lookup(message, name);
    return omucc_alist_alistp(s) ? s : nullptr;
}

// Builds a table with "_ctrl" and an empty "_data" section. The version is only checked, not
// stored, because omucc_cc_towire writes it. A null from or to leaves out that entry.
omu_result_t omucc_cc_createmessage(uint32_t version, const char *from, const char *to,
                                    uint32_t serial, omucc_time_t now, omucc_time_t expires,
                                    omucc_sexpr_t **alistp) {
    REQUIRE(alistp != nullptr && *alistp == nullptr);
    if (version != OMUCC_MSGVERSION) return OMUCC_R_UNKNOWNVERSION;
    omucc_sexpr_t *alist = omucc_alist_create();
    if (alist == nullptr) return OMU_R_NOMEMORY;
    omucc_sexpr_t *ctrl = newtable(alist, "_ctrl");
    omucc_sexpr_t *data = ctrl == nullptr ? nullptr : newtable(alist, "_data");
    // data is null whenever ctrl is, so testing it covers both sections. The chain stops at the
    // first failure, and freeing alist then releases the sections with it.
    bool ok = data != nullptr && omucc_cc_defineuint32(ctrl, "_ser", serial) != nullptr &&
              omucc_cc_defineuint32(ctrl, "_tim", now) != nullptr &&
              omucc_cc_defineuint32(ctrl, "_exp", expires) != nullptr &&
              (from == nullptr || omucc_cc_definestring(ctrl, "_frm", from) != nullptr) &&
              (to == nullptr || omucc_cc_definestring(ctrl, "_to", to) != nullptr);
    if (!ok) {
        omucc_sexpr_free(&alist);
        return OMU_R_NOMEMORY;
    }
    *alistp = alist;
    return OMU_R_SUCCESS;
}

// Needs "_ser" and "type" in the request and copies both, so the sender can match the answer.
// "_frm" and "_to" are optional and simply stay absent from the response if the request lacks
// them.
omu_result_t omucc_cc_createresponse(omucc_sexpr_t *message, omucc_time_t now, omucc_time_t expires,
                                     omucc_sexpr_t **alistp) {
    REQUIRE(alistp != nullptr && *alistp == nullptr);
    omucc_sexpr_t *ctrl = omucc_cc_section(message, "_ctrl");
    omucc_sexpr_t *data = omucc_cc_section(message, "_data");
    uint32_t serial;
    char *type = nullptr;
    if (ctrl == nullptr || data == nullptr ||
        omucc_cc_lookupuint32(ctrl, "_ser", &serial) != OMU_R_SUCCESS ||
        omucc_cc_lookupstring(data, "type", &type) != OMU_R_SUCCESS)
        return OMU_R_FAILURE;
    char *from = nullptr, *to = nullptr;
    if (omucc_cc_lookupstring(ctrl, "_frm", &from) != OMU_R_SUCCESS) from = nullptr;
    if (omucc_cc_lookupstring(ctrl, "_to", &to) != OMU_R_SUCCESS) to = nullptr;

    omucc_sexpr_t *alist = nullptr;
    // to and from are passed in swapped order: the receiver of the request is the sender of the
    // response.
    omu_result_t result =
        omucc_cc_createmessage(OMUCC_MSGVERSION, to, from, serial, now, expires, &alist);
    if (result != OMU_R_SUCCESS) return result;
    if (omucc_cc_definestring(omucc_cc_section(alist, "_ctrl"), "_rpl", "1") == nullptr ||
        omucc_cc_definestring(omucc_cc_section(alist, "_data"), "type", type) == nullptr) {
        omucc_sexpr_free(&alist);
        return OMU_R_NOMEMORY;
    }
    *alistp = alist;
    return OMU_R_SUCCESS;
}

// Echoes the serial and the send time of the message being acknowledged and swaps sender and
// receiver. The outcome is carried by "_ack", as "1" or "0".
omu_result_t omucc_cc_createack(omucc_sexpr_t *message, omu_boolean_t ok, omucc_sexpr_t **ackp) {
    REQUIRE(ackp != nullptr && *ackp == nullptr);
    omucc_sexpr_t *ctrl = omucc_cc_section(message, "_ctrl");
    uint32_t serial, t;
    if (ctrl == nullptr || omucc_cc_lookupuint32(ctrl, "_ser", &serial) != OMU_R_SUCCESS ||
        omucc_cc_lookupuint32(ctrl, "_tim", &t) != OMU_R_SUCCESS)
        return OMU_R_FAILURE;
    char *from = nullptr, *to = nullptr;
    if (omucc_cc_lookupstring(ctrl, "_frm", &from) != OMU_R_SUCCESS) from = nullptr;
    if (omucc_cc_lookupstring(ctrl, "_to", &to) != OMU_R_SUCCESS) to = nullptr;
    omucc_sexpr_t *ack = nullptr;
    omu_result_t result = omucc_cc_createmessage(OMUCC_MSGVERSION, to, from, serial, t, 0, &ack);
    if (result != OMU_R_SUCCESS) return result;
    omucc_sexpr_t *actrl = omucc_cc_section(ack, "_ctrl");
    // The 0 passed as expiry was only a filler. Left in, it would make omucc_cc_checktime report
    // the acknowledgement as expired for any now above 0.
    omucc_alist_delete(actrl, "_exp");
    if (omucc_cc_definestring(actrl, "_ack", ok ? "1" : "0") == nullptr) {
        omucc_sexpr_free(&ack);
        return OMU_R_NOMEMORY;
    }
    *ackp = ack;
    return OMU_R_SUCCESS;
}

omu_boolean_t omucc_cc_isreply(omucc_sexpr_t *message) {
    omucc_sexpr_t *ctrl = omucc_cc_section(message, "_ctrl");
    return ctrl != nullptr && omucc_alist_assq(ctrl, "_rpl") != nullptr;
}

// Tests for the presence of the key, not its value, so a negative acknowledgement with "0" counts
// as well.
omu_boolean_t omucc_cc_isack(omucc_sexpr_t *message) {
    omucc_sexpr_t *ctrl = omucc_cc_section(message, "_ctrl");
    return ctrl != nullptr && omucc_alist_assq(ctrl, "_ack") != nullptr;
}

// Stores the text as a binary value without its NUL, the same form value_fromwire produces, so the
// lookups here work alike on built and received messages. The const_cast is there because regions
// hold non-const pointers.
omucc_sexpr_t *omucc_cc_definestring(omucc_sexpr_t *alist, const char *key, const char *str) {
    REQUIRE(str != nullptr);
    omucc_region_t r;
    r.rstart = reinterpret_cast<unsigned char *>(const_cast<char *>(str));
    r.rend = r.rstart + strlen(str);
    return omucc_alist_definebinary(alist, key, &r);
}

omucc_sexpr_t *omucc_cc_defineuint32(omucc_sexpr_t *alist, const char *key, uint32_t i) {
    // Ten digits and the NUL, enough for the largest 32-bit value.
    char text[sizeof("4294967295")];
    snprintf(text, sizeof(text), "%u", i);
    return omucc_cc_definestring(alist, key, text);
}

// Accepts binary values only: an entry made with omucc_alist_definestring holds a string cell and
// gives OMU_R_EXISTS. A null strp just tests presence and type.
omu_result_t omucc_cc_lookupstring(omucc_sexpr_t *alist, const char *key, char **strp) {
    REQUIRE(key != nullptr);
    if (!omucc_alist_alistp(alist)) return OMU_R_NOTFOUND;
    omucc_sexpr_t *pair = omucc_alist_assq(alist, key);
    if (pair == nullptr) return OMU_R_NOTFOUND;
    omucc_sexpr_t *v = omucc_sexpr_cdr(pair);
    if (!omucc_sexpr_binaryp(v)) return OMU_R_EXISTS;
    if (strp != nullptr) *strp = omucc_sexpr_tostring(v);
    return OMU_R_SUCCESS;
}

// Numbers travel as decimal text, as omucc_cc_defineuint32 writes them. Success says the entry
// exists and is binary, not that its text is a number.
omu_result_t omucc_cc_lookupuint32(omucc_sexpr_t *alist, const char *key, uint32_t *uintp) {
    char *str = nullptr;
    omu_result_t result = omucc_cc_lookupstring(alist, key, &str);
    if (result != OMU_R_SUCCESS) return result;
    if (uintp != nullptr) *uintp = static_cast<uint32_t>(strtoul(str, nullptr, 10));
    return OMU_R_SUCCESS;
}

omu_result_t omucc_cc_checktime(omucc_sexpr_t *message, omucc_time_t now) {
    omucc_sexpr_t *ctrl = omucc_cc_section(message, "_ctrl");
    uint32_t sent;
    if (ctrl == nullptr || omucc_cc_lookupuint32(ctrl, "_tim", &sent) != OMU_R_SUCCESS)
        return OMU_R_FAILURE;
    if (sent + OMUCC_CLOCKSKEW < now || sent - OMUCC_CLOCKSKEW > now) return OMUCC_R_CLOCKSKEW;
    uint32_t exp;
    // The expiry is optional, and acknowledgements have none. A message is still accepted in the
    // very second it expires: with "_exp" 500, now 500 passes and 501 does not.
    if (omucc_cc_lookupuint32(ctrl, "_exp", &exp) == OMU_R_SUCCESS && now > exp)
        return OMUCC_R_EXPIRED;
    return OMU_R_SUCCESS;
}

omu_result_t omucc_cc_createsymtab(omucc_symtab_t **symtabp) {
    return omucc_symtab_create(OMUCC_SYMTAB_SIZE, free_key, nullptr, OMU_FALSE, symtabp);
}

// omucc_cc_checkdup only adds entries, so this has to be called from time to time to keep the
// table from growing. The address of now reaches expired() as its arg.
void omucc_cc_cleansymtab(omucc_symtab_t *symtab, omucc_time_t now) {
    omucc_symtab_foreach(symtab, expired, &now);
}

// Remembers a message by sender, receiver, serial and send time, stamped with now. A combination
// already in the table is rejected by the define call, whose result is returned as it is. "_ser"
// and "_tim" are required; the other two may be missing.
omu_result_t omucc_cc_checkdup(omucc_symtab_t *symtab, omucc_sexpr_t *message, omucc_time_t now) {
    omucc_sexpr_t *ctrl = omucc_cc_section(message, "_ctrl");
    char *ser = nullptr, *tim = nullptr, *frm = nullptr, *to = nullptr;
    if (ctrl == nullptr || omucc_cc_lookupstring(ctrl, "_ser", &ser) != OMU_R_SUCCESS ||
        omucc_cc_lookupstring(ctrl, "_tim", &tim) != OMU_R_SUCCESS)
        return OMU_R_FAILURE;
    if (omucc_cc_lookupstring(ctrl, "_frm", &frm) != OMU_R_SUCCESS) frm = const_cast<char *>("");
    if (omucc_cc_lookupstring(ctrl, "_to", &to) != OMU_R_SUCCESS) to = const_cast<char *>("");
    if (has_blank(ser) || has_blank(tim) || has_blank(frm) || has_blank(to)) return OMU_R_FAILURE;
    // The extra 4 are three separators and the NUL: "a", "b", "7" and "100" need 6 + 4 = 10 bytes
    // for "a;b;7;100".
    size_t len = strlen(frm) + strlen(to) + strlen(ser) + strlen(tim) + 4;
    char *key = static_cast<char *>(malloc(len));
    if (key == nullptr) return OMU_R_NOMEMORY;
    snprintf(key, len, "%s;%s;%s;%s", frm, to, ser, tim);
    omucc_symvalue_t value;
    value.as_uinteger = now;
    omu_result_t result = omucc_symtab_define(symtab, key, 2, value, omucc_symexists_reject);
    // The table takes over the key only when the define succeeds; after a rejection or another
    // failure it is still ours to free.
    if (result != OMU_R_SUCCESS) free(key);
    return result;
}
