/*
 * Finds disks and partitions in sysfs and answers questions about them from small attribute files.
 * Lookups by number or name build a candidate path, and at() resolves it to the device's real
 * folder, giving no node unless a dev file is there. From that folder a node reaches its disk, its
 * partitions and the devices below it. Attributes are read anew at every call, so answers can
 * change while a node lives, and what cannot be read becomes an empty string or 0.
 */
#include "sysfs_block_node.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sys/sysmacros.h>

namespace fs = std::filesystem;

DeviceNumber DeviceNumber::of(dev_t number)
{
    return {::major(number), ::minor(number)};
}

std::string DeviceNumber::text() const
{
    return std::to_string(major) + ':' + std::to_string(minor);
}

std::string readAttribute(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    // " 512 " has first 1 and last 3, so substr takes 3 - 1 + 1 = 3 characters: "512". A line of
    // blanks alone has no first and gives an empty string.
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

SysfsBlockNode::SysfsBlockNode(fs::path folder, SystemRoots roots)
    : folder_(std::move(folder))
    , roots_(std::move(roots))
{ }

std::optional<SysfsBlockNode> SysfsBlockNode::at(const fs::path& link, const SystemRoots& roots)
{
    std::error_code error;
    // The links must be resolved here: operator== compares folders as paths, and disk() takes the
    // parent folder, which for a link would be the folder of links.
    fs::path folder = fs::canonical(link, error);
    if (error || !fs::exists(folder / "dev", error))
        return std::nullopt;
    return SysfsBlockNode(std::move(folder), roots);
}

std::optional<SysfsBlockNode> SysfsBlockNode::byNumber(
    DeviceNumber number, const SystemRoots& roots)
{
    return at(fs::path(roots.sys) / "dev/block" / number.text(), roots);
}

std::optional<SysfsBlockNode> SysfsBlockNode::byName(
    const std::string& name, const SystemRoots& roots)
{
    // A name is one path component; a slash or ".." would lead the lookup out of class/block.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::nullopt;
    if (auto node = at(fs::path(roots.sys) / "class/block" / name, roots))
        return node;
    return at(fs::path(roots.sys) / "block" / name, roots);
}

std::string SysfsBlockNode::name() const
{
    return folder_.filename().string();
}

std::string SysfsBlockNode::devicePath() const
{
    std::string name = this->name();
    std::replace(name.begin(), name.end(), '!', '/');
    return "/dev/" + name;
}

DeviceNumber SysfsBlockNode::number() const
{
    const std::string text = attribute("dev");
    DeviceNumber number;
    // Half a number is dropped too: unless both parts parse, the result is 0:0, which counts as
    // anonymous.
    if (std::sscanf(text.c_str(), "%u:%u", &number.major, &number.minor) != 2)
        return {};
    return number;
}

std::string SysfsBlockNode::attribute(const std::string& relative) const
{
    return readAttribute(folder_ / relative);
}

std::int64_t SysfsBlockNode::size() const
{
    try {
        // 2048 units give 1048576 bytes. stoll throws on an empty or unreadable attribute, which
        // then counts as size 0.
        return std::stoll(attribute("size")) * 512;
    } catch (const std::exception&) {
        return 0;
    }
}

bool SysfsBlockNode::isPartition() const
{
    std::error_code error;
    return fs::exists(folder_ / "partition", error);
}

int SysfsBlockNode::partitionNumber() const
{
    if (!isPartition())
        return 0;
    try {
        return std::stoi(attribute("partition"));
    } catch (const std::exception&) {
        return 0;
    }
}

SysfsBlockNode SysfsBlockNode::disk() const
{
    if (!isPartition())
        return *this;
    // A partition's folder lies directly in its disk's: .../sdb/sdb1 gives .../sdb.
    return SysfsBlockNode(folder_.parent_path(), roots_);
}

std::vector<SysfsBlockNode> SysfsBlockNode::partitions() const
{
    std::vector<SysfsBlockNode> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
        std::error_code ignored;
        // Links are passed over, so that the search stays among the folders lying in the disk's
        // own.
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)
            && fs::exists(entry.path() / "partition", ignored))
            found.push_back(SysfsBlockNode(entry.path(), roots_));
    }
    // A directory comes in no fixed order; by number, partition 2 stands before partition 10.
    std::sort(found.begin(), found.end(), [](const SysfsBlockNode& a, const SysfsBlockNode& b) {
        return a.partitionNumber() < b.partitionNumber();
    });
    return found;
}

std::vector<SysfsBlockNode> SysfsBlockNode::slaves() const
{
    std::vector<SysfsBlockNode> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_ / "slaves", error)) {
        // The entries are links to other devices' folders; at() follows them, and one that no
        // longer resolves is left out.
        if (auto node = at(entry.path(), roots_))
            found.push_back(*node);
    }
    return found;
}
