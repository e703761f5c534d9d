// Portable access words: permission bits per trustee (owner, group,
// others), and applying such a word to a file or directory.
#pragma once

#include <omu/result.h>
#include <omu/types.h>

// Owner bits 0-7, group bits 10-17, others bits 20-27.
typedef uint32_t omu_fsaccess_t;

// Trustees (combinable, at most 7).
#define OMU_FSACCESS_OWNER 0x1u
#define OMU_FSACCESS_GROUP 0x2u
#define OMU_FSACCESS_OTHER 0x4u

// Permissions (at most 0xFF). The first three apply to files, the next
// four to directories; 0x80 has no meaning.
#define OMU_FSACCESS_READ 0x01u
#define OMU_FSACCESS_WRITE 0x02u
#define OMU_FSACCESS_EXECUTE 0x04u
#define OMU_FSACCESS_CREATECHILD 0x08u
#define OMU_FSACCESS_DELETECHILD 0x10u
#define OMU_FSACCESS_LISTDIRECTORY 0x20u
#define OMU_FSACCESS_ACCESSCHILD 0x40u

// Sets `permission` in *access for every trustee in `trustee`.
void omu_fsaccess_add(int trustee, int permission, omu_fsaccess_t *access);
// Clears `permission` in *access for every trustee in `trustee`.
void omu_fsaccess_remove(int trustee, int permission, omu_fsaccess_t *access);

// Applies `access` to `path` with chmod (set-id and sticky bits become 0).
// Results: success, "invalid file" (neither a file nor a directory),
// "not a file" (file bits given for a directory), "not a directory"
// (directory bits given for a file), or the mapped system error.
[[nodiscard]] omu_result_t omu_fsaccess_set(const char *path, omu_fsaccess_t access);
