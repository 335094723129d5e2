// The FAT writer over drive images made by the real tools: every layout it
// mounts (whole drive, MBR, GPT; FAT16 and FAT32; 512- and 4096-byte
// sectors), the next free report name, the file checked by fsck.fat and read
// back by mtools, the drives it must refuse without writing, and a write cut
// off after every single sector.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "drive_image.h"
#include "export/fat32.h"
#include "platform/hwctrl.h"

using namespace fat_test;

// The writer stamps the directory entry from the real-time clock.
bool rtc_get_time(rtc_time *t)
{
    *t = rtc_time{2026, 10, 15, 11, 37, 28};
    return true;
}

namespace {

// make_volume copies both texts in, and the tests compare them byte for byte after a write. A
// difference means the writer touched clusters that belong to another file.
constexpr char OLD_TEXT[] = "An old file the writer must not touch.\r\n";
constexpr char NOTE_TEXT[] = "A file in a folder.\r\n";

// One drive to build. The name also becomes the image's file name and, in FatLayouts, the test's
// name, so there it must be unique and made of letters, digits and underscores.
struct layout {
    const char *name;
    int fat;                 // 16 or 32
    uint32_t sector_size;
    const char *table;       // "none", "mbr", "gpt"
    uint32_t size_mb;
};
// GoogleTest finds PrintTo by argument-dependent lookup and prints the case's name instead of the
// raw bytes of the struct. The other case types below have one for the same reason.
void PrintTo(const layout &c, std::ostream *os) { *os << c.name; }


// One drive image with a FAT volume, an old file in the root and a folder.
struct volume_image {
    std::string path;
    uint32_t sector_size = 512;
    uint64_t part_offset = 0;   // bytes
    uint64_t part_bytes = 0;

    // mtools takes a byte offset after "@@", so a volume at 1 MiB is reached as path@@1048576. The
    // single quotes are for the shell, so the path must not contain one itself.
    std::string img() const { return "'" + path + "@@" + std::to_string(part_offset) + "'"; }
};

std::string mkfs_args(const layout &l)
{
    std::string a = "-F " + std::to_string(l.fat) + " -S " + std::to_string(l.sector_size);
    // One sector per cluster keeps the cluster count high enough for FAT32 on large sectors: 300
    // MiB / 4096 = 76800 clusters, above the 65525 that FAT32 needs.
    if (l.sector_size == 4096) a += " -s 1";
    return a;
}

// Writes MBR entry 0 by hand (sfdisk knows only 512-byte sectors).
void put_mbr_entry(const std::string &path, int index, uint8_t type, uint32_t first, uint32_t count)
{
    // The table starts at byte 446 with 16 bytes per entry, so index must be 0 to 3. Type sits at
    // byte 4, first sector at 8, count at 12, both counted in the drive's own sectors. The CHS
    // fields stay zero.
    int fd = open(path.c_str(), O_RDWR);
    uint8_t e[16] = {};
    e[4] = type;
    // Copies the host's byte order, which matches the MBR's little-endian fields on a
    // little-endian host.
    memcpy(e + 8, &first, 4);
    memcpy(e + 12, &count, 4);
    pwrite(fd, e, 16, 446 + 16 * index);
    // The signature sits at byte 510 even when the sector is 4096 bytes long.
    uint8_t sig[2] = {0x55, 0xAA};
    pwrite(fd, sig, 2, 510);
    close(fd);
}

// Builds the image in steps: an empty file, the partition table if there is one, the volume at its
// offset, then the old files through mtools. Failures are recorded with EXPECT because ASSERT
// cannot be used in a function that returns a value; the image is returned regardless.
volume_image make_volume(const temp_dir &dir, const layout &l, const std::string &extra_mkfs = "")
{
    volume_image v;
    v.path = dir / (std::string(l.name) + ".img");
    v.sector_size = l.sector_size;
    uint64_t bytes = (uint64_t)l.size_mb << 20;
    int rc;
    std::string out = run("truncate -s " + std::to_string(bytes) + " '" + v.path + "'", &rc);
    std::string args = mkfs_args(l) + " " + extra_mkfs;
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string(l.table) == "none") {
        out += run("mkfs.fat " + args + " '" + v.path + "'", &rc);
        v.part_bytes = bytes;
    } else {
        uint64_t start = 1 << 20;   // 1 MiB
        // 1 MiB is sector 2048 on 512-byte sectors and sector 256 on 4096-byte ones.
        uint64_t start_sectors = start / l.sector_size;
        // GPT keeps a backup table at the end of the drive, so 1 MiB is left free there too: a 42
        // MiB image gives a 40 MiB partition.
        uint64_t size = bytes - start - (std::string(l.table) == "gpt" ? (1 << 20) : 0);
        if (l.sector_size == 512 && std::string(l.table) == "mbr") {
            // Without a size, sfdisk gives the partition the rest of the drive, which is what size
            // is set to below.
            out += run("printf 'label: dos\\nstart=2048, type=" + std::string(l.fat == 16 ? "6" : "c") +
                           "\\n' | sfdisk -q '" + v.path + "'",
                       &rc);
            size = bytes - start;
        } else if (std::string(l.table) == "gpt") {
            out += run("printf 'label: gpt\\nstart=2048, size=" + std::to_string(size / 512) +
                           ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q '" + v.path + "'",
                       &rc);
        } else {
            size = bytes - start;
            put_mbr_entry(v.path, 0, l.fat == 16 ? 0x06 : 0x0C, (uint32_t)start_sectors,
                          (uint32_t)(size / l.sector_size));
        }
        EXPECT_EQ(rc, 0) << out;
        // mkfs.fat takes the hidden sector count (-h) and --offset in sectors, but the volume's
        // size at the end in 1024-byte blocks: 40 MiB is 40960. The size must be given, or the
        // volume could run on past its partition.
        out += run("mkfs.fat " + args + " -h " + std::to_string(start_sectors) + " --offset=" +
                       std::to_string(start_sectors) + " '" + v.path + "' " + std::to_string(size / 1024),
                   &rc);
        v.part_offset = start;
        v.part_bytes = size;
    }
    EXPECT_EQ(rc, 0) << out;
    write_file(dir / "OLD.TXT", OLD_TEXT);
    write_file(dir / "NOTE.TXT", NOTE_TEXT);
    // The commands are chained with &&, so the first one that fails decides rc.
    out = run("mcopy -i " + v.img() + " '" + dir / "OLD.TXT" + "' ::/OLD.TXT && mmd -i " + v.img() +
                  " ::/DOCS && mcopy -i " + v.img() + " '" + dir / "NOTE.TXT" + "' ::/DOCS/NOTE.TXT",
              &rc);
    EXPECT_EQ(rc, 0) << out;
    return v;
}

