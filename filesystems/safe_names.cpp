#include "safe_names.h"

#include "interrupted_calls.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace safe_names {

namespace {

// The length of the valid UTF-8 sequence at text[at]: 1 to 4 bytes, 0 when none starts there
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate or a code
// point past U+10FFFF).
std::size_t sequenceLength(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char first = byte(0);
    if (first < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned least = 0;
    unsigned point = 0;
    if ((first & 0xE0) == 0xC0) {
        length = 2;
        least = 0x80;
        point = first & 0x1F;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        least = 0x800;
        point = first & 0x0F;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        least = 0x10000;
        point = first & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        point = point << 6 | (byte(i) & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

// Whether the valid sequence of length bytes at text[at] is a control character: C0, DEL, or
// C1 (U+0080 to U+009F, written C2 80 to C2 9F).
bool isControl(std::string_view text, std::size_t at, std::size_t length)
{
    const auto first = static_cast<unsigned char>(text[at]);
    if (length == 1)
        return first < 0x20 || first == 0x7F;
    return length == 2 && first == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

std::string percent(unsigned char byte)
{
    char text[4];
    std::snprintf(text, sizeof text, "%%%02X", byte);
    return text;
}

// Where name's extension starts (its last dot, when that is neither the first byte nor more
// than 32 bytes from the end); name.size() when it has none worth keeping.
std::size_t extensionAt(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 32)
        return name.size();
    return dot;
}

// The first bytes of text, at most limit, cut before a UTF-8 sequence and before a %XX escape.
std::string_view cutAt(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    for (std::size_t back = 1; back <= 2 && end >= back; ++back) {
        if (text[end - back] == '%') {
            end -= back;
            break;
        }
    }
    return text.substr(0, end);
}

// name with insert before its extension, the part before cut so that all fits longestName.
std::string fitted(std::string_view name, std::string_view insert)
{
    const std::size_t at = extensionAt(name);
    const std::string_view extension = name.substr(at);
    const std::size_t room = longestName - extension.size() - insert.size();
    std::string out(cutAt(name.substr(0, at), room));
    out += insert;
    out += extension;
    return out;
}

} // namespace

SafeName safeName(std::string_view given)
{
    SafeName safe;
    if (given.empty())
        return {"%00", "it has no name"};
    if (given == "." || given == "..")
        return {given == "." ? "%2E" : "%2E%2E", "its name is \"" + std::string(given) + "\""};
    bool slash = false;
    bool control = false;
    bool notText = false;
    for (std::size_t at = 0; at < given.size();) {
        const std::size_t length = sequenceLength(given, at);
        const auto first = static_cast<unsigned char>(given[at]);
        if (length == 0) {
            notText = true;
            safe.name += percent(first);
            ++at;
            continue;
        }
        if (first == '/' || first == '\0' || isControl(given, at, length)) {
            (first == '/' ? slash : control) = true;
            for (std::size_t i = 0; i < length; ++i)
                safe.name += percent(static_cast<unsigned char>(given[at + i]));
        } else {
            safe.name.append(given.substr(at, length));
        }
        at += length;
    }
    std::string reasons;
    const auto add = [&](const char* reason) {
        reasons += reasons.empty() ? "" : ", ";
        reasons += reason;
    };
    if (slash)
        add("a slash");
    if (control)
        add("a control character");
    if (notText)
        add("bytes that are no UTF-8 text");
    if (!reasons.empty())
        safe.reason = "its name holds " + reasons;
    if (safe.name.size() > longestName) {
        safe.name = fitted(safe.name, "");
        safe.reason += safe.reason.empty() ? "its name is longer than 255 bytes"
                                           : ", and is longer than 255 bytes";
    }
    return safe;
}

std::string numberedName(std::string_view name, int number)
{
    return fitted(name, " (" + std::to_string(number) + ")");
}

Made makeEntry(int folder, const std::string& name, Entry kind)
{
    // Enough for a folder that holds the same name many times over; a hostile image that holds
    // more costs no more tries than this.
    constexpr int mostTries = 1000;
    Made made;
    for (int number = 1; number <= mostTries; ++number) {
        const std::string tried = number == 1 ? name : numberedName(name, number);
        if (kind == Entry::file) {
            made.fd = retryInterrupted([&] {
                return ::openat(folder, tried.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            });
            if (made.fd >= 0) {
                made.name = tried;
                return made;
            }
        } else if (::mkdirat(folder, tried.c_str(), 0755) == 0) {
            // Made by this call, so a folder: opened without following a link should another
            // process have put one in its place since.
            made.fd = retryInterrupted([&] {
                return ::openat(
                    folder, tried.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            });
            if (made.fd >= 0) {
                made.name = tried;
                return made;
            }
        }
        if (errno != EEXIST) {
            made.error = errno;
            return made;
        }
    }
    made.error = EEXIST;
    return made;
}

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceLength(text, at);
        const char first = text[at];
        if (length == 0 || isControl(text, at, length) || first == '\\') {
            const std::size_t count = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < count; ++i) {
                const char c = text[at + i];
                if (c == '\\')
                    out += "\\\\";
                else if (c == '\t')
                    out += "\\t";
                else if (c == '\n')
                    out += "\\n";
                else {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
                    out += hex;
                }
            }
            at += count;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

} // namespace safe_names
