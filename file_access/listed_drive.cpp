/*
 * Turns the sysfs tree into ListedDrives recursively; clearing the copy's partitions leaves info's
 * list whole for the loop.
 */
#include "listed_drive.h"

ListedDrive ListedDrive::fromSysfs(const BlockDeviceInfo& info)
{
    ListedDrive drive;
    drive.device = info;
    drive.device.partitions.clear();
    for (const BlockDeviceInfo& partition : info.partitions)
        drive.partitions.push_back(fromSysfs(partition));
    return drive;
}