// fsck.fat -n over the volume (copied out of its partition first).
std::string fsck(const temp_dir &dir, const volume_image &v, int *rc, const char *mode = "-n")
{
    // A volume without a partition table is checked in place. For the others, offset and size are
    // multiples of 4096, so dd can copy in blocks of that size: 1 MiB is block 256.
    std::string target = v.path;
    if (v.part_offset != 0) {
        target = dir / "part.tmp";
        run("dd if='" + v.path + "' of='" + target + "' bs=4096 skip=" + std::to_string(v.part_offset / 4096) +
            " count=" + std::to_string(v.part_bytes / 4096) + " status=none");
    }
    std::string out = run(std::string("fsck.fat ") + mode + " '" + target + "'", rc);
    // Modes other than -n may repair the copy, so it goes back into the image. conv=notrunc keeps
    // what follows the partition, such as the backup GPT.
    if (v.part_offset != 0 && std::string(mode) != "-n") {
        run("dd if='" + target + "' of='" + v.path + "' bs=4096 seek=" + std::to_string(v.part_offset / 4096) +
            " conv=notrunc status=none");
    }
    return out;
}

// A file of the volume as mtools reads it; "<missing>" when there is none.
std::string mread(const temp_dir &dir, const volume_image &v, const std::string &name)
{
    // The result of an earlier read is removed first, so its contents cannot be taken for this
    // file's. A failing mcopy, whatever the cause, counts as "<missing>", which stays distinct
    // from an empty file.
    std::string out = dir / "read.tmp";
    run("rm -f '" + out + "'");
    int rc;
    run("mcopy -n -i " + v.img() + " ::/" + name + " '" + out + "'", &rc);
    if (rc != 0) return "<missing>";
    return read_file(out);
}

// A directory listing without the free-space summary, which a new file changes.
std::vector<std::string> listing(const volume_image &v, const std::string &folder)
{
    std::vector<std::string> lines;
    // An empty folder name lists the root, and -a includes hidden entries, so a stray entry with
    // odd attributes would show up as well.
    std::string out = run("mdir -a -i " + v.img() + " ::/" + folder);
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        // The " file" filter is meant for the line with the number of files, but drops any line
        // with that text. Names used in these tests must not produce it.
        if (line.empty() || line.find("bytes free") != std::string::npos || line.find(" file") != std::string::npos)
            continue;
        lines.push_back(line);
    }
    return lines;
}

// The lines are numbered so that a sector swapped, repeated or left out changes the text. The last
// line is cut wherever n falls.
std::string report_text(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; i++) s += "Line " + std::to_string(i) + " of the report\r\n";
    s.resize(n);
    return s;
}

