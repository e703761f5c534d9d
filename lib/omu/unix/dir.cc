// Directory readers over the system's directory streams, and changing the
// current and root directory.
#include <omu/assertions.h>
#include <omu/dir.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unix/errno2result.h"

// Puts the reader into the closed state that omu_dir_open expects. A null handle means no stream
// is open, and read, reset and close insist on a non-null one.
void omu_dir_init(omu_dir_t *dir) {
    REQUIRE(dir != nullptr);
    dir->entry.name[0] = '\0';
    dir->entry.length = 0;
    dir->handle = nullptr;
    dir->magic = OMU_DIR_MAGIC;
}

omu_result_t omu_dir_open(omu_dir_t *dir, const char *dirname) {
    REQUIRE(OMU_DIR_VALID(dir));
    REQUIRE(dirname != nullptr);

    // The stored name, a "/", a "*" and the NUL must fit.
    size_t len = strlen(dirname);
    if (len + 3 > sizeof(dir->dirname)) return OMU_R_NOSPACE;
    memcpy(dir->dirname, dirname, len);
    char *p = dir->dirname + len;
    if (len == 0 || p[-1] != '/') *p++ = '/';
    *p++ = '*';
    *p = '\0';

    DIR *handle = opendir(dirname);
    if (handle == nullptr) return omu__errno2result(errno);
    dir->handle = handle;
    return OMU_R_SUCCESS;
}

omu_result_t omu_dir_read(omu_dir_t *dir) {
    REQUIRE(OMU_DIR_VALID(dir) && dir->handle != nullptr);

    struct dirent *entry = readdir(dir->handle);
    if (entry == nullptr) return OMU_R_NOMORE;

    size_t len = strlen(entry->d_name);
    if (len >= sizeof(dir->entry.name)) return OMU_R_UNEXPECTED;
    memcpy(dir->entry.name, entry->d_name, len + 1);
    dir->entry.length = (unsigned int)len;
    return OMU_R_SUCCESS;
}

omu_result_t omu_dir_reset(omu_dir_t *dir) {
    REQUIRE(OMU_DIR_VALID(dir) && dir->handle != nullptr);
    rewinddir(dir->handle);
    return OMU_R_SUCCESS;
}

void omu_dir_close(omu_dir_t *dir) {
    REQUIRE(OMU_DIR_VALID(dir) && dir->handle != nullptr);
    (void)closedir(dir->handle);
    // The magic stays valid, so the same reader can be opened again.
    dir->handle = nullptr;
}

omu_result_t omu_dir_chdir(const char *dirname) {
    REQUIRE(dirname != nullptr);
    if (chdir(dirname) < 0) return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}

omu_result_t omu_dir_chroot(const char *dirname) {
    REQUIRE(dirname != nullptr);
    // chroot() leaves the working directory where it was. Without the chdir, relative paths would
    // still resolve outside the new root.
    if (chroot(dirname) < 0 || chdir("/") < 0) return omu__errno2result(errno);
    return OMU_R_SUCCESS;
}
