// Fuzz target of the command-channel message reader. The first byte picks
// the mode: bit 0 reads with the target's secret (verifying the signature),
// bit 1 reads the rest as a framed message (a 4-byte length, then exactly
// that many bytes). Whatever parses must render, read back and render again
// to the same bytes, a signed render must verify, and the standard section
// helpers must take the tree without tripping an assertion.
#include <omucc/alist.h>
#include <omucc/cc.h>
#include <omucc/result.h>
#include <omucc/sexpr.h>
#include <omucc/symtab.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_common.h"

namespace {

unsigned char secret_bytes[] = "fuzz control secret";

omucc_region_t secret_region() {
    omucc_region_t r = {secret_bytes, secret_bytes + sizeof(secret_bytes) - 1};
    return r;
}

// Renders tree (signed when secret is given) into out.
bool render(omucc_sexpr_t *tree, omucc_region_t *secret, std::vector<unsigned char> *out,
            size_t space) {
    out->assign(space, 0);
    omucc_region_t target = {out->data(), out->data() + out->size()};
    omu_result_t result = omucc_cc_towire(tree, &target, secret);
    FUZZ_CHECK(result == OMU_R_SUCCESS || result == OMU_R_NOSPACE);
    if (result != OMU_R_SUCCESS) return false;
    out->resize(static_cast<size_t>(target.rstart - out->data()));
    return true;
}

void exercise(omucc_sexpr_t *tree) {
    (void)omucc_cc_isreply(tree);
    (void)omucc_cc_isack(tree);
    (void)omucc_cc_checktime(tree, 1000000);
    omucc_sexpr_t *response = nullptr;
    if (omucc_cc_createresponse(tree, 1, 2, &response) == OMU_R_SUCCESS)
        omucc_sexpr_free(&response);
    omucc_sexpr_t *ack = nullptr;
    if (omucc_cc_createack(tree, OMU_TRUE, &ack) == OMU_R_SUCCESS) omucc_sexpr_free(&ack);
    omucc_symtab_t *table = nullptr;
    FUZZ_CHECK(omucc_cc_createsymtab(&table) == OMU_R_SUCCESS);
    omu_result_t first = omucc_cc_checkdup(table, tree, 5);
    if (first == OMU_R_SUCCESS) FUZZ_CHECK(omucc_cc_checkdup(table, tree, 5) == OMU_R_EXISTS);
    omucc_symtab_destroy(&table);
    FILE *null = fopen("/dev/null", "w");
    if (null != nullptr) {
        omucc_alist_prettyprint(tree, 0, null);
        omucc_sexpr_print(tree, null);
        fclose(null);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    bool with_secret = (data[0] & 1) != 0;
    bool framed = (data[0] & 2) != 0;
    data++;
    size--;
    if (framed) {
        if (size < 4) return 0;
        uint32_t len = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) |
                       (uint32_t(data[2]) << 8) | uint32_t(data[3]);
        // The reader takes exactly the announced bytes; 0 is refused.
        if (len == 0 || len > size - 4) return 0;
        data += 4;
        size = len;
    }
    std::vector<unsigned char> input(data, data + size);
    omucc_region_t secret = secret_region();
    omucc_region_t source = {input.data(), input.data() + input.size()};
    omucc_sexpr_t *tree = nullptr;
    omu_result_t result = omucc_cc_fromwire(&source, &tree, with_secret ? &secret : nullptr);
    if (result != OMU_R_SUCCESS) {
        // Refused signatures hand the tree back; nothing else does.
        FUZZ_CHECK(tree == nullptr || result == OMUCC_R_BADAUTH || result == OMU_R_FAILURE);
        omucc_sexpr_free(&tree);
        return 0;
    }
    exercise(tree);

    std::vector<unsigned char> once, twice;
    size_t space = size + OMUCC_MINMESSAGE + 16;
    FUZZ_CHECK(render(tree, with_secret ? &secret : nullptr, &once, space));
    omucc_sexpr_t *back = nullptr;
    omucc_region_t again = {once.data(), once.data() + once.size()};
    FUZZ_CHECK(omucc_cc_fromwire(&again, &back, with_secret ? &secret : nullptr) == OMU_R_SUCCESS);
    FUZZ_CHECK(render(back, with_secret ? &secret : nullptr, &twice, space));
    FUZZ_CHECK(once == twice);
    omucc_sexpr_free(&back);
    omucc_sexpr_free(&tree);
    return 0;
}
