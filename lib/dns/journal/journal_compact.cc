// Journal compaction: the newest transactions, from a given serial on and
// as many more as the target size allows, are copied as raw bytes into a
// fresh file that then replaces the journal by a rename.
#include <fcntl.h>
#include <omu/assertions.h>
#include <omu/file.h>
#include <omu/log.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "journal/journal_p.h"

using namespace jnl;

namespace {

// Makes the renames in the journal's directory durable.
void sync_directory(const char *filename) {
    char dir[1024];
    const char *slash = std::strrchr(filename, '/');
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else if (slash == filename) {
        std::strcpy(dir, "/");
    } else {
        size_t n = static_cast<size_t>(slash - filename);
        if (n >= sizeof(dir)) return;  // longer than any name the journal could have formed
        std::memcpy(dir, filename, n);
        dir[n] = 0;
    }
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::fsync(fd) != 0) {
        jlog(OMU_LOG_ERROR, "%s: fsync of directory failed: %s", dir, std::strerror(errno));
    }
    if (fd >= 0) (void)::close(fd);
}

// Lower 32 bits of end - offset, as the file holds them.
omu_uint32_t after(const dns_journal_t *j, int64_t offset) {
    return static_cast<omu_uint32_t>(j->header.end.offset) - static_cast<omu_uint32_t>(offset);
}

}  // namespace

