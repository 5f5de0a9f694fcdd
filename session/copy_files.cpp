#include "copy_files.h"

#include <QString>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace {

using Entry = CopyFiles::Entry;

// The path without the slashes at its end: the key a folder is found by ("" for the root).
std::string_view keyOf(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

// The key of the folder that holds key's entry, and the entry's name.
std::pair<std::string_view, std::string_view> splitKey(std::string_view key)
{
    const std::size_t slash = key.rfind('/');
    if (slash == std::string_view::npos)
        return {std::string_view(), key};
    return {keyOf(key.substr(0, slash)), key.substr(slash + 1)};
}

std::string folded(std::string_view name)
{
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))
        .toCaseFolded()
        .toUtf8()
        .toStdString();
}

// The ranges of an entry as bounds it: none empty, negative or past the largest offset.
std::vector<ByteRange> saneRanges(const ListedEntry& listed)
{
    std::vector<ByteRange> ranges;
    ranges.reserve(listed.data.size() + listed.records.size());
    for (const auto* list : {&listed.data, &listed.records}) {
        for (const ByteRange& range : *list) {
            if (range.pos >= 0 && range.size > 0
                && range.size <= std::numeric_limits<std::int64_t>::max() - range.pos)
                ranges.push_back(range);
        }
    }
    return mergedRanges(std::move(ranges));
}