// Mounts and writes the next report; the name it chose in *name.
bool write_report(image_drive &d, const std::string &data, std::string *name = nullptr)
{
    // Mounts afresh on each call, so a second report can learn of the first only from what is on
    // the image. A false result does not tell which of the three steps failed.
    std::vector<uint8_t> buffer(d.drive.sector_size);
    fat_volume vol;
    if (!fat32_mount(&vol, &d.drive, buffer.data())) return false;
    char n[12];
    if (!fat32_next_filename(&vol, n)) return false;
    // The writer's name is 11 characters without a dot: "KVNDL_01TXT" becomes "KVNDL_01.TXT". It
    // is set before the write, so the caller gets it even when the write fails.
    if (name) *name = std::string(n, 8) + "." + std::string(n + 8, 3);
    return fat32_write_file(&vol, n, data.data(), (uint32_t)data.size());
}

class FatLayouts : public ::testing::TestWithParam<layout> {};

// Partitioned images are larger by the space around the partition, so the volume keeps its size:
// 17 MiB with an MBR leaves 16, 42 MiB with a GPT leaves 40. 40 MiB in 512-byte sectors is 81920
// sectors, room for a FAT32 volume with one sector per cluster.
const layout LAYOUTS[] = {
    {"fat16", 16, 512, "none", 16},         {"fat32", 32, 512, "none", 40},
    {"fat16_mbr", 16, 512, "mbr", 17},      {"fat32_mbr", 32, 512, "mbr", 41},
    {"fat32_gpt", 32, 512, "gpt", 42},      {"fat16_4k", 16, 4096, "none", 40},
    {"fat32_4k", 32, 4096, "none", 300},    {"fat16_4k_mbr", 16, 4096, "mbr", 41},
};

// Two reports written one after the other, each checked as a PC would.
TEST_P(FatLayouts, WritesReportsThatFsckAndMtoolsAccept)
{
    temp_dir dir;
    const layout &l = GetParam();
    volume_image v = make_volume(dir, l);
    // Taken before the first write, as the baseline for the comparisons at the end.
    std::vector<std::string> root_before = listing(v, ""), docs_before = listing(v, "DOCS");

    // 3000 bytes: several sectors and, on 512-byte clusters, several clusters.
    std::string first = report_text(3000), second = report_text(513);
    std::string name1, name2;
    {
        image_drive d(v.path, l.sector_size);
        ASSERT_TRUE(write_report(d, first, &name1));
        ASSERT_TRUE(write_report(d, second, &name2));
        EXPECT_FALSE(d.out_of_range);
    }
    EXPECT_EQ(name1, "KVNDL_01.TXT");
    EXPECT_EQ(name2, "KVNDL_02.TXT");

    int rc;
    std::string out = fsck(dir, v, &rc);
    EXPECT_EQ(rc, 0) << out;
    // The output is searched as well as the exit status, to catch a message such as a wrong free
    // cluster summary.
    EXPECT_EQ(out.find("wrong"), std::string::npos) << out;
    EXPECT_EQ(mread(dir, v, "KVNDL_01.TXT"), first);
    EXPECT_EQ(mread(dir, v, "KVNDL_02.TXT"), second);
    EXPECT_EQ(mread(dir, v, "OLD.TXT"), OLD_TEXT);
    EXPECT_EQ(mread(dir, v, "DOCS/NOTE.TXT"), NOTE_TEXT);

    // The listing is the old one plus the two reports, stamped with the clock.
    std::vector<std::string> root_after = listing(v, "");
    std::vector<std::string> expected = root_before;
    // mdir shows names in directory order, so on this fresh volume the reports come last. It
    // prints hours and minutes; the clock's 28 seconds do not appear.
    expected.push_back("KVNDL_01 TXT      3000 2026-10-15  11:37 ");
    expected.push_back("KVNDL_02 TXT       513 2026-10-15  11:37 ");
    std::vector<std::string> got;
    for (const std::string &line : root_after) got.push_back(line);
    // mdir pads sizes to a fixed width; compare without repeated blanks.
    auto squeeze = [](std::vector<std::string> lines) {
        for (std::string &s : lines) {
            std::string t;
            for (char c : s) {
                if (c == ' ' && !t.empty() && t.back() == ' ') continue;
                t += c;
            }
            while (!t.empty() && t.back() == ' ') t.pop_back();
            s = t;
        }
        return lines;
    };
    EXPECT_EQ(squeeze(got), squeeze(expected));
    EXPECT_EQ(listing(v, "DOCS"), docs_before);
}

INSTANTIATE_TEST_SUITE_P(Images, FatLayouts, ::testing::ValuesIn(LAYOUTS),
                         [](const auto &info) { return std::string(info.param.name); });

