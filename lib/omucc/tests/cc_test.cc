// The signed wire form against vectors of an independent model (the
// struct/hmac/base64 model in tests/system/ccmodel.py), its edge cases,
// forged messages, bounded nesting, the standard sections and the replay
// table.
#include <gtest/gtest.h>
#include <omucc/alist.h>
#include <omucc/cc.h>
#include <omucc/result.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds messages as expression trees or raw bytes, passes them through the wire functions and
// compares bytes, result codes and the trees read back. Signed vectors share one layout: a 4-byte
// version, a 43-byte "_auth" entry, and the signed sections from offset 47. Many tests cut
// messages at that offset and reassemble them around other signatures. A null secret means no
// signature is written or checked. The later tests leave the wire form and work on message
// sections, time limits and a replay table whose clock is passed in as an argument.
typedef std::vector<unsigned char> Bytes;

// Reads two digits at a time, so "5f" becomes the byte 95. A lone digit at the end is dropped.
Bytes unhex(const char *hex) {
    Bytes out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// Owns one expression and frees it at the end of the scope. Copying a Tree would free the same
// expression twice, so each pointer belongs in one Tree. The destructor also runs with a null s
// after refused parses.
struct Tree {
    omucc_sexpr_t *s = nullptr;
    ~Tree() { omucc_sexpr_free(&s); }
};

// The region points into the text member, so the Secret has to outlive its use as a key. A copy
// would still carry a region into the first object's text. The terminating zero is not part of the
// key.
struct Secret {
    std::string text;
    omucc_region_t r;
    explicit Secret(const std::string &t) : text(t) {
        r.rstart = reinterpret_cast<unsigned char *>(text.data());
        r.rend = r.rstart + text.size();
    }
};

// Writes alist into a fresh buffer; the result and the bytes.
omu_result_t render(omucc_sexpr_t *alist, omucc_region_t *secret, Bytes *out,
                    size_t space = 65536) {
    // The vector gets its full size first because the region is a pair of raw pointers into it; a
    // later reallocation would leave them dangling.
    out->assign(space, 0);
    omucc_region_t target = {out->data(), out->data() + space};
    omu_result_t result = omucc_cc_towire(alist, &target, secret);
    // Writing advances target.rstart, so its distance from the start of the buffer is the number
    // of bytes written. The rest of the space is cut off, which lets tests compare whole vectors.
    out->resize(static_cast<size_t>(target.rstart - out->data()));
    return result;
}

// The bytes are taken by value and are gone on return, while tests go on reading the tree. They
// therefore rely on the parser copying what it keeps. Whether a failed parse fills the tree
// depends on the failure.
omu_result_t parse(Bytes bytes, omucc_region_t *secret, Tree *tree) {
    omucc_region_t source = {bytes.data(), bytes.data() + bytes.size()};
    return omucc_cc_fromwire(&source, &tree->s, secret);
}

// The model's vectors (ccmodel.encode):
// {"_ctrl": {"_ser": "7", "_tim": "1000", "_exp": "1060"}, "_data": {"type": "null"}}
// signed with "0123456789abcdef", and unsigned.
const char *NULL_SIGNED =
    "00000001055f61757468020000002004686d643501000000165a6f6c67736f377476517962732f4544496a722f"
    "6741055f6374726c0200000027045f736572010000000137045f74696d010000000431303030045f657870010000"
    "000431303630055f64617461020000000e047479706501000000046e756c6c";
// Equals the signed vector without bytes 4 to 46, the "_auth" entry: 79 bytes instead of 122.
const char *NULL_UNSIGNED =
    "00000001055f6374726c0200000027045f736572010000000137045f74696d010000000431303030045f65787001"
    "0000000431303630055f64617461020000000e047479706501000000046e756c6c";
// {"_ctrl": {"_ser": "1", "_tim": "2", "_exp": "3", "_frm": "a", "_to": "b"},
//  "_data": {"type": "status", "l": [b"x", [b"y"], {}]}} signed with "k".
const char *NESTED_SIGNED =
    "00000001055f61757468020000002004686d643501000000164e433746757266644f784e444f503759357731694741"
    "055f6374726c0200000036045f736572010000000131045f74696d010000000132045f65787001000000013304"
    "5f66726d010000000161035f746f010000000162055f64617461020000002d0474797065010000000673746174"
    "7573016c030000001601000000017803000000060100000001790200000000";

// Builds a version 1 message without sender or receiver, and the caller must free it, normally by
// storing it in a Tree. The checks are EXPECT ones because ASSERT macros only work in functions
// returning void.
omucc_sexpr_t *null_request(uint32_t serial, uint32_t now, uint32_t expires) {
    omucc_sexpr_t *msg = nullptr;
    EXPECT_EQ(omucc_cc_createmessage(1, nullptr, nullptr, serial, now, expires, &msg),
              OMU_R_SUCCESS);
    EXPECT_NE(omucc_cc_definestring(omucc_cc_section(msg, "_data"), "type", "null"), nullptr);
    return msg;
}

// Checks writing and reading separately against the fixed vectors, so an error made the same way
// in both directions would still show up.
TEST(CcWire, MatchesTheModelAndReadsItBack) {
    Secret key("0123456789abcdef");
    Tree msg;
    msg.s = null_request(7, 1000, 1060);
    Bytes wire;
    ASSERT_EQ(render(msg.s, &key.r, &wire), OMU_R_SUCCESS);
    EXPECT_EQ(wire, unhex(NULL_SIGNED));
    // The signature sits at offsets 25 to 46 and covers offset 47 on.
    EXPECT_EQ(std::string(wire.begin() + 25, wire.begin() + 47), "Zolgso7tvQybs/EDIjr/gA");
    // The same tree was signed just before; without a key the output must hold no "_auth" entry at
    // all.
    ASSERT_EQ(render(msg.s, nullptr, &wire), OMU_R_SUCCESS);
    EXPECT_EQ(wire, unhex(NULL_UNSIGNED));

    Tree back;
    ASSERT_EQ(parse(unhex(NULL_SIGNED), &key.r, &back), OMU_R_SUCCESS);
    char *type = nullptr;
    ASSERT_EQ(omucc_cc_lookupstring(omucc_cc_section(back.s, "_data"), "type", &type),
              OMU_R_SUCCESS);
    EXPECT_STREQ(type, "null");
    uint32_t ser = 0;
    ASSERT_EQ(omucc_cc_lookupuint32(omucc_cc_section(back.s, "_ctrl"), "_ser", &ser),
              OMU_R_SUCCESS);
    EXPECT_EQ(ser, 7u);
    // Re-rendering what was read (its "_auth" is dropped and remade).
    ASSERT_EQ(render(back.s, &key.r, &wire), OMU_R_SUCCESS);
    EXPECT_EQ(wire, unhex(NULL_SIGNED));
}

TEST(CcWire, ListsAndNestedTablesMatchTheModel) {
    // A one-byte key, far shorter than the 16-byte one used elsewhere.
    Secret key("k");
    Tree msg;
    ASSERT_EQ(omucc_cc_createmessage(1, "a", "b", 1, 2, 3, &msg.s), OMU_R_SUCCESS);
    omucc_sexpr_t *data = omucc_cc_section(msg.s, "_data");
    ASSERT_NE(omucc_cc_definestring(data, "type", "status"), nullptr);
    omucc_sexpr_t *list = nullptr;
    // The region holds non-const pointers, hence the casts; the literals are only a source of one
    // byte each.
    omucc_region_t x = {(unsigned char *)"x", (unsigned char *)"x" + 1};
    omucc_region_t y = {(unsigned char *)"y", (unsigned char *)"y" + 1};
    ASSERT_NE(omucc_sexpr_addtolist(&list, omucc_sexpr_frombinary(&x)), nullptr);
    omucc_sexpr_t *inner = nullptr;
    ASSERT_NE(omucc_sexpr_addtolist(&inner, omucc_sexpr_frombinary(&y)), nullptr);
    // The inner list becomes a single element of the outer one. List elements carry no key, just a
    // type byte, a 4-byte length and the body.
    ASSERT_NE(omucc_sexpr_addtolist(&list, inner), nullptr);
    ASSERT_NE(omucc_sexpr_addtolist(&list, omucc_alist_create()), nullptr);
    // The list body takes 22 bytes, 0x16 in the vector: 6 for x, 5 + 6 for the list around y, and
    // 5 for the empty table. From here on the list is reached, and freed, through msg.
    ASSERT_NE(omucc_alist_define(data, "l", list), nullptr);
    Bytes wire;
    ASSERT_EQ(render(msg.s, &key.r, &wire), OMU_R_SUCCESS);
    EXPECT_EQ(wire, unhex(NESTED_SIGNED));

    Tree back;
    ASSERT_EQ(parse(wire, &key.r, &back), OMU_R_SUCCESS);
    Bytes again;
    ASSERT_EQ(render(back.s, &key.r, &again), OMU_R_SUCCESS);
    EXPECT_EQ(again, wire);
}

TEST(CcWire, EmptyMessageAndTheMinimumSpace) {
    Tree t;
    // The version word alone is a complete message and reads as an empty table, not as a null
    // tree.
    ASSERT_EQ(parse(Bytes{0, 0, 0, 1}, nullptr, &t), OMU_R_SUCCESS);
    EXPECT_TRUE(omucc_alist_alistp(t.s));
    EXPECT_TRUE(omucc_alist_emptyp(t.s));

    Tree empty;
    empty.s = omucc_alist_create();
    Bytes wire;
    // Writing demands room for the version and a signature entry, 4 + 43 = 47 bytes, even when
    // unsigned. The successful call then uses only 4 of them.
    EXPECT_EQ(render(empty.s, nullptr, &wire, 46), OMU_R_NOSPACE);
    EXPECT_EQ(render(empty.s, nullptr, &wire, 47), OMU_R_SUCCESS);
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 1}));

    Tree three;
    // Three bytes cannot hold the version word. The same Tree can take the next parse because a
    // refusal here leaves it null.
    EXPECT_EQ(parse(Bytes{0, 0, 1}, nullptr, &three), OMU_R_UNEXPECTEDEND);
    EXPECT_EQ(parse(Bytes{0, 0, 0, 2}, nullptr, &three), OMUCC_R_UNKNOWNVERSION);
    EXPECT_EQ(three.s, nullptr);
}

