#pragma once

#include "device_identity.h"
#include "io_error.h"
#include "mapfile.h"
#include "rescue_map.h"
#include "source_reads.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class FileRecord;

// Thrown by Rescue::open() when a copy is at the path, holding something, with no map beside
// it, and the user did not ask for it to be replaced: nothing says what of it was rescued, and
// what it holds (an earlier rescue's, another program's) is the user's to keep. Nothing has been
// changed.
struct CopyWithoutMap : IoError
{
    using IoError::IoError;
};

// The checks a rescue makes as it opens, and before it goes on from a map: each refuses with a
// sentence that names the file and says what the user can do, before the copy is changed.
namespace opening {

// Refuses (IoError) a copy at copyPath whose folder lies on the disk sourcePath, which writing
// there would overwrite.
void refuseFolderOnSourceDisk(const std::string& sourcePath, const std::string& copyPath);

// True when the copy at copyPath holds something and nothing is at mapPath beside it.
bool isCopyWithoutMap(const std::string& copyPath, const std::string& mapPath);

// Refuses (CopyWithoutMap) the copy at copyPath when it holds something and has no map at
// mapPath.
void refuseCopyWithoutMap(const std::string& copyPath, const std::string& mapPath);

// The sentence refusing a rescue from sourcePath into copyPath whose files (written) would
// overwrite a file the source reads (RescueFiles::whyNotWrite); empty when none would.
// sourceDescriptor is the source when it is open already, else sourcePath is opened to look (and
// nothing found when it cannot be).
std::string whyNotWrite(const std::string& sourcePath, const std::string& copyPath,
    const std::vector<std::string>& written, int sourceDescriptor);

// Refuses (MapfileError) anything at mapPath that is not a regular file, of kind mode: the first
// save would replace a named pipe, a link or a folder.
void refuseMapNotRegular(const std::string& mapPath, unsigned mode);

// The map at mapPath for a rescue to go on from; ranges hears the count of ranges read so far.
// Its refusals (MapfileError, IoError) say what the user can do.
Mapfile readMap(const std::string& mapPath, const std::function<void(std::int64_t)>& ranges);

// Refuses (MapfileError) a map of a source of another size than sourceSize, or, for a disk
// (disk: its identity), one that names another disk.
void checkMapIsOfSource(const Mapfile& saved, const std::string& mapPath,
    const std::string& sourcePath, std::int64_t sourceSize, bool disk,
    const DeviceIdentity& identity);

// Refuses (MapfileError) a map that calls rescued more than the copy holds: a copy cut short or
// emptied since is not taken for rescued zeros.
void checkCopyHolds(const RescueMap& saved, const std::string& mapPath, const FileRecord& copy);

// Refuses (MapfileError) a copy and a map of another file with the same name and size: a few
// rescued pieces spread over map, read again from the source through read, must be what the copy
// holds. A piece the source cannot give now proves nothing and is passed over.
void checkSamplesOfSource(const RescueMap& map, const std::string& mapPath,
    const std::string& sourcePath, FileRecord& copy,
    const std::function<SourceRead(std::int64_t, std::int64_t)>& read);

// For a rescue that fills the map's holes from another source of sourceSize bytes: refuses
// (MapfileError) one shorter than the map's last rescued byte, and returns the sentence that
// says it is longer or shorter than the map (empty when it is as long).
std::string checkOtherSourceSize(
    const RescueMap& map, const std::string& sourcePath, std::int64_t sourceSize);

// Refuses (MapfileError) another source that does not hold what the copy holds where map calls
// it rescued: 64 pieces of 4 KiB at random over the rescued bytes, and the rescued 4 KiB on
// either side of each hole (chosen at random past 16 MiB in all), are read from it through read
// and compared with the copy. seed picks the places, so that a source that matches only at
// fixed places cannot pass. All pieces it gives must match, and at least one must be given;
// a map that calls nothing rescued is refused too.
void checkOtherSource(const RescueMap& map, const std::string& sourcePath, FileRecord& copy,
    const std::function<SourceRead(std::int64_t, std::int64_t)>& read, std::uint64_t seed);

// Keeps the map of an earlier rescue that a fresh one replaces as mapPath + ".bak", so that a
// rescue started afresh by mistake can still be taken back. Returns the sentence that says so.
std::string keepOldMap(const std::string& mapPath);

} // namespace opening
