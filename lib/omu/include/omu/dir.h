// Directory readers, changing the current and root directory, and
// creating a directory under a unique name.
#pragma once

#include <dirent.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

#define OMU_DIR_NAMEMAX 256
#define OMU_DIR_PATHMAX 1024

#define OMU_DIR_MAGIC OMU_MAGIC('D', 'I', 'R', '*')
#define OMU_DIR_VALID(d) OMU_MAGIC_VALID(d, OMU_DIR_MAGIC)

// One directory entry.
typedef struct omu_direntry {
    char name[OMU_DIR_NAMEMAX];  // the entry's name, NUL-terminated
    unsigned int length;         // its length
} omu_direntry_t;

// A directory reader, set up with omu_dir_init.
typedef struct omu_dir {
    uint32_t magic;                 // OMU_DIR_MAGIC
    char dirname[OMU_DIR_PATHMAX];  // the opened name, "/" and "*"
    omu_direntry_t entry;           // the entry last read
    DIR *handle;                    // the system stream; null when closed
} omu_dir_t;

// Sets the magic; no stream, empty entry.
void omu_dir_init(omu_dir_t *dir);

// Opens `dirname`. Results: success, "ran out of space" (name longer than
// 1021 characters), or the mapped system error.
[[nodiscard]] omu_result_t omu_dir_open(omu_dir_t *dir, const char *dirname);

// Reads the next entry into dir->entry. Results: success, "no more" at the
// end, "unexpected error" for a name of 256 characters or more.
[[nodiscard]] omu_result_t omu_dir_read(omu_dir_t *dir);

// Goes back to the first entry. Result: success.
omu_result_t omu_dir_reset(omu_dir_t *dir);

// Closes the stream.
void omu_dir_close(omu_dir_t *dir);

// Changes the current directory. Results: success or the mapped error.
[[nodiscard]] omu_result_t omu_dir_chdir(const char *dirname);

// Changes the root directory, then the current directory to "/".
// Results: success or the mapped error.
[[nodiscard]] omu_result_t omu_dir_chroot(const char *dirname);

// Replaces the trailing run of "X" in `templet` (in place) with the digits
// of the process id and creates a directory of that name with permissions
// 0700, moving on through other names while the name exists.
// Results: success, "file already exists" (every name of the run taken),
// or the mapped system error.
[[nodiscard]] omu_result_t omu_dir_createunique(char *templet);
