// Knowing that a zone's master file is unchanged without asking the file
// system each time. A reload checks every zone's file; on a machine where
// a system call costs a microsecond or more, one stat per zone is most of
// the cost of reloading thousands of zones that did not change. The
// kernel's change notification is asked instead to report, once, any
// change to the file's inode and any entry created, removed or renamed in
// a directory on its path (which is how a file or a directory is put in
// another's place); while no report came since the file's identity was
// taken, the identity still holds and no stat is needed.
//
// Taken only where the reports are known to be complete: an absolute path
// of plain components, no symbolic link on it, every directory on a local
// file system (a network file system does not report a change made on
// another machine; an overlay does not report one made to a layer below
// it). Anything else, or any trouble with the notification, leaves the
// zone with its stat, as before. Reports that cannot be attributed (a
// queue overflow) count as a change to every file watched.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zone/zone_p.h"

namespace {

// One watch of the notification instance: on a file or on a directory.
// Shared by every holder of the same inode (the kernel hands out one
// descriptor per inode and instance).
struct wentry {
    int wd;
    unsigned int refs;
    omu_uint64_t gen;  // reports about the inode itself
    bool dead;         // the kernel dropped the watch (inode gone)
    // Reports about the entries of a directory, by name, for the names
    // someone holds: a busy directory on the path (a /tmp) changes all
    // the time, but only its entry for the next component matters. The
    // counters stay where they are while the map grows.
    std::unordered_map<std::string, omu_uint64_t> names;
};

// A holder's view of a watch: the reports seen when it was taken, about
// the inode and, for a directory, about the one entry that leads on.
struct held {
    wentry *e;
    const omu_uint64_t *entry;  // the entry's counter, or null
    omu_uint64_t gen;
    omu_uint64_t entrygen;
};

constexpr uint32_t FILEMASK = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                              IN_DELETE_SELF | IN_DONT_FOLLOW | IN_MASK_ADD;
constexpr uint32_t DIRMASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                             IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                             IN_MASK_ADD;

bool local_fs(const char *path) {
    struct statfs fs;
    if (statfs(path, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x58465342UL:  // xfs
        case 0x9123683EUL:  // btrfs
        case 0x01021994UL:  // tmpfs
        case 0xF2F52010UL:  // f2fs
            return true;
        default:
            return false;
    }
}

class watcher {
   public:
    enum outcome { ARMED, NOT_NOW, NEVER };

    // The watches of a file's directories, root first, each with the
    // entry that leads on, and of the file itself; nothing held unless
    // ARMED. NEVER when the path cannot be watched reliably as it stands,
    // NOT_NOW when it could be later (a directory missing, no watch to be
    // had).
    outcome arm(const std::string &dir, const std::string &path, std::vector<held> *out) {
        std::lock_guard<std::mutex> guard(mu_);
        if (!open_locked()) return NEVER;
        drain_locked();
        auto it = dirs_.find(dir);
        if (it == dirs_.end() || !quiet_locked(it->second.chain, it->second.epoch)) {
            std::vector<held> chain;
            outcome o = armdirs_locked(dir, &chain);
            if (o != ARMED) {
                release_locked(&chain);
                return o;
            }
            if (it != dirs_.end()) {
                release_locked(&it->second.chain);
                it->second.chain = std::move(chain);
                it->second.epoch = epoch_;
            } else {
                it = dirs_.emplace(dir, dirrec{std::move(chain), epoch_}).first;
            }
        }
        // The cached chain ends with the file's directory, held for
        // itself; the file's entry in it and the file are this holder's.
        std::vector<held> chain = it->second.chain;
        for (held &h : chain) h.e->refs++;
        held &last = chain.back();
        last.entry = &last.e->names[path.substr(dir.size() + 1)];
        last.entrygen = *last.entry;
        held file;
        if (!add_locked(path.c_str(), FILEMASK, &file)) {
            release_locked(&chain);
            return NOT_NOW;
        }
        chain.push_back(file);
        *out = std::move(chain);
        return ARMED;
    }

    omu_uint64_t epoch() {
        std::lock_guard<std::mutex> guard(mu_);
        return epoch_;
    }

    // No report for any of the watches since they were taken.
    bool quiet(const std::vector<held> &chain, omu_uint64_t epoch) {
        std::lock_guard<std::mutex> guard(mu_);
        if (fd_ < 0) return false;
        drain_locked();
        return quiet_locked(chain, epoch);
    }

    void release(std::vector<held> *chain) {
        std::lock_guard<std::mutex> guard(mu_);
        release_locked(chain);
    }

   private:
    struct dirrec {
        std::vector<held> chain;
        omu_uint64_t epoch;
    };

    bool open_locked() {
        if (fd_ >= 0) return true;
        if (failed_) return false;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            failed_ = true;
            return false;
        }
        cap_ = 4096;
        if (FILE *f = fopen("/proc/sys/fs/inotify/max_user_watches", "r")) {
            unsigned long limit = 0;
            if (fscanf(f, "%lu", &limit) == 1 && limit / 2 > cap_) cap_ = limit / 2;
            fclose(f);
        }
        return true;
    }

    bool quiet_locked(const std::vector<held> &chain, omu_uint64_t epoch) const {
        if (epoch != epoch_) return false;
        for (const held &h : chain) {
            if (h.e->dead || h.e->gen != h.gen) return false;
            if (h.entry != nullptr && *h.entry != h.entrygen) return false;
        }
        return true;
    }

    // Every directory from the root down to dir, each with its entry for
    // the next one: each is checked to be a directory (not a link to
    // one) on a local file system only after its parent's entry for it is
    // watched, so that a swap of it after the check is seen.
    outcome armdirs_locked(const std::string &dir, std::vector<held> *chain) {
        size_t end = 0;
        for (;;) {
            std::string prefix = end == 0 ? std::string("/") : dir.substr(0, end);
            struct stat st;
            if (lstat(prefix.c_str(), &st) != 0) return NOT_NOW;
            if (!S_ISDIR(st.st_mode) || !local_fs(prefix.c_str())) return NEVER;
            held h;
            if (!add_locked(prefix.c_str(), DIRMASK, &h)) return NOT_NOW;
            chain->push_back(h);
            if (end == dir.size()) return ARMED;
            size_t next = dir.find('/', end + 1);
            if (next == std::string::npos) next = dir.size();
            held &parent = chain->back();
            parent.entry = &parent.e->names[dir.substr(end + 1, next - end - 1)];
            parent.entrygen = *parent.entry;
            end = next;
        }
    }

    bool add_locked(const char *path, uint32_t mask, held *out) {
        // Watches are counted against a limit for the whole user: leave
        // most of them to other programs.
        if (bywd_.size() >= cap_) return false;
        int wd = inotify_add_watch(fd_, path, mask);
        if (wd < 0) return false;
        wentry *&slot = bywd_[wd];
        if (slot == nullptr) slot = new wentry{wd, 0, 0, false, {}};
        slot->refs++;
        out->e = slot;
        out->entry = nullptr;
        out->gen = slot->gen;
        out->entrygen = 0;
        return true;
    }

    void release_locked(std::vector<held> *chain) {
        for (held &h : *chain) {
            wentry *e = h.e;
            if (--e->refs != 0) continue;
            if (!e->dead) {
                (void)inotify_rm_watch(fd_, e->wd);
                bywd_.erase(e->wd);
            }
            delete e;
        }
        chain->clear();
    }

    // Reads every report queued: one read that finds none when nothing
    // changed.
    void drain_locked() {
        alignas(struct inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
                struct inotify_event ev;
                memcpy(&ev, buf + at, sizeof(ev));
                const char *name = buf + at + sizeof(ev);
                at += static_cast<ssize_t>(sizeof(ev) + ev.len);
                if ((ev.mask & IN_Q_OVERFLOW) != 0) {
                    epoch_++;
                    continue;
                }
                auto it = bywd_.find(ev.wd);
                if (it == bywd_.end()) continue;
                wentry *e = it->second;
                if (ev.len > 0 && at <= n) {
                    // The name is padded with zero bytes to its length.
                    auto nit = e->names.find(std::string(name, strnlen(name, ev.len)));
                    if (nit != e->names.end()) nit->second++;
                    continue;
                }
                e->gen++;
                if ((ev.mask & IN_IGNORED) != 0) {
                    e->dead = true;
                    bywd_.erase(it);
                }
            }
        }
    }