bool isAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
        [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

char asciiFolded(char byte)
{
    return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
}

// a + b for what is below a folder: a hostile listing's sizes may add up past the largest.
std::int64_t added(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

// Whether a path is one the index leaves out: deeper or longer than any a walk makes, so that
// neither its folders nor the walks up the tree cost more than a listing's own bytes.
bool beyondBounds(std::string_view path)
{
    return !listing_limits::withinBounds(path);
}

} // namespace

CopyFiles::CopyFiles()
    : nodes_(1)
    , nameStarts_(2, 0)
    , foldedStarts_(1, 0)
    , counts_(1)
    , leaves_(1, 1)
    , tickedLeaves_(1, 0)
    , stamps_(1, 0)
{
    nodes_[root].countsAt = 0;
}

void CopyFiles::setSlashes(Entry entry, std::string_view key, std::size_t lead, std::size_t trail)
{
    Node& node = nodes_[entry];
    if (node.lead == manySlashes) {
        oddPaths_[entry].trail = trail;
        return;
    }
    if (lead >= manySlashes || trail >= manySlashes) {
        node.lead = manySlashes;
        oddPaths_[entry] = {std::string(key), trail};
        return;
    }
    node.lead = static_cast<std::uint16_t>(lead);
    node.trail = static_cast<std::uint16_t>(trail);
}

std::string CopyFiles::path(Entry entry) const
{
    std::string path;
    std::vector<Entry> down;
    for (Entry at = entry; at != root; at = nodes_[at].parent) {
        if (nodes_[at].lead == manySlashes) {
            path = oddPaths_.at(at).key;
            break;
        }
        down.push_back(at);
    }
    for (auto at = down.rbegin(); at != down.rend(); ++at) {
        path.append(nodes_[*at].lead, '/');
        path.append(name(*at));
    }
    if (entry != root) {
        const Node& node = nodes_[entry];
        path.append(node.lead == manySlashes ? oddPaths_.at(entry).trail : node.trail, '/');
    }
    return path;
}

bool CopyFiles::nameHolds(Entry entry, std::string_view needle) const
{
    if (needle.empty())
        return true;
    if (nodes_[entry].folded) {
        const auto folded = std::lower_bound(foldedEntries_.begin(), foldedEntries_.end(), entry);
        const std::size_t at = static_cast<std::size_t>(folded - foldedEntries_.begin());
        return std::string_view(foldedBytes_)
                   .substr(foldedStarts_[at], foldedStarts_[at + 1] - foldedStarts_[at])
                   .find(needle)
            != std::string_view::npos;
    }
    // An ASCII name folds letter by letter: where its first letter is, in either case, the rest
    // is compared.
    const std::string_view own = name(entry);
    if (needle.size() > own.size())
        return false;
    const char first = needle.front();
    const char other = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    const std::size_t last = own.size() - needle.size();
    for (std::size_t at = 0; at <= last; ++at) {
        if (own[at] != first && own[at] != other)
            continue;
        std::size_t k = 1;
        while (k < needle.size() && asciiFolded(own[at + k]) == needle[k])
            ++k;
        if (k == needle.size())
            return true;
    }
    return false;
}

CopyFiles::CopyFiles(CopyListing listing, RescueMap map)
    : CopyFiles()
{
    map_ = std::move(map);
    filesystems_ = std::move(listing.filesystems);
    notes_ = std::move(listing.notes);
    failure_ = std::move(listing.failure);

    const std::size_t listed = listing.entries.size();
    nodes_.reserve(listed + 1);
    nameStarts_.reserve(listed + 2);
    std::vector<std::vector<ByteRange>> entryRanges(1);
    entryRanges.reserve(listed + 1);
    std::unordered_map<std::string, Entry> folders; // by key
    std::vector<bool> made(1, false); // folders made from their entries' paths
    folders.reserve(listed / 4 + 1);
    folders.emplace(std::string(), root);

    // The entry of key, whose path has trail slashes after it, in parent (of parentKey).
    const auto add = [&](std::string_view key, std::string_view parentKey, std::size_t trail,
                         Entry parent, const Node& node, std::vector<ByteRange> ranges) {
        const auto entry = static_cast<Entry>(nodes_.size());
        const std::string_view name = splitKey(key).second;
        nodes_.push_back(node);
        nodes_.back().parent = parent;
        setSlashes(entry, key, key.size() - parentKey.size() - name.size(), trail);
        nameBytes_.append(name);
        nameStarts_.push_back(nameBytes_.size());
        entryRanges.push_back(std::move(ranges));
        made.push_back(false);
        return entry;
    };
    // The paths of the folders made weigh no more than those listed, and 16 MiB: entries below
    // thousands of folders never listed cost the index what the listing cost, not their depth
    // times as much.
    std::size_t madeBytesLeft = std::size_t(1) << 24;
    for (const ListedEntry& entry : listing.entries)
        madeBytesLeft += entry.path.size();
    std::int64_t leftOut = 0; // entries beyond the bounds
    // The folder of key, made (with the folders above it) when the listing did not name it;
    // nothing when their paths would weigh more than is left.
    const auto folderOf = [&](std::string_view key) -> std::optional<Entry> {
        std::vector<std::string_view> missing;
        Entry found = root;
        std::size_t bytes = 0;
        for (std::string_view at = key;; at = splitKey(at).first) {
            if (const auto known = folders.find(std::string(at)); known != folders.end()) {
                found = known->second;
                break;
            }
            bytes += at.size();
            if (bytes > madeBytesLeft)
                return std::nullopt;
            missing.push_back(at);
        }
        madeBytesLeft -= bytes;
        for (auto key = missing.rbegin(); key != missing.rend(); ++key) {
            found = add(*key, splitKey(*key).first, 0, found, Node {}, {});
            made[found] = true;
            folders.emplace(std::string(*key), found);
        }
        return found;
    };

    for (ListedEntry& entry : listing.entries) {
        if (beyondBounds(entry.path)) {
            ++leftOut;
            continue;
        }
        const std::string_view key = keyOf(entry.path);
        std::vector<ByteRange> ranges = saneRanges(entry);
        if (key.empty()) {
            // The root folder itself: its listing and records are the copy's top folder's.
            nodes_[root].modified = entry.modified;
            ranges.insert(ranges.end(), entryRanges[root].begin(), entryRanges[root].end());
            entryRanges[root] = mergedRanges(std::move(ranges));
            continue;
        }
        const auto [parentKey, name] = splitKey(key);
        if (entry.kind == ListedEntry::Kind::folder) {
            // A folder made for what came before it in the listing is this one.
            const auto known = folders.find(std::string(key));
            if (known != folders.end() && made[known->second]) {
                const Entry folder = known->second;
                made[folder] = false;
                nodes_[folder].modified = entry.modified;
                entryRanges[folder] = std::move(ranges);
                const std::size_t lead = nodes_[folder].lead == manySlashes
                    ? 0
                    : nodes_[folder].lead; // kept as it is when odd
                setSlashes(folder, key, lead, entry.path.size() - key.size());
                continue;
            }
        }
        const std::optional<Entry> parentFound = folderOf(parentKey);
        if (!parentFound) {
            ++leftOut;
            continue;
        }
        const Entry parent = *parentFound;
        Node node;
        node.kind = entry.kind;
        node.size = std::max<std::int64_t>(entry.size, 0);
        node.modified = entry.modified;
        const Entry made
            = add(key, parentKey, entry.path.size() - key.size(), parent, node, std::move(ranges));
        if (entry.kind == ListedEntry::Kind::folder)
            folders.emplace(std::string(key), made); // the first of a name holds what is below it
    }
    listing.entries = {};
    folders = {};
    if (leftOut > 0)
        notes_.push_back(std::to_string(leftOut)
            + " files and folders of the listing are left out: their paths are more than "
            + std::to_string(listing_limits::deepestPath) + " folders deep or "
            + std::to_string(listing_limits::longestPath)
            + " bytes long, or lie below more folders the listing does not hold than the "
              "program keeps.");

    // Each folder's children in one list: folders first, then by name, byte by byte.
    const std::size_t count = nodes_.size();
    for (Entry entry = 1; entry < count; ++entry)
        ++nodes_[nodes_[entry].parent].childCount;
    std::uint32_t next = 0;
    for (Node& node : nodes_) {
        node.firstChild = next;
        next += node.childCount;
        node.childCount = 0;
    }
    children_.resize(count - 1);
    for (Entry entry = 1; entry < count; ++entry) {
        Node& parent = nodes_[nodes_[entry].parent];
        children_[parent.firstChild + parent.childCount++] = entry;
    }
    for (Entry entry = 0; entry < count; ++entry) {
        const Node& node = nodes_[entry];
        const auto first = children_.begin() + node.firstChild;
        std::sort(first, first + node.childCount, [this](Entry a, Entry b) {
            const bool aFolder = nodes_[a].kind != ListedEntry::Kind::file;
            const bool bFolder = nodes_[b].kind != ListedEntry::Kind::file;
            if (aFolder != bFolder)
                return aFolder;
            const std::string_view aName = name(a);
            const std::string_view bName = name(b);
            return aName != bName ? aName < bName : a < b;
        });
        for (std::uint32_t k = 0; k < node.childCount; ++k)
            nodes_[children_[node.firstChild + k]].row = k;
    }

    // The ranges in one list.
    std::size_t rangeTotal = 0;
    for (const auto& list : entryRanges)
        rangeTotal += list.size();
    ranges_.reserve(rangeTotal);
    for (Entry entry = 0; entry < count; ++entry) {
        nodes_[entry].firstRange = ranges_.size();
        nodes_[entry].rangeCount = static_cast<std::uint32_t>(entryRanges[entry].size());
        ranges_.insert(ranges_.end(), entryRanges[entry].begin(), entryRanges[entry].end());
    }
    entryRanges = {};

    for (Entry entry = 1; entry < count; ++entry) {
        if (isAscii(name(entry)))
            continue;
        nodes_[entry].folded = true;
        foldedEntries_.push_back(entry);
        foldedBytes_ += folded(name(entry));
        foldedStarts_.push_back(foldedBytes_.size());
    }
    nameBytes_.shrink_to_fit();
    foldedBytes_.shrink_to_fit();

    // Counts for the folders alone.
    counts_.clear();
    for (Node& node : nodes_) {
        if (node.kind == ListedEntry::Kind::folder) {
            node.countsAt = static_cast<std::uint32_t>(counts_.size());
            counts_.emplace_back();
        }
    }

    // States, then what is below each folder: children before parents, in an order from the
    // root down read backwards.
    for (Entry entry = 0; entry < count; ++entry)
        nodes_[entry].state = stateByMap(entry);
    std::vector<Entry> order;
    order.reserve(count);
    order.push_back(root);
    for (std::size_t at = 0; at < order.size(); ++at) {
        const auto below = children(order[at]);
        order.insert(order.end(), below.begin(), below.end());
    }
    leaves_.assign(count, 0);
    tickedLeaves_.assign(count, 0);
    for (auto at = order.rbegin(); at != order.rend(); ++at) {
        const Entry entry = *at;
        const Node& node = nodes_[entry];
        if (node.childCount == 0)
            leaves_[entry] = 1;
        if (entry == root)
            break;
        // Every parent is a folder; a file's own counts are of no folder.
        Counts& above = counts_[nodes_[node.parent].countsAt];
        if (node.kind == ListedEntry::Kind::file) {
            ++above.files;
            above.bytes = added(above.bytes, node.size);
            above.damaged += node.state == State::damaged;
            above.notReadYet += node.state == State::notReadYet;
        } else if (node.kind == ListedEntry::Kind::unlisted) {
            ++above.unknown;
        } else {
            const Counts& own = counts_[node.countsAt];
            above.files += own.files;
            above.bytes = added(above.bytes, own.bytes);
            above.damaged += own.damaged;
            above.notReadYet += own.notReadYet;
            above.unknown += own.unknown;
        }
        leaves_[node.parent] += leaves_[entry];
    }
    stamps_.assign(count, 0);
    buildPieces();
}

void CopyFiles::buildPieces()
{
    // Pieces at most a millionth of the bytes listed, and at least a MiB: the ranges cut into
    // them stay about a million more pieces at most.
    // Counted wide: the ranges of a hostile listing may each be near the largest offset, and
    // their pieces must stay as few however many they are.
    __int128 total = 0;
    for (const ByteRange& range : ranges_)
        total += range.size;
    chunkBytes_ = static_cast<std::int64_t>(std::clamp<__int128>(
        total / (1 << 20) + 1, 1 << 20, std::numeric_limits<std::int64_t>::max() / 4));
    pieces_.clear();
    for (Entry entry = 0; entry < nodes_.size(); ++entry) {
        for (const ByteRange& range : ranges(entry)) {
            for (std::int64_t pos = range.pos; pos < range.end();) {
                const std::int64_t end
                    = range.end() - pos > chunkBytes_ ? pos + chunkBytes_ : range.end();
                pieces_.push_back({pos, end, entry});
                pos = end;
            }
        }
    }
    std::sort(pieces_.begin(), pieces_.end(),
        [](const Piece& a, const Piece& b) { return a.pos < b.pos; });
}

CopyFiles::State CopyFiles::stateByMap(Entry entry) const
{
    if (nodes_[entry].kind == ListedEntry::Kind::unlisted)
        return State::unknown;
    bool notTried = false;
    bool failed = false;
    for (const ByteRange& range : ranges(entry)) {
        // Bytes past the map's end are none it knows of: not read yet.
        if (range.end() > map_.size())
            notTried = true;
        map_.forEachIn(range.pos, range.end(), [&](const MapRange& piece) {
            if (piece.state == BlockState::nonTried)
                notTried = true;
            else if (piece.state != BlockState::finished)
                failed = true;
        });
        if (failed)
            return State::damaged;
    }
    return notTried ? State::notReadYet : State::whole;
}

void CopyFiles::countUp(Entry entry, State state, int sign)
{
    if (nodes_[entry].kind != ListedEntry::Kind::file
        || (state != State::damaged && state != State::notReadYet))
        return;
    for (Entry above = entry; above != root;) {
        above = nodes_[above].parent;
        Counts& counts = counts_[nodes_[above].countsAt];
        (state == State::damaged ? counts.damaged : counts.notReadYet) += sign;
    }
}

void CopyFiles::workOut(Entry entry, std::vector<Change>& changes)
{
    ++lastWorkedOut_;
    Node& node = nodes_[entry];
    const State now = stateByMap(entry);
    if (now == node.state)
        return;
    changes.push_back({entry, node.state});
    countUp(entry, node.state, -1);
    countUp(entry, now, +1);
    node.state = now;
}

std::vector<CopyFiles::Change> CopyFiles::apply(const MapChanges& changes)
{
    changes.applyTo(map_);
    std::vector<Change> changed;
    lastWorkedOut_ = 0;
    if (changes.everything()) {
        for (Entry entry = 0; entry < nodes_.size(); ++entry)
            workOut(entry, changed);
        return changed;
    }
    if (++stamp_ == 0) {
        std::fill(stamps_.begin(), stamps_.end(), 0);
        stamp_ = 1;
    }
    for (const ByteRange& span : changes.spans()) {
        const std::int64_t from = span.pos > std::numeric_limits<std::int64_t>::min() + chunkBytes_
            ? span.pos - chunkBytes_ + 1
            : span.pos;
        auto piece = std::lower_bound(pieces_.begin(), pieces_.end(), from,
            [](const Piece& a, std::int64_t pos) { return a.pos < pos; });
        for (; piece != pieces_.end() && piece->pos < span.end(); ++piece) {
            if (piece->end <= span.pos || stamps_[piece->entry] == stamp_)
                continue;
            stamps_[piece->entry] = stamp_;
            workOut(piece->entry, changed);
        }
    }
    return changed;
}

CopyFiles::Tick CopyFiles::tick(Entry entry) const
{
    if (nodes_[entry].childCount == 0)
        return nodes_[entry].ticked ? Tick::all : Tick::none;
    if (tickedLeaves_[entry] == 0)
        return Tick::none;
    return tickedLeaves_[entry] == leaves_[entry] ? Tick::all : Tick::partial;
}

void CopyFiles::setTicked(Entry entry, bool ticked)
{
    // Leaves are at most the entries, which an Entry counts.
    const std::int64_t delta = std::int64_t(ticked ? leaves_[entry] : 0) - tickedLeaves_[entry];
    std::vector<Entry> below {entry};
    while (!below.empty()) {
        const Entry at = below.back();
        below.pop_back();
        nodes_[at].ticked = ticked;
        tickedLeaves_[at] = ticked ? leaves_[at] : 0;
        const auto inside = children(at);
        below.insert(below.end(), inside.begin(), inside.end());
    }
    for (Entry above = entry; above != root;) {
        above = nodes_[above].parent;
        tickedLeaves_[above] = static_cast<std::uint32_t>(tickedLeaves_[above] + delta);
    }
}

std::vector<ByteRange> CopyFiles::tickedRanges() const
{
    std::vector<ByteRange> chosen;
    std::vector<bool> taken(nodes_.size(), false);
    for (Entry entry = 0; entry < nodes_.size(); ++entry) {
        if (nodes_[entry].childCount != 0 || !nodes_[entry].ticked)
            continue;
        // The entry, then the folders on its way up, each once.
        for (Entry at = entry; !taken[at]; at = nodes_[at].parent) {
            taken[at] = true;
            const auto own = ranges(at);
            chosen.insert(chosen.end(), own.begin(), own.end());
            if (at == root)
                break;
        }
    }
    return mergedRanges(std::move(chosen));
}

std::vector<std::string> CopyFiles::tickedPaths() const
{
    std::vector<std::string> paths;
    if (tick(root) != Tick::partial)
        return paths;
    std::vector<Entry> partial {root};
    while (!partial.empty()) {
        const Entry folder = partial.back();
        partial.pop_back();
        const auto inside = children(folder);
        // In the order they are shown: the last child is looked at first.
        for (auto at = inside.rbegin(); at != inside.rend(); ++at) {
            const Tick ticked = tick(*at);
            if (ticked == Tick::all)
                paths.push_back(path(*at));
            else if (ticked == Tick::partial)
                partial.push_back(*at);
        }
    }
    return paths;
}
