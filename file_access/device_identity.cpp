/*
 * Builds the details by which a disk is recognised again, from sysfs first and from udev's
 * database where sysfs is silent. A path is resolved to its sysfs node; model and serial then come
 * from the whole disk, partition number and size from the node itself. Sources are tried in a
 * fixed order and the first non-empty answer wins. Reordering them could give one disk a different
 * identity, since DeviceIdentity compares field by field.
 */
#include "device_identity.h"

#include "io_error.h"
#include "sysfs_block_node.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// A value of udev's database for the device ("E:ID_SERIAL_SHORT=..." lines), empty when none.
std::string udevProperty(
    const SysfsBlockNode& node, const SystemRoots& roots, const std::string& key)
{
    std::ifstream in(roots.udev + "/data/b" + node.number().text());
    // The '=' belongs to the prefix so that ID_MODEL does not match a line for ID_MODEL_ENC.
    const std::string prefix = "E:" + key + '=';
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return oneLine(line.substr(prefix.size()));
    }
    return {};
}

// SCSI's unit serial number page: four bytes of header, the length in the fourth, then ASCII.
std::string vpdSerial(const fs::path& page)
{
    std::ifstream in(page, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4)
        return {};
    // Read as unsigned, or a length of 128 and up would turn negative and then into a huge size.
    // When the page is shorter than its length byte says, substr stops at the end of the data.
    const std::size_t length = static_cast<unsigned char>(bytes[3]);
    return oneLine(bytes.substr(4, length));
}

std::string diskSerial(const SysfsBlockNode& disk, const SystemRoots& roots)
{
    for (const char* attribute : {"device/serial", "serial"}) {
        if (std::string serial = oneLine(disk.attribute(attribute)); !serial.empty())
            return serial;
    }
    if (std::string serial = vpdSerial(disk.folder() / "device/vpd_pg80"); !serial.empty())
        return serial;
    return udevProperty(disk, roots, "ID_SERIAL_SHORT");
}

} // namespace

std::string deviceModel(const SysfsBlockNode& disk, const SystemRoots& roots)
{
    if (std::string file = disk.attribute("loop/backing_file"); !file.empty())
        return file;
    if (std::string name = disk.attribute("dm/name"); !name.empty())
        return name;
    // With vendor "SanDisk" and model "Cruzer Blade" the result is "SanDisk Cruzer Blade"; a model
    // that already starts with its vendor is returned alone, so the name is not doubled.
    if (std::string model = oneLine(disk.attribute("device/model")); !model.empty()) {
        std::string vendor = oneLine(disk.attribute("device/vendor"));
        // PCI and virtio give a number here, and SATA disks behind SCSI the word ATA: neither
        // tells the user anything.
        if (vendor.empty() || vendor.rfind("0x", 0) == 0 || vendor == "ATA"
            || model.rfind(vendor, 0) == 0)
            return model;
        return vendor + ' ' + model;
    }
    if (std::string name = oneLine(disk.attribute("device/name")); !name.empty())
        return name; // an SD or MMC card
    std::string model = udevProperty(disk, roots, "ID_MODEL");
    // udev writes the blanks of ID_MODEL as underscores.
    std::replace(model.begin(), model.end(), '_', ' ');
    return model;
}

DeviceIdentity deviceIdentity(const SysfsBlockNode& node, const SystemRoots& roots)
{
    const SysfsBlockNode disk = node.disk();
    DeviceIdentity identity;
    identity.model = deviceModel(disk, roots);
    identity.serial = diskSerial(disk, roots);
    identity.partition = node.partitionNumber();
    identity.size = node.size();
    return identity;
}

DeviceIdentity deviceIdentity(const std::string& devicePath, const SystemRoots& roots)
{
    struct stat status;
    if (::stat(devicePath.c_str(), &status) < 0)
        raiseIoError("Cannot identify the disk", devicePath, "", errno);
    if (!S_ISBLK(status.st_mode))
        raiseIoError("Cannot identify the disk", devicePath, "", ENOTBLK);
    // st_rdev is the number of the device itself; st_dev would be that of the file system holding
    // the /dev entry.
    const auto node = SysfsBlockNode::byNumber(DeviceNumber::of(status.st_rdev), roots);
    if (!node)
        raiseIoError("Cannot identify the disk", devicePath, " in " + roots.sys, ENODEV);
    return deviceIdentity(*node, roots);
}

std::string DeviceIdentity::text() const
{
    std::string line = model.empty() ? std::string("unknown model") : model;
    if (!serial.empty())
        line += ", serial " + serial;
    if (partition > 0)
        line += ", partition " + std::to_string(partition);
    line += ", " + std::to_string(size) + " bytes";
    return line;
}

std::string oneLine(std::string text)
{
    // The unsigned parameter matters: as a signed char, the bytes of a UTF-8 letter would be
    // negative, count as below 0x20 and become spaces.
    std::replace_if(
        text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, ' ');
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}
