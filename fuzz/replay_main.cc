// The replay driver linked into every fuzz target where no fuzzing engine
// is: feeds each file named on the command line, or found directly inside
// a directory named there, to the target once, and counts the inputs.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

// Reads a whole file; false (with a message) when it cannot be read.
bool readfile(const std::string &path, std::vector<uint8_t> *out) {
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    out->clear();
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), fp)) > 0) out->insert(out->end(), chunk, chunk + n);
    bool ok = ferror(fp) == 0;
    if (!ok) fprintf(stderr, "%s: read error\n", path.c_str());
    fclose(fp);
    return ok;
}

// The regular files directly inside `dir`, sorted so that runs repeat.
bool listdir(const std::string &dir, std::vector<std::string> *out) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        fprintf(stderr, "%s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(path);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    out->insert(out->end(), names.begin(), names.end());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s file-or-directory...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    bool ok = true;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "%s: %s\n", argv[i], strerror(errno));
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            ok = listdir(argv[i], &files) && ok;
        } else {
            files.push_back(argv[i]);
        }
    }
    unsigned long count = 0;
    std::vector<uint8_t> data;
    for (const std::string &path : files) {
        if (!readfile(path, &data)) {
            ok = false;
            continue;
        }
        // A copy of exactly the file's size, so that a read past the end
        // is caught by the address checker rather than hidden by slack.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() + (data.empty() ? 1 : 0)]);
        if (!data.empty()) memcpy(exact.get(), data.data(), data.size());
        (void)LLVMFuzzerTestOneInput(exact.get(), data.size());
        count++;
    }
    printf("%lu inputs\n", count);
    // An empty corpus runs nothing: that is a broken test, not a pass.
    return ok && count > 0 ? 0 : 1;
}
