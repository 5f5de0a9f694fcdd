/*
 * Reads the kernel's mount and swap lists under roots.proc and finds the block device behind a
 * mount or a path. Both readers split a line at white space first and undo the octal escapes
 * afterwards, so that a space inside a path does not cut its field in two. An entry from
 * readMountTable can go to blockDeviceOfMount, which looks up a real device number directly and
 * otherwise hands the source path to blockDeviceNamed. A list that cannot be opened comes back
 * empty, without an error.
 */
#include "mount_table.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// mountinfo and swaps write space, tab, newline and backslash in paths as \ooo.
std::string unescape(const std::string& field)
{
    std::string plain;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Near the end of the field this holds fewer than three characters, so a backslash there
        // is kept as it stands.
        const std::string octal = field.substr(i + 1, 3);
        if (field[i] == '\\' && octal.size() == 3
            && octal.find_first_not_of("01234567") == std::string::npos) {
            // "\040" becomes a space: 040 in base 8 is 32. The three digits are skipped here, the
            // backslash by the loop's own step.
            plain += static_cast<char>(std::stoi(octal, nullptr, 8));
            i += 3;
        } else {
            plain += field[i];
        }
    }
    return plain;
}

} // namespace

std::vector<MountEntry> readMountTable(const SystemRoots& roots)
{
    std::vector<MountEntry> entries;
    std::ifstream in(roots.proc + "/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source ...
        std::istringstream fields(line);
        std::string id;
        std::string parent;
        std::string number;
        std::string root;
        std::string mountPoint;
        if (!(fields >> id >> parent >> number >> root >> mountPoint))
            continue;
        MountEntry entry;
        if (std::sscanf(number.c_str(), "%u:%u", &entry.device.major, &entry.device.minor) != 2)
            continue;
        entry.mountPoint = unescape(mountPoint);
        std::string field;
        // The number of optional fields varies and may be zero, so the lone "-" is what marks the
        // type. Without one the stream has run out, and the entry is kept with an empty type and
        // source.
        while (fields >> field && field != "-") { }
        fields >> entry.fileSystemType >> entry.source;
        entry.source = unescape(entry.source);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> readSwapAreas(const SystemRoots& roots)
{
    std::vector<std::string> areas;
    std::ifstream in(roots.proc + "/swaps");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string path;
        if (fields >> path)
            areas.push_back(unescape(path));
    }
    return areas;
}

std::optional<SysfsBlockNode> blockDeviceNamed(const std::string& path, const SystemRoots& roots)
{
    // By the kernel's name first (/dev/sdb1 is sdb1), which holds in a made-up tree too; then
    // by the device file's number, for the names udev makes (/dev/mapper/root).
    const std::string prefix = "/dev/";
    if (path.compare(0, prefix.size(), prefix) == 0) {
        if (auto node = SysfsBlockNode::byName(path.substr(prefix.size()), roots))
            return node;
    }
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode))
        return SysfsBlockNode::byNumber(DeviceNumber::of(status.st_rdev), roots);
    return std::nullopt;
}

std::optional<SysfsBlockNode> blockDeviceOfMount(const MountEntry& entry, const SystemRoots& roots)
{
    if (!entry.device.isAnonymous())
        return SysfsBlockNode::byNumber(entry.device, roots);
    // A source such as "tmpfs" is no path; looked up as one, it would be searched for in the
    // working directory.
    if (entry.source.empty() || entry.source.front() != '/')
        return std::nullopt;
    return blockDeviceNamed(entry.source, roots);
}