// A 513-byte report on 512-byte sectors: two sectors written, the second
// zero-padded, and the entry records 513.
TEST(FatWriter, PartialLastSectorIsZeroPadded)
{
    temp_dir dir;
    layout l{"pad", 16, 512, "none", 16};
    volume_image v = make_volume(dir, l);
    // Dirty the free clusters so the padding cannot come from a fresh volume.
    std::string junk(512 * 64, '\xAA');
    write_file(dir / "JUNK.BIN", junk);
    // mdel frees the clusters but leaves the 0xAA bytes in them.
    run("mcopy -i " + v.img() + " '" + dir / "JUNK.BIN" + "' ::/JUNK.BIN && mdel -i " + v.img() + " ::/JUNK.BIN");
    image_drive d(v.path, 512);
    std::string text = report_text(513);
    ASSERT_TRUE(write_report(d, text));
    // Data sectors come first in the write order; the second holds one byte.
    uint64_t data_sectors = 0;
    // pwrite has already put the sectors into the image file, so they can be read back while the
    // drive is still open.
    std::string image = read_file(v.path);
    std::string last_data;
    for (uint64_t lba : d.written) {
        std::string s = image.substr(lba * 512, 512);
        // Byte 512 of the text is the one byte that spills over; the other 511 bytes of its sector
        // must be zero. Every written sector is looked at, so the check does not depend on the
        // write order.
        if (s.compare(0, 1, text, 512, 1) == 0 && s.substr(1) == std::string(511, '\0')) last_data = s;
        if (s.compare(0, 512, text, 0, 512) == 0) data_sectors++;
    }
    // The first 512 bytes fill one sector, which must be written exactly once.
    EXPECT_EQ(data_sectors, 1u);
    EXPECT_FALSE(last_data.empty()) << "no zero-padded second sector was written";
    EXPECT_EQ(mread(dir, v, "KVNDL_01.TXT"), text);
}

// The next name: the lowest free number, deleted entries not counted.
struct naming_case {
    // Numbers of reports to create. Those in deleted are created too and then removed, so their
    // entries remain in the root as deleted ones.
    const char *what;
    std::vector<int> present;
    std::vector<int> deleted;
    int expected;   // 0: the search fails
};
void PrintTo(const naming_case &c, std::ostream *os) { *os << c.what; }


class FatNaming : public ::testing::TestWithParam<naming_case> {};

TEST_P(FatNaming, PicksTheLowestFreeNumber)
{
    const naming_case &c = GetParam();
    temp_dir dir;
    volume_image v = make_volume(dir, layout{"names", 16, 512, "none", 16});
    std::string files;
    auto name_of = [](int n) {
        char b[16];
        snprintf(b, sizeof b, "KVNDL_%02d.TXT", n);
        return std::string(b);
    };
    std::vector<int> all = c.present;
    all.insert(all.end(), c.deleted.begin(), c.deleted.end());
    for (int n : all) {
        write_file(dir / name_of(n), "x");
        files += " '" + dir / name_of(n) + "'";
    }
    // With no files to copy, mcopy would have no source, so the empty case skips it.
    if (!files.empty()) run("mcopy -i " + v.img() + files + " ::/");
    for (int n : c.deleted) run("mdel -i " + v.img() + " ::/" + name_of(n));

    image_drive d(v.path, 512);
    std::vector<uint8_t> buffer(512);
    fat_volume vol;
    ASSERT_TRUE(fat32_mount(&vol, &d.drive, buffer.data()));
    char name[12];
    bool ok = fat32_next_filename(&vol, name);
    if (c.expected == 0) {
        EXPECT_FALSE(ok);
    } else {
        ASSERT_TRUE(ok);
        // Six characters, two digits and three for the extension make 11, plus the terminator.
        // EXPECT_STREQ also requires the writer to terminate the name.
        char want[12];
        snprintf(want, sizeof want, "KVNDL_%02dTXT", c.expected);
        EXPECT_STREQ(name, want);
    }
    // Looking for a name must not change the drive, whether or not one is found.
    EXPECT_TRUE(d.written.empty());
}

// Both ends are included: range(1, 98) leaves 99 as the last number free.
std::vector<int> range(int a, int b)
{
    std::vector<int> r;
    for (int i = a; i <= b; i++) r.push_back(i);
    return r;
}

const naming_case NAMING[] = {
    {"empty", {}, {}, 1},
    {"gap", {1, 3}, {}, 2},
    {"deleted_does_not_count", {1, 3}, {2}, 2},
    {"after_run", {1, 2, 3}, {}, 4},
    {"only_high", {99}, {}, 1},
    {"all_taken", range(1, 99), {}, 0},
    {"last_left", range(1, 98), {}, 99},
};

INSTANTIATE_TEST_SUITE_P(Names, FatNaming, ::testing::ValuesIn(NAMING),
                         [](const auto &info) { return std::string(info.param.what); });

