// Fuzz target of the key-file readers. The first byte says which file of a
// pair the text becomes (even: the private file beside a fixed public file
// of an HMAC key, odd: the public file, read alone); the rest is the file.
// A key that is read must write out and read back as the same key, with
// the same tag, truncation and metadata.
#include <dirent.h>
#include <dns/name.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"

namespace {

std::string &dirname() {
    static std::string dir;
    return dir;
}

// Removes the files of the runs and their directories at exit.
void cleanup() {
    const std::string &dir = dirname();
    for (const std::string &d : {dir + "/out", dir}) {
        if (DIR *dp = opendir(d.c_str())) {
            while (struct dirent *e = readdir(dp)) unlink((d + "/" + e->d_name).c_str());
            closedir(dp);
        }
        rmdir(d.c_str());
    }
}

const std::string &workdir() {
    static const std::string dir = [] {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/keyfile-fuzz-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) abort();
        if (dst_lib_init(fuzz_mctx(), nullptr, 0) != OMU_R_SUCCESS) abort();
        dirname() = templ;
        if (mkdir((templ + "/out").c_str(), 0700) != 0) abort();
        atexit(cleanup);
        return templ;
    }();
    return dir;
}

void put(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &dir = workdir();
    fuzz_leakcheck leaks;
    fuzz_input in(data, size);
    bool public_only = (in.byte() & 1) != 0;
    std::string base = dir + "/Kfuzz";
    if (public_only) {
        put(base + ".key", in.rest());
    } else {
        put(base + ".key", "fuzz.example. IN DNSKEY 512 3 157 c2VjcmV0\n");
        put(base + ".private", in.rest());
    }
    int type = DST_TYPE_PUBLIC | (public_only ? 0 : DST_TYPE_PRIVATE);
    dst_key_t *key = nullptr;
    if (dst_key_fromnamedfile(base.c_str(), nullptr, type, fuzz_mctx(), &key) != OMU_R_SUCCESS)
        return 0;

    // Round trip through the writer (only keys whose algorithm can write).
    std::string out = dir + "/out";
    if (dst_key_tofile(key, type, out.c_str()) == OMU_R_SUCCESS) {
        dst_key_t *again = nullptr;
        FUZZ_CHECK(dst_key_fromfile(dst_key_name(key), dst_key_id(key), dst_key_alg(key), type,
                                    out.c_str(), fuzz_mctx(), &again) == OMU_R_SUCCESS);
        FUZZ_CHECK(dst_key_id(again) == dst_key_id(key));
        FUZZ_CHECK(dst_key_flags(again) == dst_key_flags(key));
        FUZZ_CHECK(dst_key_pubcompare(again, key, OMU_FALSE));
        if (!public_only) {
            FUZZ_CHECK(dst_key_compare(again, key));
            FUZZ_CHECK(dst_key_getbits(again) == dst_key_getbits(key));
            for (int i = 0; i <= DST_MAX_TIMES; i++) {
                omu_stdtime_t a = 0, b = 0;
                omu_result_t ra = dst_key_gettime(key, i, &a), rb = dst_key_gettime(again, i, &b);
                int major = 0, minor = 0;
                (void)dst_key_getprivateformat(key, &major, &minor);
                if (major == 1 && minor >= 3) FUZZ_CHECK(ra == rb && a == b);
            }
        }
        dst_key_free(&again);
    }
    dst_key_free(&key);
    return 0;
}