omu_result_t dns_journal_compact(omu_mem_t *mctx, const char *filename, omu_uint32_t serial,
                                 omu_uint32_t target_size) {
    char newname[1024];
    char backup[1024];
    omu_result_t result = journal_altname(filename, ".jnw", newname, sizeof(newname));
    if (result != OMU_R_SUCCESS) return result;
    result = journal_altname(filename, ".jbk", backup, sizeof(backup));
    if (result != OMU_R_SUCCESS) return result;

    dns_journal_t *j = nullptr;
    dns_journal_t *nj = nullptr;
    unsigned char *buf = nullptr;
    size_t bufsize = 0;
    bool is_backup = false;

    result = journal_open(mctx, filename, false, false, &j);
    if (result == OMU_R_NOTFOUND) {
        is_backup = true;
        result = journal_open(mctx, backup, false, false, &j);
    }
    if (result != OMU_R_SUCCESS) return result;

    auto finish = [&](omu_result_t r) {
        (void)omu_file_remove(newname);
        if (buf != nullptr) omu_mem_put(mctx, buf, bufsize);
        if (nj != nullptr) dns_journal_destroy(&nj);
        if (j != nullptr) dns_journal_destroy(&j);
        return r;
    };

    if (journal_empty(j)) {
        dns_journal_destroy(&j);
        return OMU_R_SUCCESS;
    }
    if (serial_gt(j->header.begin.serial, serial) || serial_gt(serial, j->header.end.serial)) {
        dns_journal_destroy(&j);
        return OMU_R_RANGE;
    }

    int64_t iend = index_end(j);
    int64_t target = target_size;
    if (target < 2 * iend) target = target / 2 + iend;
    if (static_cast<omu_uint32_t>(j->header.end.offset) < target) {
        dns_journal_destroy(&j);
        return OMU_R_SUCCESS;
    }

    // A leftover from an interrupted compaction may hold anything: start
    // from a fresh file rather than trusting its header or index.
    result = omu_file_remove(newname);
    if (result != OMU_R_SUCCESS && result != OMU_R_FILENOTFOUND) {
        jlog(OMU_LOG_ERROR, "%s: remove: %s", newname, omu_result_totext(result));
        return finish(OMU_R_UNEXPECTED);
    }
    result = journal_open(mctx, newname, true, true, &nj);
    if (result != OMU_R_SUCCESS) return finish(result);

    int64_t budget = target;
    if (budget >= iend) budget -= iend;
    omu_uint32_t half = static_cast<omu_uint32_t>(budget / 2);

    // Choose the start: the latest boundary at or before `serial` that
    // still leaves at least half the budget after it.
    journal_pos_t best = j->header.begin;
    for (omu_uint32_t i = 0; i < j->header.index_size; i++) {
        journal_pos_t *p = &j->index[i];
        if (p->offset != 0 && p->offset >= j->header.begin.offset &&
            p->offset < j->header.end.offset && serial_ge(serial, p->serial) &&
            after(j, p->offset) >= half && p->offset > best.offset)
            best = *p;
    }
    journal_pos_t current = best;
    while (current.serial != serial) {
        result = journal_next(j, &current);
        if (result == OMU_R_NOMORE) break;
        if (result != OMU_R_SUCCESS) return finish(result);
        if (current.serial == j->header.end.serial) break;
        if (serial_ge(serial, current.serial) && after(j, current.offset) >= half &&
            current.offset > best.offset)
            best = current;
        else
            break;
    }
    if (best.serial != serial) {
        result = journal_next(j, &best);
        if (result == OMU_R_NOMORE) result = journal_find(j, serial, &best);
        if (result != OMU_R_SUCCESS) return finish(result);
    }

    int64_t copy_length = j->header.end.offset - best.offset;
    if (copy_length > 0) {
        bufsize = static_cast<size_t>(copy_length < 65536 ? copy_length : 65536);
        buf = static_cast<unsigned char *>(omu_mem_get(mctx, bufsize));
        if (buf == nullptr) return finish(OMU_R_NOMEMORY);
        int64_t nstart = index_end(nj);
        result = journal_seek(j, static_cast<omu_uint32_t>(best.offset));
        if (result == OMU_R_SUCCESS) result = journal_seek(nj, static_cast<omu_uint32_t>(nstart));
        for (int64_t done = 0; result == OMU_R_SUCCESS && done < copy_length;) {
            size_t n = static_cast<size_t>(
                copy_length - done < int64_t(bufsize) ? copy_length - done : int64_t(bufsize));
            result = journal_read(j, buf, n);
            if (result == OMU_R_SUCCESS) result = journal_write(nj, buf, n);
            done += int64_t(n);
        }
        if (result != OMU_R_SUCCESS) return finish(result);

        nj->header.begin.serial = best.serial;
        nj->header.begin.offset = nstart;
        nj->header.end.serial = j->header.end.serial;
        nj->header.end.offset = nstart + copy_length;

        // Rebuild the index over the copied transactions. The file only
        // replaces the journal once everything in it is on disk, so one
        // sync before the rename is enough.
        journal_pos_t pos = nj->header.begin;
        while (pos.serial != nj->header.end.serial) {
            index_add(nj, &pos);
            result = journal_next(nj, &pos);
            if (result != OMU_R_SUCCESS) return finish(result);
        }
        result = index_to_disk(nj);
        if (result == OMU_R_SUCCESS) result = journal_write_header(nj);
        if (result == OMU_R_SUCCESS) result = journal_fsync(nj);
        if (result != OMU_R_SUCCESS) return finish(result);
    } else {
        result = journal_fsync(nj);
        if (result != OMU_R_SUCCESS) return finish(result);
    }
    dns_journal_destroy(&nj);

    result = omu_file_rename(newname, filename);
    if (result != OMU_R_SUCCESS) {
        if (result == OMU_R_NOPERM && !is_backup) {
            result = omu_file_remove(backup);
            if (result != OMU_R_SUCCESS && result != OMU_R_FILENOTFOUND) return finish(result);
            if (omu_file_rename(filename, backup) != OMU_R_SUCCESS ||
                omu_file_rename(newname, filename) != OMU_R_SUCCESS)
                return finish(OMU_R_FAILURE);
            (void)omu_file_remove(backup);
        } else {
            return finish(OMU_R_FAILURE);
        }
    }
    sync_directory(filename);
    return finish(OMU_R_SUCCESS);
}