// Drives the writer must refuse, and never write to.
struct refusal_case {
    const char *what;
    std::string make;   // shell commands over $IMG; empty: a zero-filled drive
};
void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.what; }


class FatRefusals : public ::testing::TestWithParam<refusal_case> {};

TEST_P(FatRefusals, MountFailsWithoutWriting)
{
    const refusal_case &c = GetParam();
    // A missing tool fails the test with a hint instead of skipping the case, so a refusal cannot
    // go untested unnoticed.
    ASSERT_TRUE(have_tool("mkfs.exfat") && have_tool("mkntfs") && have_tool("sfdisk"))
        << "scripts/setup.sh installs exfatprogs, ntfs-3g and fdisk";
    temp_dir dir;
    std::string img = dir / "drive.img";
    int rc;
    // rc is that of the last command. With an empty make the drive stays 40 MiB of zeros.
    std::string out = run("IMG='" + img + "'; truncate -s 40M \"$IMG\"; " + c.make, &rc);
    ASSERT_EQ(rc, 0) << out;
    std::string before = read_file(img);
    image_drive d(img, 512);
    std::vector<uint8_t> buffer(512);
    fat_volume vol;
    EXPECT_FALSE(fat32_mount(&vol, &d.drive, buffer.data()));
    EXPECT_TRUE(d.written.empty());
    // The writer must compare positions with the drive's size before it reads: the partition moved
    // beyond the end must not lead to a read there.
    EXPECT_FALSE(d.out_of_range);
    // Compared with == inside EXPECT_TRUE so that a difference does not print two 40 MiB strings.
    EXPECT_TRUE(read_file(img) == before);
}

// Patches bytes of the boot sector of a fresh FAT16 or FAT32 volume.
std::string patched(int fat, const std::string &patches)
{
    return "mkfs.fat -F " + std::to_string(fat) + " \"$IMG\" >/dev/null && " + patches;
}
// The bytes are octal escapes for the shell's printf: "\\000\\020" stores 00 10, little-endian
// 4096. bs=1 makes the offset count bytes, and conv=notrunc keeps the rest of the image.
std::string poke(int offset, const std::string &bytes)
{
    return "printf '" + bytes + "' | dd of=\"$IMG\" bs=1 seek=" + std::to_string(offset) +
           " conv=notrunc status=none";
}

// Most patches change one boot sector field and leave the rest valid, so a refusal points to that
// check. The drive has 81920 sectors; larger_than_the_drive claims 0x100000, or 1048576.
// fat_too_small_for_clusters leaves 8 FAT sectors, 8 * 128 = 1024 entries. zero_total clears both
// the 16-bit and the 32-bit count, since a zero in the first refers to the second. In
// partition_smaller_than_its_volume, 1000 sectors hold a volume of 39936 KiB, or 79872 sectors.
const refusal_case REFUSALS[] = {
    {"unformatted", ""},
    {"exfat", "mkfs.exfat \"$IMG\" >/dev/null"},
    {"ntfs", "mkntfs -F -Q -q \"$IMG\" >/dev/null"},
    {"fat12", "mkfs.fat -F 12 \"$IMG\" 2048 >/dev/null"},
    {"no_signature", patched(16, poke(510, "\\000\\000"))},
    {"zero_bytes_per_sector", patched(16, poke(11, "\\000\\000"))},
    {"bytes_per_sector_not_the_drives", patched(32, poke(11, "\\000\\020"))},
    {"zero_sectors_per_cluster", patched(16, poke(13, "\\000"))},
    {"no_reserved_sectors", patched(16, poke(14, "\\000\\000"))},
    {"no_fat", patched(16, poke(16, "\\000"))},
    {"zero_fat_size", patched(16, poke(22, "\\000\\000"))},
    {"zero_total", patched(16, poke(19, "\\000\\000") + " && " + poke(32, "\\000\\000\\000\\000"))},
    {"larger_than_the_drive", patched(32, poke(32, "\\000\\000\\020\\000"))},
    {"fat_too_small_for_clusters", patched(32, poke(36, "\\010\\000\\000\\000"))},
    {"fat32_root_cluster_0", patched(32, poke(44, "\\000\\000\\000\\000"))},
    {"fat32_root_cluster_beyond", patched(32, poke(44, "\\377\\377\\377\\017"))},
    {"fat32_with_root_entries", patched(32, poke(17, "\\000\\002"))},
    {"fat16_without_root_entries", patched(16, poke(17, "\\000\\000"))},
    {"mbr_without_fat_partition", "printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q \"$IMG\" && "
                                  "mkfs.fat -F 32 --offset=2048 \"$IMG\" 39936 >/dev/null"},
    {"mbr_partition_beyond_the_drive", "printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q \"$IMG\" && "
                                       "mkfs.fat -F 32 --offset=2048 \"$IMG\" 39936 >/dev/null && " +
                                           poke(446 + 8, "\\000\\000\\000\\001")},
    {"partition_smaller_than_its_volume", "printf 'label: dos\\nstart=2048, size=1000, type=c\\n' | "
                                          "sfdisk -q \"$IMG\" && mkfs.fat -F 32 --offset=2048 \"$IMG\" 39936 >/dev/null"},
    {"gpt_only_efi_system_partition",
     "printf 'label: gpt\\nstart=2048, size=79000, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n' | sfdisk -q \"$IMG\" "
     "&& mkfs.fat -F 32 --offset=2048 \"$IMG\" 39500 >/dev/null"},
    {"gpt_without_header", "printf 'label: gpt\\nstart=2048, size=79000\\n' | sfdisk -q \"$IMG\" && "
                           "dd if=/dev/zero of=\"$IMG\" bs=512 seek=1 count=1 conv=notrunc status=none"},
};

