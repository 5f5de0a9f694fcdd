#pragma once

#include "device_identity.h"

#include <string>
#include <vector>

// The comment lines with which a map names the disk it was made of, so that it is not resumed
// on another one; GNU ddrescue passes over them. As Mapfile::comments holds them, without
// their "# ":
//   Device model: SanDisk Cruzer Blade
//   Device serial: 4C530001230415117093
//   Device partition: 1          (only for a partition)
//   Device size: 15669919744
// Maps written before keep being read: the text is the same.
std::vector<std::string> identityComments(const DeviceIdentity& identity);

// The identity that a map's comments name, empty when none does. Any other comment, and a line
// of ours whose number is none, is passed over.
DeviceIdentity identityFromComments(const std::vector<std::string>& comments);