    std::mutex mu_;
    int fd_ = -1;
    bool failed_ = false;
    omu_uint64_t epoch_ = 0;
    size_t cap_ = 0;
    std::unordered_map<int, wentry *> bywd_;
    std::unordered_map<std::string, dirrec> dirs_;
};

// Made on first use and kept for the process: the reports of a zone
// freed late must still find it.
watcher &the_watcher() {
    static watcher *w = new watcher;
    return *w;
}

// The directory of an absolute path of plain components ("" for a file
// in the root), or false.
bool plain_dir(const char *path, std::string *dir) {
    if (path[0] != '/') return false;
    const char *last = nullptr;
    for (const char *p = path; *p != 0;) {
        const char *start = p + 1;
        const char *next = strchr(start, '/');
        size_t len = next != nullptr ? static_cast<size_t>(next - start) : strlen(start);
        if (len == 0 || (len == 1 && start[0] == '.') ||
            (len == 2 && start[0] == '.' && start[1] == '.')) {
            return false;
        }
        last = p;
        if (next == nullptr) break;
        p = next;
    }
    if (last == nullptr) return false;
    dir->assign(path, static_cast<size_t>(last - path));
    return true;
}

}  // namespace

struct zone_filewatch {
    std::string path;
    bool armed;  // false: the path cannot be watched; stat it every time
    std::vector<held> chain;
    omu_uint64_t epoch;
    omu_time_t mtime;
    omu_uint64_t size;
    omu_uint64_t ino;
};