INSTANTIATE_TEST_SUITE_P(Drives, FatRefusals, ::testing::ValuesIn(REFUSALS),
                         [](const auto &info) { return std::string(info.param.what); });

// An NTFS partition first and a FAT32 partition second: the second is used.
TEST(FatWriter, MbrSkipsAnNtfsPartition)
{
    temp_dir dir;
    std::string img = dir / "two.img";
    int rc;
    std::string ntfs = dir / "ntfs.img";
    // The NTFS partition takes sectors 2048 to 22527 (20480 sectors, 10 MiB), so the FAT32 one
    // starts at 22528. It is built in its own file and copied in, and the FAT32 volume gets what
    // is left: 49 MiB, or 50176 blocks.
    std::string out = run("truncate -s 60M '" + img + "' && truncate -s 10M '" + ntfs + "' && mkntfs -F -Q -q '" +
                              ntfs + "' && dd if='" + ntfs + "' of='" + img +
                              "' bs=512 seek=2048 conv=notrunc status=none && "
                              "printf 'label: dos\\nstart=2048, size=20480, type=7\\nstart=22528, type=c\\n' | "
                              "sfdisk -q '" + img + "' && mkfs.fat -F 32 -h 22528 --offset=22528 '" + img + "' " +
                              std::to_string((60 * 1024 * 1024 - 22528 * 512) / 1024) + " >/dev/null",
                          &rc);
    ASSERT_EQ(rc, 0) << out;
    image_drive d(img, 512);
    ASSERT_TRUE(write_report(d, "report\r\n"));
    // No write may land in the MBR, the gap after it or the NTFS partition.
    for (uint64_t lba : d.written) EXPECT_GE(lba, 22528u);
    volume_image v;
    v.path = img;
    v.part_offset = 22528ull * 512;
    EXPECT_EQ(mread(dir, v, "KVNDL_01.TXT"), "report\r\n");
}

// A volume formatted with 512-byte sectors on a drive that reports 4096.
TEST(FatWriter, SectorSizeMustMatchTheDrive)
{
    temp_dir dir;
    volume_image v = make_volume(dir, layout{"ss", 32, 512, "none", 40});
    // Sector 0 now reads as 4096 bytes with the valid boot sector at its start, so the 512
    // recorded there is what has to give the mismatch away.
    image_drive d(v.path, 4096);
    std::vector<uint8_t> buffer(4096);
    fat_volume vol;
    EXPECT_FALSE(fat32_mount(&vol, &d.drive, buffer.data()));
    EXPECT_TRUE(d.written.empty());
}

// Free space: exactly enough works, one cluster short fails untouched.
struct space_case {
    const char *what;
    int fat;
    uint32_t leave_clusters;   // free clusters left by the filler file
    uint32_t report_bytes;
    bool fits;
};
void PrintTo(const space_case &c, std::ostream *os) { *os << c.what; }


class FatSpace : public ::testing::TestWithParam<space_case> {};

