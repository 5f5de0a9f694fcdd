#include "filesystem_layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace slow_source {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kib = 1024;
constexpr std::int64_t mib = 1024 * kib;
constexpr std::int64_t page = 4 * kib;
const std::string markPrefix = "OMBRIX-BENCH file=";

// Runs a tool to its end with its output appended to log; throws when it cannot start or fails.
void runTool(const std::vector<std::string>& arguments, const std::string& log)
{
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("cannot start " + arguments.front() + ": " + std::strerror(errno));
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<const char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(
            arguments.front() + " failed (status " + std::to_string(status) + "): see " + log);
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// sectors × 512 bytes, each sector opening with the file's id and the sector's number.
std::string markedContent(int id, std::int64_t sectors)
{
    std::string bytes;
    bytes.reserve(std::size_t(sectors * sectorSize));
    char mark[64];
    for (std::int64_t sector = 0; sector < sectors; ++sector) {
        const int n = std::snprintf(
            mark, sizeof mark, "%s%05d sector=%06lld;", markPrefix.c_str(), id, (long long)sector);
        std::string one(mark, std::size_t(n));
        one.resize(sectorSize, char('a' + id % 26));
        bytes += one;
    }
    return bytes;
}

struct TreeFile
{
    std::string name; // in the filesystem, from its root
    int id;
    std::int64_t sectors;
};

// A quarter of size bytes in files: halves and quarters of it, and four small files in SUB.
std::vector<TreeFile> treeFiles(std::int64_t size)
{
    const std::int64_t quarter = size / 4 / sectorSize;
    return {{"BIG.BIN", 1, quarter / 2}, {"MID.BIN", 2, quarter / 4}, {"SMALL.BIN", 3, quarter / 4},
        {"SUB/A.BIN", 4, 2}, {"SUB/B.BIN", 5, 3}, {"SUB/C.BIN", 6, 8}, {"SUB/D.BIN", 7, 40}};
}

void makeFat32(const std::string& image, const std::string& tree, const std::string& filler,
    const std::string& log)
{
    runTool({"mkfs.vfat", "-F", "32", "-s", "1", image}, log);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    runTool({"mcopy", "-i", image, filler, "::/FILLER.BIN"}, log);
    runTool({"mcopy", "-s", "-i", image, tree + "/BIG.BIN", tree + "/MID.BIN", tree + "/SMALL.BIN",
                tree + "/SUB", "::/"},
        log);
    runTool({"mdel", "-i", image, "::/FILLER.BIN"}, log);
}

void makeExt4(const std::string& image, const std::string& tree, const std::string& filler,
    const std::vector<TreeFile>& files, const std::string& work, const std::string& log)
{
    runTool({"mke2fs", "-q", "-t", "ext4", "-F", image}, log);
    std::ostringstream script;
    script << "write " << filler << " FILLER.BIN\nmkdir SUB\n";
    for (const TreeFile& f : files)
        script << "write " << tree << '/' << f.name << ' ' << f.name << '\n';
    script << "rm FILLER.BIN\n";
    const std::string scriptPath = work + "/debugfs.txt";
    writeFile(scriptPath, script.str());
    const std::string out = work + "/debugfs.log";
    runTool({"debugfs", "-w", "-f", scriptPath, image}, out);
    // debugfs goes on after a command that failed and says so on its output only: besides its
    // banner, the commands it echoes and the inodes it allocates, any line is a failure.
    std::ifstream said(out);
    for (std::string line; std::getline(said, line);) {
        if (line.empty() || line.rfind("debugfs", 0) == 0 || line.rfind("Allocated inode", 0) == 0)
            continue;
        throw std::runtime_error(
            "debugfs could not fill " + image + ": \"" + line + "\" (see " + out + ")");
    }
}

// Which file each sector belongs to (0: none), and which sectors still hold the deleted filler.
void scan(
    const std::string& image, std::int64_t size, std::vector<int>& owner, std::vector<char>& filler)
{
    std::ifstream in(image, std::ios::binary);
    const std::int64_t sectors = size / sectorSize;
    owner.assign(std::size_t(sectors), 0);
    filler.assign(std::size_t(sectors), 0);
    std::string bytes(sectorSize, '\0');
    const std::string allF(sectorSize, 'F');
    for (std::int64_t s = 0; s < sectors && in.read(bytes.data(), sectorSize); ++s) {
        if (bytes.compare(0, markPrefix.size(), markPrefix) == 0)
            owner[std::size_t(s)] = std::atoi(bytes.c_str() + markPrefix.size());
        else if (bytes == allF)
            filler[std::size_t(s)] = 1;
    }
    if (!in)
        throw std::runtime_error("cannot read " + image + ": " + std::strerror(errno));
}

// The damage, the same for the same image: in BIG a single bad page at a third and a 64 KiB scar
// at two thirds, a page in the middle of MID and of SMALL; in what was the filler (free space
// now) a scar of up to 1 MiB, four 64 KiB scars and 20 single pages strewn with a fixed seed.
std::vector<Range> damage(
    std::int64_t size, const std::vector<int>& owner, const std::vector<char>& filler)
{
    const std::int64_t perPage = page / sectorSize;
    std::vector<Range> bad;
    const auto fileSector = [&](int id, double at) {
        std::vector<std::int64_t> sectors;
        for (std::size_t s = 0; s < owner.size(); ++s)
            if (owner[s] == id)
                sectors.push_back(std::int64_t(s));
        if (sectors.empty())
            throw std::runtime_error("file " + std::to_string(id) + " is not in the image");
        return sectors[std::size_t(double(sectors.size()) * at)] / perPage * page;
    };
    bad.push_back({fileSector(1, 1.0 / 3), page});
    bad.push_back({fileSector(1, 2.0 / 3), 64 * kib});
    bad.push_back({fileSector(2, 0.5), page});
    bad.push_back({fileSector(3, 0.5), page});

    // Pages that are filler from end to end, and runs of them.
    std::vector<std::int64_t> free;
    for (std::int64_t p = 0; p < size / page; ++p) {
        bool all = true;
        for (std::int64_t s = p * perPage; s < (p + 1) * perPage && all; ++s)
            all = filler[std::size_t(s)] != 0;
        if (all)
            free.push_back(p * page);
    }
    if (free.size() < 1024)
        throw std::runtime_error(
            "the image kept too little of its filler to damage its free space");
    const auto clear = [&](std::int64_t offset, std::int64_t length) {
        for (std::int64_t at = offset; at < offset + length; at += page)
            if (!std::binary_search(free.begin(), free.end(), at))
                return false;
        for (const Range& r : bad)
            if (offset < r.offset + r.length + page && r.offset < offset + length + page)
                return false;
        return true;
    };
    const auto placeFrom = [&](std::size_t index, std::int64_t length) {
        for (std::size_t i = index; i < free.size(); ++i)
            if (clear(free[i], length)) {
                bad.push_back({free[i], length});
                return;
            }
        throw std::runtime_error("no free space for a bad range of " + std::to_string(length));
    };
    placeFrom(free.size() / 4, std::min<std::int64_t>(mib, size / 32));
    for (std::size_t i = 0; i < 4; ++i)
        placeFrom(free.size() * (2 * i + 1) / 9, 64 * kib);
    std::mt19937_64 random(20240601);
    std::uniform_int_distribution<std::size_t> pick(0, free.size() - 1);
    for (int placed = 0; placed < 20;) {
        const std::int64_t offset = free[pick(random)];
        if (clear(offset, page)) {
            bad.push_back({offset, page});
            ++placed;
        }
    }
    std::sort(bad.begin(), bad.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
    return bad;
}

} // namespace

LayoutImage makeFilesystemImage(Layout layout, const std::string& work, std::int64_t size)
{
    LayoutImage made;
    // mkfs.vfat makes FAT32 with 512-byte clusters only from about 33 MiB on.
    made.size = layout == Layout::fat32 ? std::max<std::int64_t>(size, 40 * mib) : size;
    const std::string image = work + "/image";
    const std::string tree = work + "/tree";
    const std::string filler = work + "/filler";
    const std::string log = work + "/tools.log";
    fs::create_directories(tree + "/SUB");
    const std::vector<TreeFile> files = treeFiles(made.size);
    for (const TreeFile& f : files)
        writeFile(tree + '/' + f.name, markedContent(f.id, f.sectors));
    writeFile(filler, std::string(std::size_t(made.size / 2), 'F'));
    {
        std::ofstream create(image, std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(image, std::uintmax_t(made.size));
    if (layout == Layout::fat32)
        makeFat32(image, tree, filler, log);
    else
        makeExt4(image, tree, filler, files, work, log);
    fs::remove_all(tree);
    fs::remove(filler);

    std::vector<int> owner;
    std::vector<char> fillerSectors;
    scan(image, made.size, owner, fillerSectors);
    made.bad = damage(made.size, owner, fillerSectors);
    made.fileSectors.assign(owner.size(), 0);
    for (std::size_t s = 0; s < owner.size(); ++s)
        made.fileSectors[s] = owner[s] != 0;
    for (const Range& r : made.bad)
        for (std::int64_t s = r.offset / sectorSize; s < (r.offset + r.length) / sectorSize; ++s)
            made.badInFiles += made.fileSectors[std::size_t(s)] ? sectorSize : 0;
    return made;
}

} // namespace slow_source
