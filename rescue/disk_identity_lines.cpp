/*
 * Writes a disk's identity as prefixed text lines and reads it back, both directions sharing the
 * same four prefix constants. Reading starts from a default DeviceIdentity and hands each comment
 * to readComment(), which sets at most one field, so a field without a line keeps its default and
 * a repeated line overwrites the earlier value.
 */
#include "disk_identity_lines.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace {

const std::string modelComment = "Device model: ";
const std::string serialComment = "Device serial: ";
const std::string partitionComment = "Device partition: ";
const std::string sizeComment = "Device size: ";

std::string valueAfter(std::string_view line, const std::string& prefix)
{
    // The caller has already matched the prefix, so substr() starts within the line or at its end.
    return oneLine(std::string(line.substr(prefix.size())));
}

// Sets the field that line names; any other line changes nothing.
void readComment(std::string_view line, DeviceIdentity& identity)
{
    // A failed conversion throws before the assignment, so the field stays as it was. Text after
    // the leading digits is ignored: "2 x" gives 2.
    try {
        if (line.starts_with(modelComment))
            identity.model = valueAfter(line, modelComment);
        else if (line.starts_with(serialComment))
            identity.serial = valueAfter(line, serialComment);
        else if (line.starts_with(partitionComment))
            identity.partition = std::stoi(valueAfter(line, partitionComment));
        else if (line.starts_with(sizeComment))
            identity.size = std::stoll(valueAfter(line, sizeComment));
    } catch (const std::invalid_argument&) {
        // A number that is none: someone's own comment, not a line of ours.
    } catch (const std::out_of_range&) {
        // Likewise.
    }
}

} // namespace

std::vector<std::string> identityComments(const DeviceIdentity& identity)
{
    std::vector<std::string> lines {
        modelComment + oneLine(identity.model), serialComment + oneLine(identity.serial)};
    if (identity.partition > 0)
        lines.push_back(partitionComment + std::to_string(identity.partition));
    lines.push_back(sizeComment + std::to_string(identity.size));
    return lines;
}

DeviceIdentity identityFromComments(const std::vector<std::string>& comments)
{
    DeviceIdentity identity;
    for (const std::string& comment : comments)
        readComment(comment, identity);
    return identity;
}
