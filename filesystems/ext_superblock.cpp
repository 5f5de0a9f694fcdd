/*
 * Decodes the counts of an ext superblock and judges whether a volume of a given size can hold
 * them. parse rejects bytes on the magic alone and leaves 0 where a block size or group count
 * cannot be worked out; fault turns those zeros, and counts too large, into a reason. Callers need
 * to ask fault before they size anything by the counts.
 */
#include "ext_superblock.h"

#include "little_endian.h"

#include <algorithm>

namespace {

constexpr std::uint64_t magic = 0xef53;
constexpr std::uint64_t feature64bit = 0x80; // incompatible features
constexpr std::uint64_t featureMetaGroups = 0x10;
constexpr std::uint64_t largestBlockShift = 6; // 64 KiB blocks
constexpr std::uint64_t largestDescriptor = 1024; // as the kernel allows

} // namespace

std::optional<ExtSuperblock> ExtSuperblock::parse(const unsigned char* bytes)
{
    if (little(bytes + 56, 2) != magic)
        return std::nullopt;
    ExtSuperblock super;
    const std::uint64_t blockShift = little(bytes + 24, 4);
    // A shift of 2 gives 4096 bytes. One past 6 gives 0, which also avoids shifting by 64 bits or
    // more.
    super.blockSize = blockShift <= largestBlockShift ? std::uint64_t(1024) << blockShift : 0;
    const std::uint64_t incompatible = little(bytes + 96, 4);
    const bool wide = (incompatible & feature64bit) != 0;
    // The upper 32 bits count only with the 64bit feature.
    super.blockCount = little(bytes + 4, 4) | (wide ? little(bytes + 336, 4) << 32 : 0);
    super.firstDataBlock = little(bytes + 20, 4);
    super.blocksPerGroup = little(bytes + 32, 4);
    super.inodesPerGroup = little(bytes + 40, 4);
    super.inodeCount = little(bytes + 0, 4);
    // Revision 0 has fixed inodes of 128 bytes; later revisions store the size.
    super.inodeSize = little(bytes + 76, 4) == 0 ? 128 : little(bytes + 88, 2);
    super.descriptorSize = wide ? std::max<std::uint64_t>(little(bytes + 254, 2), 32) : 32;
    super.metaGroups = (incompatible & featureMetaGroups) != 0;
    // Rounds up, since the last group may be short: 8193 blocks after the first data block, at
    // 8192 a group, make 2 groups. The test prevents a division by zero and an unsigned wrap;
    // groups then stays 0.
    if (super.blocksPerGroup != 0 && super.blockCount > super.firstDataBlock)
        super.groups = (super.blockCount - super.firstDataBlock + super.blocksPerGroup - 1)
            / super.blocksPerGroup;
    return super;
}

std::string ExtSuperblock::fault(std::uint64_t volumeBytes) const
{
    const auto text = [](std::uint64_t n) { return std::to_string(n); };
    // Has to come first, as the block count's check divides by blockSize.
    if (blockSize == 0)
        return "gives a block size past 64 KiB";
    if (blocksPerGroup == 0 || inodesPerGroup == 0 || groups == 0)
        return "counts no blocks or no inodes in a group";
    // The volume's size bounds the other counts: checked before they are multiplied.
    if (blockCount > volumeBytes / blockSize)
        return "counts " + text(blockCount) + " blocks of " + text(blockSize)
            + " bytes, more than the " + text(volumeBytes) + " bytes it lies in";
    // A bitmap has one bit per inode, so a 4096-byte block allows 32768.
    if (inodesPerGroup > 8 * blockSize)
        return "puts " + text(inodesPerGroup)
            + " inodes in a group, more than a group's bitmap of one block counts";
    if (inodeSize < 128 || inodeSize > blockSize)
        return "gives inodes of " + text(inodeSize) + " bytes";
    if (descriptorSize > largestDescriptor)
        return "gives group descriptors of " + text(descriptorSize) + " bytes";
    if (inodeCount > groups * inodesPerGroup)
        return "counts " + text(inodeCount) + " inodes, more than the " + text(groups) + " × "
            + text(inodesPerGroup) + " its groups hold";
    // With 32768 blocks of 4096 bytes, 32-byte descriptors fit for up to 4194304 groups. With
    // metaGroups they are spread out, so this limit does not apply.
    if (!metaGroups && groups * descriptorSize > blocksPerGroup * blockSize)
        return "counts " + text(groups) + " groups, whose descriptors of " + text(descriptorSize)
            + " bytes would not fit in its first group of " + text(blocksPerGroup) + " blocks";
    return {};
}
