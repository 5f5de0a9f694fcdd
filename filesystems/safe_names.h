#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Names under which files read from a copy are written into the folder the user chose. A copy's
// names are hostile input: a name may hold any byte (a slash, NUL and control characters on a
// damaged or forged filesystem), be "." or "..", be no valid UTF-8 or be longer than the target
// takes. Every name is rewritten to one that is a single valid entry of a folder, and every
// file and folder is made relative to a folder's descriptor, never following a link, never
// replacing what is there.
namespace safe_names {

// The longest name a folder entry takes on Linux's filesystems, in bytes.
constexpr std::size_t longestName = 255;

struct SafeName
{
    std::string name; // one valid entry name: no '/', no NUL, not "." or "..", at most 255 bytes
    std::string reason; // why it differs from the name given ("" when it does not)
};

// The name a copy's name is saved under: '/', NUL, control characters (C0, DEL and C1) and the
// bytes of what is not valid UTF-8 written as %XX; "." and ".." as %2E and %2E%2E; an empty
// name as "%00"; a name longer than longestName cut at a character, its extension kept.
SafeName safeName(std::string_view given);

// name with " (number)" before its extension ("holiday (2).jpg"), cut to fit longestName.
std::string numberedName(std::string_view name, int number);

// Which entry to make.
enum class Entry { file, folder };

// An entry made in a folder: its descriptor (a file open for writing, a folder open for making
// entries in), the name it has, or the system's error code when none could be made.
struct Made
{
    int fd = -1;
    std::string name;
    int error = 0;
};

// Makes a new file (mode 0644) or folder (0755) named name in the folder whose descriptor is
// folder, or, when an entry of that name is there already, named numberedName(name, 2), 3, ...,
// up to a bound: what is there is never opened, followed or replaced. A file is opened with
// O_EXCL and O_NOFOLLOW, a folder made with mkdirat and opened with O_DIRECTORY and O_NOFOLLOW.
Made makeEntry(int folder, const std::string& name, Entry kind);

// text as it can stand in a line of a text file: valid UTF-8 kept, backslashes, tabs and line
// feeds written \\, \t and \n (as "ombrix --damaged-files" writes paths), other control
// characters and bytes of no valid UTF-8 as \xNN.
std::string printable(std::string_view text);

} // namespace safe_names
