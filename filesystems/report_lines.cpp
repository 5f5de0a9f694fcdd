/*
 * Turns a walk's findings into tab-separated lines and reads such lines back into a DamageReport.
 * The line builders escape free text, so a raw tab can only separate fields and a raw line feed
 * can only end a line. For that reason take splits first and unescapes afterwards: the other order
 * would let a tab inside a path pass for a separator. listedLine writes output that take does not
 * read back.
 */
#include "report_lines.h"

#include <charconv>
#include <stdexcept>
#include <vector>

namespace {

std::int64_t number(std::string_view text, std::string_view line)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "12x" gives 12 without an error
    // and only the end check refuses it. A minus sign is accepted, hence the test for a negative
    // value; empty and overflowing text come back as errors.
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        throw std::invalid_argument(
            "Not a count of bytes in the walk's line \"" + std::string(line) + "\"");
    return value;
}

} // namespace

namespace report_lines {

// Splits at the first count tabs; the rest, tabs and all, is the last field.
std::vector<std::string_view> fields(std::string_view line, size_t count)
{
    std::vector<std::string_view> out;
    while (out.size() < count) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            break;
        out.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    out.push_back(line);
    return out;
}

std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string unescaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing after it to decode and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        // Decoding goes left to right in one pass, so an escaped backslash followed by t gives a
        // backslash and a t, not a tab. Any other escaped character stands for itself, which also
        // covers the backslash.
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return out;
}

std::string cutSentence(std::string sentence)
{
    if (sentence.size() > longestSentence) {
        sentence.resize(longestSentence);
        sentence += "…";
    }
    return sentence;
}

std::string filesystemLine(std::string_view description)
{
    return "filesystem\t" + escaped(description) + '\n';
}

std::string fileLine(const DamagedFile& file)
{
    return "file\t" + std::to_string(file.size) + '\t' + std::to_string(file.bytesNotRescued) + '\t'
        + (file.listingLost ? '1' : '0') + '\t' + escaped(file.path) + '\n';
}

std::string noteLine(std::string_view sentence)
{
    return "note\t" + escaped(sentence) + '\n';
}

std::string failureLine(std::string_view sentence)
{
    return "failed\t" + escaped(sentence) + '\n';
}

std::string doneLine()
{
    return "done\n";
}

std::string listedLine(const DamagedFile& file)
{
    if (file.listingLost)
        return escaped(file.path) + "/\n";
    return escaped(file.path) + '\t' + std::to_string(file.bytesNotRescued) + '\n';
}

bool take(std::string_view line, DamageReport& report)
{
    const std::vector<std::string_view> parts = fields(line, 1);
    const std::string_view kind = parts.front();
    if (kind == "done" && parts.size() == 1)
        return true;
    if (kind == "filesystem" && parts.size() == 2) {
        report.filesystems.push_back(unescaped(parts[1]));
        return false;
    }
    if (kind == "failed" && parts.size() == 2) {
        report.failure = unescaped(parts[1]);
        return false;
    }
    if (kind == "note" && parts.size() == 2) {
        report.notes.push_back(unescaped(parts[1]));
        return false;
    }
    if (kind == "file") {
        // Split again from the whole line: four tabs give five fields, so "file\t10\t4\t0\ta.jpg"
        // yields size 10, 4 bytes not rescued, listing not lost and the path. A line with fewer
        // fields or another flag falls through to the throw.
        const std::vector<std::string_view> file = fields(line, 4);
        if (file.size() == 5 && (file[3] == "0" || file[3] == "1")) {
            report.files.push_back(
                {unescaped(file[4]), number(file[1], line), number(file[2], line), file[3] == "1"});
            return false;
        }
    }
    throw std::invalid_argument(
        "The walk gave a line the program cannot take: \"" + std::string(line) + "\"");
}

} // namespace report_lines
