// Drive images for the FAT writer's tests: made by the file system tools
// (mkfs.fat, sfdisk, mkfs.exfat, mkntfs), handed to the writer as a
// fat_drive that reads and writes the image file, and checked afterwards
// with fsck.fat and mtools, as a user would check the stick on a PC.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "export/fat32.h"

namespace fat_test {

// Runs a shell command; its exit status in *rc, its output (stdout and
// stderr) as the result.
inline std::string run(const std::string &cmd, int *rc = nullptr)
{
    std::string out;
    FILE *p = popen(("export MTOOLS_SKIP_CHECK=1 PATH=$PATH:/usr/sbin:/sbin; " + cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        if (rc) *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The command is there (on PATH, or in /usr/sbin where mkfs tools live).
inline bool have_tool(const std::string &tool)
{
    int rc;
    run("PATH=$PATH:/usr/sbin command -v " + tool + " >/dev/null", &rc);
    return rc == 0;
}

// A drive image file behind a fat_drive, with faults to order: a read-only
// drive, a drive that stops writing (or answering at all) after a number of
// written sectors, and a record of every sector written.
struct image_drive {
    int fd = -1;
    fat_drive drive{};
    uint64_t sectors = 0;
    bool read_only = false;
    long writes_left = -1;      // successful writes before the cut; -1: no cut
    bool gone_after_cut = false;   // after the cut every read and write fails too
    bool cut = false;
    std::vector<uint64_t> written;   // LBAs, in order
    uint64_t reads = 0;
    bool out_of_range = false;       // someone asked for a sector beyond the drive

    image_drive(const std::string &path, uint32_t sector_size)
    {
        fd = open(path.c_str(), O_RDWR);
        struct stat st {};
        if (fd >= 0) fstat(fd, &st);
        sectors = (uint64_t)st.st_size / sector_size;
        static const fat_drive_ops ops = {read_op, write_op};
        drive = fat_drive{&ops, this, sector_size, sectors};
    }
    ~image_drive()
    {
        if (fd >= 0) close(fd);
    }
    image_drive(const image_drive &) = delete;
    image_drive &operator=(const image_drive &) = delete;

    static bool read_op(void *ctx, uint32_t lba, uint32_t high, uint32_t count, void *buf)
    {
        auto *d = (image_drive *)ctx;
        uint64_t at = (uint64_t)high << 32 | lba;
        d->reads++;
        if (count != 1 || at >= d->sectors) {
            d->out_of_range = at >= d->sectors;
            return false;
        }
        if (d->cut && d->gone_after_cut) return false;
        uint32_t ss = d->drive.sector_size;
        return pread(d->fd, buf, ss, (off_t)(at * ss)) == (ssize_t)ss;
    }

    static bool write_op(void *ctx, uint32_t lba, uint32_t high, uint32_t count, const void *buf)
    {
        auto *d = (image_drive *)ctx;
        uint64_t at = (uint64_t)high << 32 | lba;
        if (count != 1 || at >= d->sectors) {
            d->out_of_range = at >= d->sectors;
            return false;
        }
        if (d->read_only) return false;
        if (d->cut && d->gone_after_cut) return false;
        if (d->writes_left == 0) {
            d->cut = true;
            if (!d->gone_after_cut) d->writes_left = -1;   // one failed write, then the drive works again
            return false;
        }
        if (d->writes_left > 0) d->writes_left--;
        uint32_t ss = d->drive.sector_size;
        if (pwrite(d->fd, buf, ss, (off_t)(at * ss)) != (ssize_t)ss) return false;
        d->written.push_back(at);
        return true;
    }
};

inline std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

inline void write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// A temporary folder, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char tmpl[] = "/tmp/kvfatXXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~temp_dir()
    {
        if (!path.empty() && !getenv("KV_KEEP")) run("rm -rf '" + path + "'");
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

}  // namespace fat_test