TEST_P(FatSpace, FullVolume)
{
    const space_case &c = GetParam();
    temp_dir dir;
    // With -s 1 a cluster is one 512-byte sector, which the filler's size below relies on.
    volume_image v = make_volume(dir, layout{"space", c.fat, 512, "none", c.fat == 16 ? 8u : 34u}, "-s 1");
    int rc;
    std::string out = fsck(dir, v, &rc);
    unsigned used = 0, total = 0;
    size_t at = out.find(" files, ");
    ASSERT_NE(at, std::string::npos) << out;
    // fsck.fat ends with a line like "3 files, 3/1000 clusters". The text searched for is 8
    // characters long, so at + 8 points at the used count.
    sscanf(out.c_str() + at + 8, "%u/%u", &used, &total);
    // For example, 1000 clusters with 3 used and 2 to leave give 995 * 512 = 509440 bytes.
    uint64_t filler = (uint64_t)(total - used - c.leave_clusters) * 512;
    run("truncate -s " + std::to_string(filler) + " '" + dir / "FILL.BIN" + "' && mcopy -i " + v.img() + " '" +
        dir / "FILL.BIN" + "' ::/FILL.BIN");
    std::string before = read_file(v.path);

    image_drive d(v.path, 512);
    std::string text = report_text(c.report_bytes);
    EXPECT_EQ(write_report(d, text), c.fits);
    out = fsck(dir, v, &rc);
    EXPECT_EQ(rc, 0) << out;
    if (c.fits) {
        EXPECT_EQ(mread(dir, v, "KVNDL_01.TXT"), text);
    } else {
        EXPECT_TRUE(d.written.empty());
        EXPECT_TRUE(read_file(v.path) == before);
    }
}

// The one-short case needs two clusters for its 513 bytes and has one; the exact cases use up the
// last free cluster.
const space_case SPACE[] = {
    {"fat16_full", 16, 0, 100, false},
    {"fat16_one_short", 16, 1, 513, false},
    {"fat16_exact", 16, 2, 1024, true},
    {"fat32_full", 32, 0, 100, false},
    {"fat32_exact", 32, 1, 512, true},
};

INSTANTIATE_TEST_SUITE_P(Volumes, FatSpace, ::testing::ValuesIn(SPACE),
                         [](const auto &info) { return std::string(info.param.what); });

// A root directory with no free entry: the writer never grows it.
struct root_case {
    const char *what;
    int fat;
    const char *mkfs;
    int files;          // 8.3 files that fill the root
    bool delete_one;    // a deleted entry gives room again
};
void PrintTo(const root_case &c, std::ostream *os) { *os << c.what; }


class FatRoot : public ::testing::TestWithParam<root_case> {};

TEST_P(FatRoot, FullRootDirectory)
{
    const root_case &c = GetParam();
    temp_dir dir;
    std::string img = dir / "root.img";
    int rc;
    std::string out = run("truncate -s " + std::string(c.fat == 16 ? "8M" : "34M") + " '" + img +
                              "' && mkfs.fat -F " + std::to_string(c.fat) + " " + c.mkfs + " '" + img + "'",
                          &rc);
    ASSERT_EQ(rc, 0) << out;
    std::string files;
    // F100.TXT to F115.TXT: upper-case 8.3 names take one directory entry each, with no long-name
    // entries beside them.
    for (int i = 0; i < c.files; i++) {
        std::string f = dir / ("F" + std::to_string(100 + i) + ".TXT");
        write_file(f, "x");
        files += " '" + f + "'";
    }
    out = run("mcopy -i '" + img + "'" + files + " ::/", &rc);
    ASSERT_EQ(rc, 0) << out;
    if (c.delete_one) run("mdel -i '" + img + "' ::/F105.TXT");
    volume_image v;
    v.path = img;
    v.part_bytes = read_file(img).size();
    std::string before = read_file(img);
    // Shows that the prepared volume has no orphaned clusters before the writer runs, so any found
    // later come from the write.
    ASSERT_EQ(fsck(dir, v, &rc).find("Reclaimed"), std::string::npos);

    image_drive d(img, 512);
    EXPECT_EQ(write_report(d, "report\r\n"), c.delete_one);
    out = fsck(dir, v, &rc);
    EXPECT_EQ(rc, 0) << out;
    if (c.delete_one) {
        EXPECT_EQ(mread(dir, v, "KVNDL_01.TXT"), "report\r\n");
    } else {
        EXPECT_TRUE(d.written.empty());
        EXPECT_TRUE(read_file(img) == before);
    }
}

// An entry is 32 bytes, so 16 files fill both kinds of root: the fixed 16 entries asked for with
// -r 16, and the single 512-byte cluster of the FAT32 root.
const root_case ROOTS[] = {
    {"fat16_full", 16, "-r 16 -s 1", 16, false},
    {"fat16_deleted_entry", 16, "-r 16 -s 1", 16, true},
    {"fat32_one_cluster_full", 32, "-s 1", 16, false},
};

