// Result-returning wrappers round file operations: times, removal and
// renaming, path tests and splitting, truncation, a create that refuses
// anything but a regular file, and files created under unique names.
#pragma once

#include <omu/mem.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/types.h>

#include <cstdio>

// A signed 64-bit byte count or position in a file.
typedef int64_t omu_offset_t;

// Stores the file's modification time in whole seconds (nanoseconds 0).
// Results: success, or the mapped system error.
[[nodiscard]] omu_result_t omu_file_getmodtime(const char *file, omu_time_t *time);

// Sets the access and modification time of `file` to `time`.
// Results: success, "out of range" (the seconds do not fit the system's
// time type), or the mapped system error.
[[nodiscard]] omu_result_t omu_file_settime(const char *file, const omu_time_t *time);

// Removes (unlinks) `filename`. Results: success, or the mapped error.
omu_result_t omu_file_remove(const char *filename);

// Renames `oldname` to `newname`, replacing what is there.
// Results: success, or the mapped system error.
omu_result_t omu_file_rename(const char *oldname, const char *newname);

// True when the path can be examined (stat succeeds).
omu_boolean_t omu_file_exists(const char *pathname);

// True when the first character is "/".
omu_boolean_t omu_file_isabsolute(const char *filename);

// True when the name is exactly ".".
omu_boolean_t omu_file_iscurrentdir(const char *filename);

// True when changing to the name does not depend on the current directory
// (absolute, or ".").
omu_boolean_t omu_file_ischdiridempotent(const char *filename);

// The part of `filename` after its last "/", or the whole name; a pointer
// into `filename`.
const char *omu_file_basename(const char *filename);

// Copies the base name of `filename` with its NUL into `buf`.
// Results: success, "ran out of space".
[[nodiscard]] omu_result_t omu_file_progname(const char *filename, char *buf, size_t buflen);

// Stores the current directory, "/" and `filename` in `path`.
// Results: success, "ran out of space", or the mapped system error.
[[nodiscard]] omu_result_t omu_file_absolutepath(const char *filename, char *path, size_t pathlen);

// Truncates or extends the file to `size` bytes.
// Results: success, or the mapped system error.
[[nodiscard]] omu_result_t omu_file_truncate(const char *filename, omu_offset_t size);

// Opens a regular file for writing (created with permissions 0600 when
// missing, emptied when it exists) into *fp, which must point to null.
// Symbolic links are never followed.
// Results: success, "invalid file" (the path is not a regular file), or
// the mapped system error.
[[nodiscard]] omu_result_t omu_file_safecreate(const char *filename, FILE **fp);

// Splits `path` at its last "/": *dirname receives a new string from
// `mctx` (free it with omu_mem_free), *basename a pointer into `path`.
// Results: success, "out of memory", "invalid file" (empty base name).
[[nodiscard]] omu_result_t omu_file_splitpath(omu_mem_t *mctx, char *path, char **dirname,
                                              char **basename);

// Writes into `buf` the directory of `path` (up to its last "/") followed
// by the template "tmp-XXXXXXXXXX". Results: success, "ran out of space".
[[nodiscard]] omu_result_t omu_file_mktemplate(const char *path, char *buf, size_t buflen);

// Writes into `buf` the directory of `path` followed by the last component
// of `templet`. Results: success, "ran out of space".
[[nodiscard]] omu_result_t omu_file_template(const char *path, const char *templet, char *buf,
                                             size_t buflen);

// Gives `file` a new name made from `templet` (changed in place to the
// name used), never replacing an existing file.
// Results: success, "failure" (empty template, or every name taken), or
// the mapped system error.
[[nodiscard]] omu_result_t omu_file_renameunique(const char *file, char *templet);

// Creates a new file, exclusively, under a name made from `templet`
// (changed in place to the name used) and opens it "w+" into *fp, which
// must point to null.
// Results: success, "failure" (empty template, or every name taken), or
// the mapped system error.
[[nodiscard]] omu_result_t omu_file_openunique(char *templet, FILE **fp);