TEST(CcWire, TooLittleSpaceForABinaryValue) {
    Tree msg;
    msg.s = null_request(7, 1000, 1060);
    Bytes wire;
    // 47 fits the version and signature entry but not the sections.
    EXPECT_EQ(render(msg.s, nullptr, &wire, 60), OMU_R_NOSPACE);
    Secret key("s");
    // The signed message takes 122 bytes: 121 must be refused and exactly 122 accepted, so the
    // space check can be off by neither one byte nor the other way.
    EXPECT_EQ(render(msg.s, &key.r, &wire, unhex(NULL_SIGNED).size() - 1), OMU_R_NOSPACE);
    EXPECT_EQ(render(msg.s, &key.r, &wire, unhex(NULL_SIGNED).size()), OMU_R_SUCCESS);
}

// The signature entry with an arbitrary hmd5 value, then body.
Bytes with_auth(const std::string &hmd5, const Bytes &body) {
    Bytes out = {0, 0, 0, 1, 5, '_', 'a', 'u', 't', 'h', 2};
    // The table body is a key length byte, the 4 letters of the key, a 5-byte value header and the
    // value. With 22 characters that makes 32, the 0x20 seen in the signed vectors.
    uint32_t tlen = 1 + 4 + 5 + static_cast<uint32_t>(hmd5.size());
    // Lengths are written high byte first: shifts of 24, 16, 8 and 0 turn 32 into 0, 0, 0, 32.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(tlen >> s));
    out.insert(out.end(), {4, 'h', 'm', 'd', '5', 1});
    uint32_t hlen = static_cast<uint32_t>(hmd5.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(hlen >> s));
    out.insert(out.end(), hmd5.begin(), hmd5.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(CcWire, SignatureEdgeCases) {
    Secret key("0123456789abcdef");
    Bytes good = unhex(NULL_SIGNED);
    Bytes body(good.begin() + 47, good.end());
    // The signature is 22 characters long because 16 bytes of MD5 output need 128 / 6, rounded up,
    // base64 digits; the two padding characters are left out.
    std::string sig(good.begin() + 25, good.begin() + 47);

    struct Case {
        const char *what;
        Bytes wire;
        omu_result_t want;
    } cases[] = {
        {"the model's own signature", with_auth(sig, body), OMU_R_SUCCESS},
        {"padding appended", with_auth(sig + "==", body), OMUCC_R_BADAUTH},
        {"one character short", with_auth(sig.substr(0, 21), body), OMUCC_R_BADAUTH},
        {"one character long", with_auth(sig + "A", body), OMUCC_R_BADAUTH},
        {"empty", with_auth("", body), OMUCC_R_BADAUTH},
        {"unsigned message", unhex(NULL_UNSIGNED), OMUCC_R_BADAUTH},
    };
    // A fresh Tree for each case frees that case's message and keeps the null check below from
    // seeing an earlier result.
    for (const Case &c : cases) {
        Tree t;
        EXPECT_EQ(parse(c.wire, &key.r, &t), c.want) << c.what;
        // Unlike a syntax error, a bad signature still yields a tree, so callers must free it and
        // must go by the result code, not by the pointer.
        EXPECT_NE(t.s, nullptr) << c.what;  // handed back even when refused
    }

    // "_auth" later than first, holding the right signature: refused.
    Bytes later = {0, 0, 0, 1};
    later.insert(later.end(), body.begin(), body.end());
    // Bytes 4 to 46 are the whole "_auth" entry, moved here behind the sections it signs.
    later.insert(later.end(), good.begin() + 4, good.begin() + 47);
    Tree t;
    EXPECT_EQ(parse(later, &key.r, &t), OMUCC_R_BADAUTH);

    // "_auth" binary instead of a table; "hmd5" a table instead of binary.
    Bytes authbin = {0, 0, 0, 1, 5, '_', 'a', 'u', 't', 'h', 1, 0, 0, 0, 1, 'x'};
    authbin.insert(authbin.end(), body.begin(), body.end());
    Tree t2;
    // A wrongly shaped entry gives the general failure code, which differs from the bad-auth code
    // for a signature that is absent or does not match.
    EXPECT_EQ(parse(authbin, &key.r, &t2), OMU_R_FAILURE);
    // The table length 10 covers 1 + 4 bytes of key and the 5-byte header of an empty table.
    Bytes hmd5table = {0, 0,  0, 1,   5,   '_', 'a', 'u', 't', 'h', 2, 0, 0,
                       0, 10, 4, 'h', 'm', 'd', '5', 2,   0,   0,   0, 0};
    hmd5table.insert(hmd5table.end(), body.begin(), body.end());
    Tree t3;
    EXPECT_EQ(parse(hmd5table, &key.r, &t3), OMU_R_FAILURE);
    // An "_auth" table is present but has no "hmd5" in it. That counts as wrongly shaped, whereas
    // a message with no "_auth" at all is bad auth.
    Bytes nohmd5 = {0, 0, 0, 1, 5, '_', 'a', 'u', 't', 'h', 2, 0, 0, 0, 0};
    Tree t4;
    EXPECT_EQ(parse(nohmd5, &key.r, &t4), OMU_R_FAILURE);
}

TEST(CcWire, OnlyTheBytesAfterTheSignatureAreCovered) {
    Secret key("0123456789abcdef");
    Bytes good = unhex(NULL_SIGNED);
    // Every single-bit change after the signature entry is refused (or
    // does not even parse); none is accepted.
    for (size_t i = 47; i < good.size(); i++) {
        // The 75 bytes after the signature entry give 600 variants. A flip in a length or type
        // byte may fail as a parse error rather than as bad auth, so the check below only rules
        // out success.
        for (int bit = 0; bit < 8; bit++) {
            // Starting from a new copy keeps the change to exactly one bit.
            Bytes w = good;
            w[i] ^= static_cast<unsigned char>(1 << bit);
            Tree t;
            EXPECT_NE(parse(w, &key.r, &t), OMU_R_SUCCESS) << "byte " << i << " bit " << bit;
        }
    }
    // The version word and the signature entry are not covered: the same
    // signature over the same body, in an entry rebuilt byte by byte.
    Bytes moved = with_auth(std::string(good.begin() + 25, good.begin() + 47),
                            Bytes(good.begin() + 47, good.end()));
    Tree t;
    EXPECT_EQ(parse(moved, &key.r, &t), OMU_R_SUCCESS);
}

TEST(CcWire, ForgeriesAreRefused) {
    Secret key("0123456789abcdef");
    // Differs from the real key in the last character only.
    Secret other("0123456789abcdeg");
    Bytes good = unhex(NULL_SIGNED);
    Bytes body(good.begin() + 47, good.end());
    // The fixed seed makes mt19937 produce the same 2000 signatures on each run, so a failure can
    // be repeated.
    std::mt19937 rng(42);
    // The array holds 64 characters and a terminator; the index is taken modulo 64, so the
    // terminator is never picked.
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 2000; i++) {
        std::string mac;
        for (int j = 0; j < OMUCC_HMD5_LENGTH; j++) mac += alphabet[rng() % 64];
        Tree t;
        EXPECT_EQ(parse(with_auth(mac, body), &key.r, &t), OMUCC_R_BADAUTH);
    }
    // The right message under the wrong key.
    Tree t;
    EXPECT_EQ(parse(good, &other.r, &t), OMUCC_R_BADAUTH);
    // Another message's signature over this body.
    Tree second;
    // Only the serial differs, 8 instead of 7. Its signature is genuine under the same key, so a
    // refusal shows that signatures are tied to the body they were made for.
    second.s = null_request(8, 1000, 1060);
    Bytes wire2;
    ASSERT_EQ(render(second.s, &key.r, &wire2), OMU_R_SUCCESS);
    Tree t2;
    EXPECT_EQ(
        parse(with_auth(std::string(wire2.begin() + 25, wire2.begin() + 47), body), &key.r, &t2),
        OMUCC_R_BADAUTH);
}

// The type bytes in use are 1 for binary, 2 for a table and 3 for a list, so 0 and 4 lie just
// outside. In the first case the table length 7 covers the key "b" and its value header only. The
// value claims 9 bytes, and the x that follows already lies outside the table, so lengths must be
// checked against the enclosing value, not just the message.
TEST(CcWire, MalformedValues) {
    struct Case {
        const char *what;
        Bytes wire;
        omu_result_t want;
    } cases[] = {
        {"body past its table",
         {0, 0, 0, 1, 1, 'a', 2, 0, 0, 0, 7, 1, 'b', 1, 0, 0, 0, 9, 'x'},
         OMU_R_UNEXPECTEDEND},
        {"body past the message", {0, 0, 0, 1, 1, 'a', 1, 0, 0, 0, 2, 'x'}, OMU_R_UNEXPECTEDEND},
        {"short value header", {0, 0, 0, 1, 1, 'a', 1, 0, 0}, OMU_R_UNEXPECTEDEND},
        {"short key", {0, 0, 0, 1, 9, 'a'}, OMU_R_UNEXPECTEDEND},
        {"type 0", {0, 0, 0, 1, 1, 'a', 0, 0, 0, 0, 0}, OMUCC_R_SYNTAXERROR},
        {"type 4", {0, 0, 0, 1, 1, 'a', 4, 0, 0, 0, 0}, OMUCC_R_SYNTAXERROR},
        {"type 4 in a list",
         {0, 0, 0, 1, 1, 'a', 3, 0, 0, 0, 5, 4, 0, 0, 0, 0},
         OMUCC_R_SYNTAXERROR},
    };
    for (const Case &c : cases) {
        Tree t;
        EXPECT_EQ(parse(c.wire, nullptr, &t), c.want) << c.what;
        // A message that cannot be read yields no partial tree.
        EXPECT_EQ(t.s, nullptr) << c.what;
    }
}

// A message whose value "a" is a table nested `depth` levels deep.
Bytes nested(unsigned int depth) {
    Bytes inner;  // the innermost: an empty table
    // Five bytes, a table type and a zero length. Depths 0 and 1 both give just this, since the
    // loop starts at 1.
    inner = {2, 0, 0, 0, 0};
    for (unsigned int i = 1; i < depth; i++) {
        Bytes outer = {1, 'k', 2};
        // The body is the inner value plus 2 bytes for the key "k" and its length byte. For depth
        // 2 that is 5 + 2 = 7.
        uint32_t len = static_cast<uint32_t>(inner.size() + 2);
        for (int s = 24; s >= 0; s -= 8) outer.push_back(static_cast<unsigned char>(len >> s));
        outer.push_back(1);
        outer.push_back('k');
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner.swap(outer);
        // Drops the key written at the front of outer, so that inner is again a bare value. Each
        // round thus adds 7 bytes, and the next round or the message below supplies the key.
        inner.erase(inner.begin(), inner.begin() + 2);
    }
    Bytes msg = {0, 0, 0, 1, 1, 'a'};
    msg.insert(msg.end(), inner.begin(), inner.end());
    return msg;
}

TEST(CcWire, NestingIsBounded) {
    Tree ok;
    // The limit itself is still accepted, and one level more is refused, which pins the bound from
    // both sides.
    EXPECT_EQ(parse(nested(OMUCC_MAXDEPTH), nullptr, &ok), OMU_R_SUCCESS);
    Tree deep;
    EXPECT_EQ(parse(nested(OMUCC_MAXDEPTH + 1), nullptr, &deep), OMUCC_R_SYNTAXERROR);
    EXPECT_EQ(deep.s, nullptr);

    // A mebibyte of list headers nested inside each other, each claiming
    // the rest: refused at the bound, long before the end.
    const size_t levels = (1u << 20) / 5;
    Bytes huge = {0, 0, 0, 1, 1, 'a'};
    for (size_t i = 0; i < levels; i++) {
        // Each list claims exactly the headers after it, from 1048570 bytes for the outermost down
        // to 0 for the innermost. The lengths are all consistent, so only the depth can cause the
        // refusal.
        uint32_t len = static_cast<uint32_t>((levels - i - 1) * 5);
        huge.push_back(3);
        for (int s = 24; s >= 0; s -= 8) huge.push_back(static_cast<unsigned char>(len >> s));
    }
    Tree t;
    EXPECT_EQ(parse(huge, nullptr, &t), OMUCC_R_SYNTAXERROR);
}

TEST(CcWire, WideTablesAndLongListsAreRead) {
    // 100,000 distinct keys and a repeated one: the repeat keeps its place.
    Bytes msg = {0, 0, 0, 1};
    // Comparing each new key with all earlier ones would take about 5,000,000,000 comparisons for
    // this many keys, so the size also exercises how duplicates are found.
    for (int i = 0; i < 100000; i++) {
        char k[16];
        snprintf(k, sizeof(k), "k%d", i);
        // The longest key, "k99999", has 6 characters, so its length fits the single length byte.
        size_t klen = strlen(k);
        msg.push_back(static_cast<unsigned char>(klen));
        msg.insert(msg.end(), k, k + klen);
        msg.insert(msg.end(), {1, 0, 0, 0, 1, 'v'});
    }
    // The first key again with another value. It must replace "v" by "w" at the front rather than
    // add an entry at the end.
    msg.insert(msg.end(), {2, 'k', '0', 1, 0, 0, 0, 1, 'w'});
    Tree t;
    ASSERT_EQ(parse(msg, nullptr, &t), OMU_R_SUCCESS);
    // The table is a list of pairs: car of the first cell is a pair, whose car is the key and
    // whose cdr is the value.
    omucc_sexpr_t *first = omucc_sexpr_car(omucc_alist_first(t.s));
    EXPECT_STREQ(omucc_sexpr_tostring(omucc_sexpr_car(first)), "k0");
    EXPECT_STREQ(omucc_sexpr_tostring(omucc_sexpr_cdr(first)), "w");

    Bytes list = {0, 0, 0, 1, 1, 'l', 3};
    const uint32_t n = 200000;
    // Each element is an empty binary value of 5 bytes, which makes a body of 1,000,000 bytes.
    uint32_t len = n * 5;
    for (int s = 24; s >= 0; s -= 8) list.push_back(static_cast<unsigned char>(len >> s));
    for (uint32_t i = 0; i < n; i++) list.insert(list.end(), {1, 0, 0, 0, 0});
    Tree l;
    // The elements lie side by side, so their number must not count towards the nesting bound.
    // Leaving the scope also puts the long list through omucc_sexpr_free.
    ASSERT_EQ(parse(list, nullptr, &l), OMU_R_SUCCESS);
}

TEST(CcMessage, ResponseAndAck) {
    Tree req;
    ASSERT_EQ(omucc_cc_createmessage(1, "me", "you", 42, 100, 160, &req.s), OMU_R_SUCCESS);
    ASSERT_NE(omucc_cc_definestring(omucc_cc_section(req.s, "_data"), "type", "status"), nullptr);
    Tree bad;
    // Version 1 is used in the other tests; 2 must be refused when building a message just as when
    // reading one.
    EXPECT_EQ(omucc_cc_createmessage(2, nullptr, nullptr, 1, 1, 1, &bad.s), OMUCC_R_UNKNOWNVERSION);
    EXPECT_FALSE(omucc_cc_isreply(req.s));

    Tree resp;
    // The response swaps sender and receiver, keeps the serial and the type of the request, and
    // takes the new times 200 and 260 from the arguments.
    ASSERT_EQ(omucc_cc_createresponse(req.s, 200, 260, &resp.s), OMU_R_SUCCESS);
    EXPECT_TRUE(omucc_cc_isreply(resp.s));
    EXPECT_FALSE(omucc_cc_isack(resp.s));
    omucc_sexpr_t *ctrl = omucc_cc_section(resp.s, "_ctrl");
    char *s = nullptr;
    ASSERT_EQ(omucc_cc_lookupstring(ctrl, "_frm", &s), OMU_R_SUCCESS);
    EXPECT_STREQ(s, "you");
    ASSERT_EQ(omucc_cc_lookupstring(ctrl, "_to", &s), OMU_R_SUCCESS);
    EXPECT_STREQ(s, "me");
    ASSERT_EQ(omucc_cc_lookupstring(ctrl, "_ser", &s), OMU_R_SUCCESS);
    EXPECT_STREQ(s, "42");
    ASSERT_EQ(omucc_cc_lookupstring(ctrl, "_tim", &s), OMU_R_SUCCESS);
    EXPECT_STREQ(s, "200");
    ASSERT_EQ(omucc_cc_lookupstring(omucc_cc_section(resp.s, "_data"), "type", &s), OMU_R_SUCCESS);
    EXPECT_STREQ(s, "status");
    // "_ctrl" keeps its order: _ser, _tim, _exp, _frm, _to, _rpl.
    const char *order[] = {"_ser", "_tim", "_exp", "_frm", "_to", "_rpl"};
    omucc_sexpr_t *e = omucc_alist_first(ctrl);
    for (const char *k : order) {
        // Has to stop the test, since the next line would otherwise take the car of a missing
        // cell.
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(omucc_sexpr_tostring(omucc_sexpr_car(omucc_sexpr_car(e))), k);
        e = omucc_sexpr_cdr(e);
    }
    // Null after six steps means there is no seventh entry.
    EXPECT_EQ(e, nullptr);

    Tree ack;
    // An acknowledgement carries the request's own time, 100, has no expiry, and stores the
    // boolean as the text "0".
    ASSERT_EQ(omucc_cc_createack(req.s, OMU_FALSE, &ack.s), OMU_R_SUCCESS);
    EXPECT_TRUE(omucc_cc_isack(ack.s));
    omucc_sexpr_t *actrl = omucc_cc_section(ack.s, "_ctrl");
    // A null result pointer turns the lookup into a mere test for presence.
    EXPECT_EQ(omucc_cc_lookupstring(actrl, "_exp", nullptr), OMU_R_NOTFOUND);
    ASSERT_EQ(omucc_cc_lookupstring(actrl, "_ack", &s), OMU_R_SUCCESS);
    EXPECT_STREQ(s, "0");
    ASSERT_EQ(omucc_cc_lookupstring(actrl, "_tim", &s), OMU_R_SUCCESS);
    EXPECT_STREQ(s, "100");

    // A request whose sections are not tables is no request.
    Tree odd;
    odd.s = omucc_alist_create();
    ASSERT_NE(omucc_cc_definestring(odd.s, "_ctrl", "x"), nullptr);
    ASSERT_NE(omucc_cc_definestring(odd.s, "_data", "y"), nullptr);
    Tree r2;
    EXPECT_EQ(omucc_cc_createresponse(odd.s, 1, 2, &r2.s), OMU_R_FAILURE);
    EXPECT_EQ(omucc_cc_createack(odd.s, OMU_TRUE, &r2.s), OMU_R_FAILURE);
    EXPECT_FALSE(omucc_cc_isreply(odd.s));
    // The table is null here, so the failure has to come from the message's shape before the table
    // is needed.
    EXPECT_EQ(omucc_cc_checkdup(nullptr, odd.s, 0), OMU_R_FAILURE);
    EXPECT_EQ(omucc_cc_checktime(odd.s, 0), OMU_R_FAILURE);
    EXPECT_EQ(omucc_cc_lookupstring(omucc_cc_section(odd.s, "_ctrl"), "_ser", nullptr),
              OMU_R_NOTFOUND);
}

TEST(CcMessage, Lookups) {
    Tree t;
    t.s = omucc_alist_create();
    // The largest 32-bit value has to survive the trip through text and back.
    ASSERT_NE(omucc_cc_defineuint32(t.s, "n", 4294967295u), nullptr);
    ASSERT_NE(omucc_cc_definestring(t.s, "word", "abc"), nullptr);
    ASSERT_NE(omucc_alist_define(t.s, "table", omucc_alist_create()), nullptr);
    uint32_t n = 0;
    EXPECT_EQ(omucc_cc_lookupuint32(t.s, "n", &n), OMU_R_SUCCESS);
    EXPECT_EQ(n, 4294967295u);
    EXPECT_EQ(omucc_cc_lookupuint32(t.s, "word", &n), OMU_R_SUCCESS);
    EXPECT_EQ(n, 0u);  // no digits read as 0
    // The name is found but holds a table, not a string. That is reported differently from a name
    // that is absent.
    EXPECT_EQ(omucc_cc_lookupuint32(t.s, "table", &n), OMU_R_EXISTS);
    EXPECT_EQ(omucc_cc_lookupstring(t.s, "absent", nullptr), OMU_R_NOTFOUND);
}

TEST(CcMessage, TimeChecks) {
    // Both ends of the skew window are included: 999700 and 1000300 pass, 999699 and 1000301 do
    // not. A message is still valid in the second it expires, so an expiry of 1000000 passes and
    // 999999 is refused.
    const uint32_t now = 1000000;
    struct Case {
        uint32_t tim, exp;
        omu_result_t want;
    } cases[] = {
        {now, now + 60, OMU_R_SUCCESS},
        {now - 300, now + 60, OMU_R_SUCCESS},
        {now + 300, now + 360, OMU_R_SUCCESS},
        {now - 301, now + 60, OMUCC_R_CLOCKSKEW},
        {now + 301, now + 360, OMUCC_R_CLOCKSKEW},
        {now, now, OMU_R_SUCCESS},
        {now, now - 1, OMUCC_R_EXPIRED},
    };
    for (const Case &c : cases) {
        Tree m;
        m.s = null_request(1, c.tim, c.exp);
        EXPECT_EQ(omucc_cc_checktime(m.s, now), c.want) << c.tim << " " << c.exp;
    }
}

// Keeps one replay table across several checks, so the order of the check calls in a test matters.
struct Dup {
    omucc_symtab_t *table = nullptr;
    // A constructor cannot use the fatal ASSERT macros, so a failure is only recorded here.
    Dup() { EXPECT_EQ(omucc_cc_createsymtab(&table), OMU_R_SUCCESS); }
    ~Dup() { omucc_symtab_destroy(&table); }
    // Builds the smallest message the duplicate check needs, a "_ctrl" table without "_data". The
    // message is freed on return, so the replay table must not depend on its strings.
    omu_result_t check(const char *frm, const char *ser, const char *tim, uint32_t now) {
        Tree m;
        m.s = omucc_alist_create();
        omucc_sexpr_t *ctrl = omucc_alist_create();
        // The section is attached first and filled through the same pointer afterwards; the
        // message sees the later entries.
        omucc_alist_define(m.s, "_ctrl", ctrl);
        omucc_cc_definestring(ctrl, "_ser", ser);
        omucc_cc_definestring(ctrl, "_tim", tim);
        if (frm != nullptr) omucc_cc_definestring(ctrl, "_frm", frm);
        return omucc_cc_checkdup(table, m.s, now);
    }
};

TEST(CcReplay, Duplicates) {
    Dup d;
    EXPECT_EQ(d.check("Client", "1", "100", 100), OMU_R_SUCCESS);
    // Sender names are compared without regard to case, so this repeats the call above.
    EXPECT_EQ(d.check("client", "1", "100", 100), OMU_R_EXISTS);
    EXPECT_EQ(d.check("client", "2", "100", 100), OMU_R_SUCCESS);
    EXPECT_EQ(d.check(nullptr, "7", "100", 100), OMU_R_SUCCESS);
    // Serials are compared as text: "07" and "7" are the same number but different entries.
    EXPECT_EQ(d.check(nullptr, "07", "100", 100), OMU_R_SUCCESS);
    EXPECT_EQ(d.check(nullptr, "7", "100", 100), OMU_R_EXISTS);
    // A space in the sender, or a tab in the serial below, makes the message unusable for the
    // check; it is a failure, not a duplicate.
    EXPECT_EQ(d.check("a b", "9", "100", 100), OMU_R_FAILURE);
    EXPECT_EQ(d.check(nullptr, "9\t", "100", 100), OMU_R_FAILURE);
}

TEST(CcReplay, EntriesLiveNineHundredSeconds) {
    Dup d;
    const uint32_t t = 5000;
    ASSERT_EQ(d.check(nullptr, "1", "1", t), OMU_R_SUCCESS);
    // The lifetime counts from the clock argument, not from the "_tim" text, which is "1"
    // throughout. This entry is stamped 6000, later than the cleaning times 5899 and 5900 used
    // below.
    ASSERT_EQ(d.check(nullptr, "2", "1", t + 1000), OMU_R_SUCCESS);  // in the future of t+899
    // At an age of 899 seconds the first entry must survive, so the repeat is still refused.
    omucc_cc_cleansymtab(d.table, t + 899);
    EXPECT_EQ(d.check(nullptr, "1", "1", t + 899), OMU_R_EXISTS);
    // At 900 seconds it is dropped and the same message is accepted as new. The entry stamped 6000
    // stays, so a clock that steps back must not be taken for a great age.
    omucc_cc_cleansymtab(d.table, t + 900);
    EXPECT_EQ(d.check(nullptr, "1", "1", t + 900), OMU_R_SUCCESS);
    EXPECT_EQ(d.check(nullptr, "2", "1", t + 900), OMU_R_EXISTS);
}

TEST(CcResult, Texts) {
    EXPECT_STREQ(omucc_result_totext(OMUCC_R_UNKNOWNVERSION), "unknown version");
    EXPECT_STREQ(omucc_result_totext(OMUCC_R_SYNTAXERROR), "syntax error");
    EXPECT_STREQ(omucc_result_totext(OMUCC_R_BADAUTH), "bad auth");
    EXPECT_STREQ(omucc_result_totext(OMUCC_R_EXPIRED), "expired");
    EXPECT_STREQ(omucc_result_totext(OMUCC_R_CLOCKSKEW), "clock skew");
    EXPECT_STREQ(omucc_result_totext(OMUCC_R_DUPLICATE), "duplicate");
    // Fixes the number as well as the text, so reordering or inserting codes shows up here.
    EXPECT_EQ(OMUCC_R_DUPLICATE, 0x50005u);
}

}  // namespace