zone_filewatch *zone_filewatch_arm(const char *path) {
    auto *fw = new zone_filewatch;
    fw->path = path;
    fw->armed = false;
    fw->epoch = 0;
    std::string dir;
    if (!plain_dir(path, &dir)) return fw;
    watcher &w = the_watcher();
    fw->epoch = w.epoch();
    watcher::outcome o = w.arm(dir, fw->path, &fw->chain);
    if (o == watcher::NEVER) return fw;
    if (o == watcher::NOT_NOW) {
        delete fw;
        return nullptr;
    }
    // The identity is taken after the watches: a change from here on is
    // reported, one before is in the identity. The file itself must be
    // a plain file, not a link whose target's changes go unreported, and
    // on a local file system itself (a file mounted in from elsewhere
    // lies on another than its directory).
    struct stat st;
    if (lstat(path, &st) != 0) {
        zone_filewatch_free(&fw);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0 || st.st_mtim.tv_sec > 0xffffffffLL ||
        !local_fs(path)) {
        the_watcher().release(&fw->chain);
        return fw;
    }
    fw->armed = true;
    omu_time_set(&fw->mtime, static_cast<unsigned int>(st.st_mtim.tv_sec),
                 static_cast<unsigned int>(st.st_mtim.tv_nsec));
    fw->size = static_cast<omu_uint64_t>(st.st_size);
    fw->ino = static_cast<omu_uint64_t>(st.st_ino);
    return fw;
}

bool zone_filewatch_retry(const zone_filewatch *fw, const char *path) {
    return fw == nullptr || fw->armed || fw->path != path;
}

bool zone_filewatch_armed(const zone_filewatch *fw) {
    return fw != nullptr && fw->armed;
}

void zone_filewatch_identity(const zone_filewatch *fw, omu_time_t *mtime, omu_uint64_t *size,
                             omu_uint64_t *ino) {
    *mtime = fw->mtime;
    *size = fw->size;
    *ino = fw->ino;
}

bool zone_filewatch_unchanged(const zone_filewatch *fw, const char *path,
                              const omu_time_t *mtime, omu_uint64_t size, omu_uint64_t ino) {
    if (fw == nullptr || !fw->armed || path == nullptr || fw->path != path) return false;
    if (omu_time_compare(&fw->mtime, mtime) != 0 || fw->size != size || fw->ino != ino) {
        return false;
    }
    return the_watcher().quiet(fw->chain, fw->epoch);
}

void zone_filewatch_free(zone_filewatch **fwp) {
    zone_filewatch *fw = *fwp;
    if (fw == nullptr) return;
    *fwp = nullptr;
    the_watcher().release(&fw->chain);
    delete fw;
}
