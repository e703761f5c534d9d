// Portable access words: setting and clearing permissions per trustee, and
// turning a word into a chmod mode for a file or a directory.
#include <omu/assertions.h>
#include <omu/fsaccess.h>
#include <sys/stat.h>

#include <cerrno>

#include "unix/errno2result.h"

namespace {

constexpr unsigned int kOwnerShift = 0;
constexpr unsigned int kGroupShift = 10;
constexpr unsigned int kOtherShift = 20;

constexpr uint32_t kFileBits = OMU_FSACCESS_READ | OMU_FSACCESS_WRITE | OMU_FSACCESS_EXECUTE;
constexpr uint32_t kDirBits = OMU_FSACCESS_CREATECHILD | OMU_FSACCESS_DELETECHILD |
                              OMU_FSACCESS_LISTDIRECTORY | OMU_FSACCESS_ACCESSCHILD;

constexpr uint32_t allTrustees(uint32_t bits) {
    return (bits << kOwnerShift) | (bits << kGroupShift) | (bits << kOtherShift);
}

uint32_t trusteeMask(int trustee, int permission) {
    REQUIRE(trustee <= 0x7);
    REQUIRE(permission <= 0xFF);
    uint32_t bits = 0;
    uint32_t p = (uint32_t)permission;
    if ((trustee & OMU_FSACCESS_OWNER) != 0) bits |= p << kOwnerShift;
    if ((trustee & OMU_FSACCESS_GROUP) != 0) bits |= p << kGroupShift;
    if ((trustee & OMU_FSACCESS_OTHER) != 0) bits |= p << kOtherShift;
    return bits;
}

}  // namespace

void omu_fsaccess_add(int trustee, int permission, omu_fsaccess_t *access) {
    REQUIRE(access != nullptr);
    *access |= trusteeMask(trustee, permission);
}

void omu_fsaccess_remove(int trustee, int permission, omu_fsaccess_t *access) {
    REQUIRE(access != nullptr);
    *access &= ~trusteeMask(trustee, permission);
}

omu_result_t omu_fsaccess_set(const char *path, omu_fsaccess_t access) {
    REQUIRE(path != nullptr);

    struct stat statb;
    if (stat(path, &statb) != 0) return omu__errno2result(errno);

    if (S_ISDIR(statb.st_mode)) {
        if ((access & allTrustees(kFileBits)) != 0) return OMU_R_NOTFILE;
    } else if (S_ISREG(statb.st_mode)) {
        if ((access & allTrustees(kDirBits)) != 0) return OMU_R_NOTDIRECTORY;
    } else {
        return OMU_R_INVALIDFILE;
    }

    struct {
        unsigned int shift;
        mode_t r, w, x;
    } const trustees[] = {
        {kOwnerShift, S_IRUSR, S_IWUSR, S_IXUSR},
        {kGroupShift, S_IRGRP, S_IWGRP, S_IXGRP},
        {kOtherShift, S_IROTH, S_IWOTH, S_IXOTH},
    };
    constexpr uint32_t readBits = OMU_FSACCESS_READ | OMU_FSACCESS_LISTDIRECTORY;
    constexpr uint32_t writeBits =
        OMU_FSACCESS_WRITE | OMU_FSACCESS_CREATECHILD | OMU_FSACCESS_DELETECHILD;
    constexpr uint32_t execBits = OMU_FSACCESS_EXECUTE | OMU_FSACCESS_ACCESSCHILD;

    mode_t mode = 0;
    uint32_t bits = access;
    for (const auto &t : trustees) {
        if ((bits & (readBits << t.shift)) != 0) mode |= t.r;
        if ((bits & (writeBits << t.shift)) != 0) mode |= t.w;
        if ((bits & (execBits << t.shift)) != 0) mode |= t.x;
        bits &= ~((readBits | writeBits | execBits) << t.shift);
    }
    INSIST(bits == 0);

    if (chmod(path, mode) < 0) return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}