INSTANTIATE_TEST_SUITE_P(Roots, FatRoot, ::testing::ValuesIn(ROOTS),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(FatWriter, EmptyFileAndReadOnlyDriveFail)
{
    temp_dir dir;
    volume_image v = make_volume(dir, layout{"ro", 32, 512, "none", 40});
    std::string before = read_file(v.path);
    {
        image_drive d(v.path, 512);
        // Tried while the drive still accepts writes, so this failure comes from the empty report
        // and not from the drive.
        EXPECT_FALSE(write_report(d, ""));
        d.read_only = true;
        EXPECT_FALSE(write_report(d, "report\r\n"));
    }
    EXPECT_TRUE(read_file(v.path) == before);
}

// What fsck.fat may say about a volume whose write was cut off between the
// first FAT sector and the directory entry: clusters in use that no file
// owns, and a second FAT that lags the first. Anything else is damage.
bool only_harmless_findings(const std::string &out)
{
    static const char *const harmless[] = {
        "fsck.fat ", "FATs differ but appear to be intact.", "  Using first FAT.", "Reclaimed ",
        "Leaving filesystem unchanged.", "Free cluster summary uninitialized", "Performing changes.",
        " files, ",
    };
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        bool ok = false;
        // A phrase may stand anywhere in the line, since fsck.fat puts counts and file names
        // around it. The first line that matches none of them ends the check.
        for (const char *h : harmless) ok = ok || line.find(h) != std::string::npos;
        if (!ok) return false;
    }
    return true;
}

struct cut_case {
    const char *what;
    layout l;
    bool gone;   // the drive is pulled at the cut; otherwise one write fails
};
void PrintTo(const cut_case &c, std::ostream *os) { *os << c.what; }


class FatCut : public ::testing::TestWithParam<cut_case> {};

TEST_P(FatCut, AfterEverySector)
{
    const cut_case &c = GetParam();
    temp_dir dir;
    volume_image base = make_volume(dir, c.l);
    std::string text = report_text(2100);   // five 512-byte sectors
    // A complete write on a copy counts the sectors, which sets how many cuts to try.
    size_t total_writes;
    {
        std::string whole = dir / "whole.img";
        run("cp --sparse=always '" + base.path + "' '" + whole + "'");
        image_drive d(whole, c.l.sector_size);
        ASSERT_TRUE(write_report(d, text));
        total_writes = d.written.size();
    }
    // Keeps the loop below from passing with little or nothing tried.
    ASSERT_GE(total_writes, 4u);
    // Starts at 0, where the very first write fails, and ends where just the last one does.
    for (size_t cut = 0; cut < total_writes; cut++) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total_writes) + " sectors");
        volume_image v = base;
        v.path = dir / "cut.img";
        // A fresh copy for each cut, so damage from one round cannot reach the next. Keeping the
        // holes sparse makes the many copies cheap.
        run("cp --sparse=always '" + base.path + "' '" + v.path + "'");
        bool ok;
        {
            image_drive d(v.path, c.l.sector_size);
            // With cut at 2, two writes succeed and the third fails. After that a pulled drive
            // fails reads and writes alike, while the other kind works again.
            d.writes_left = (long)cut;
            d.gone_after_cut = c.gone;
            ok = write_report(d, text);
        }
        int rc;
        std::string out = fsck(dir, v, &rc);
        std::string report = mread(dir, v, "KVNDL_01.TXT");
        EXPECT_EQ(mread(dir, v, "OLD.TXT"), OLD_TEXT);
        EXPECT_EQ(mread(dir, v, "DOCS/NOTE.TXT"), NOTE_TEXT);
        // The entry may appear only once the data and its chain are in place, so a report that can
        // be seen must be whole.
        EXPECT_TRUE(report == "<missing>" || report == text) << report.substr(0, 80);
        if (c.gone) {
            // The writer's answer must match the drive: true with a missing report, or false with
            // a whole one, would mislead the user.
            EXPECT_TRUE(ok == (report == text));
            EXPECT_TRUE(only_harmless_findings(out)) << out;
            // What a repair makes of it: clean, nothing lost.
            fsck(dir, v, &rc, "-a");
            // The status of the repair run is not checked, as fsck.fat also returns nonzero when
            // it has corrected something. This second, read-only run has to come out clean.
            out = fsck(dir, v, &rc);
            EXPECT_EQ(rc, 0) << out;
            EXPECT_EQ(mread(dir, v, "OLD.TXT"), OLD_TEXT);
        } else {
            // The drive works again after the one failed write: the writer
            // gives back what it took, or the report is whole (a failed
            // FSInfo update after the entry leaves the count unknown).
            EXPECT_EQ(rc, 0) << out;
            EXPECT_TRUE(ok == (report == text));
        }
    }
}

// The same two layouts under both faults: a pulled drive leaves no chance to undo anything, a
// single write error does.
const cut_case CUTS[] = {
    {"fat16_pulled", {"cut16", 16, 512, "none", 16}, true},
    {"fat32_pulled", {"cut32", 32, 512, "none", 40}, true},
    {"fat16_write_error", {"cut16", 16, 512, "none", 16}, false},
    {"fat32_write_error", {"cut32", 32, 512, "none", 40}, false},
};

INSTANTIATE_TEST_SUITE_P(Writes, FatCut, ::testing::ValuesIn(CUTS),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
