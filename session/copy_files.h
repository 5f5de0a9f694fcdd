#pragma once

#include "copy_listing.h"
#include "filesystem_probe.h"
#include "map_changes.h"
#include "rescue_map.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The files and folders of a copy as the Files page shows them: the listing's tree (each entry
// with its parent and its children, folders first, then by name), each entry's state by a mirror
// of the rescue's map, and for each folder what is below it (files, bytes, how many damaged or
// not read yet, how many could not be listed). As the map changes, only the entries whose bytes
// a changed span touches are worked out again: an index over every entry's byte ranges finds
// them in O(log ranges + hits). Ticks on entries choose what "Rescue first" reads first and what
// "Save files…" saves. Built on any thread, then used by one at a time.
//
// An entry's bytes are its data and its records (ListedEntry). Its state: whole when every byte
// of them is rescued, damaged when some byte failed (not trimmed, not scraped, a bad sector), not
// read yet when some byte is not tried (or past the map's end) and none failed, unknown for what
// could not be listed.
class CopyFiles
{
public:
    using Entry = std::uint32_t;
    static constexpr Entry root = 0; // the copy itself, parent of the top entries

    enum class State : std::uint8_t { whole, notReadYet, damaged, unknown };
    enum class Tick : std::uint8_t { none, partial, all };

    // What lies below a folder, at any depth.
    struct Counts
    {
        std::int64_t files = 0;
        std::int64_t bytes = 0; // the files' sizes
        std::int64_t damaged = 0; // files
        std::int64_t notReadYet = 0; // files
        std::int64_t unknown = 0; // folders and partitions that could not be listed
    };

    // An entry whose state changed in apply(), and its state before.
    struct Change
    {
        Entry entry = root;
        State before = State::whole;
    };

    // The root alone, no map.
    CopyFiles();

    // The index of listing's entries, with their states as map (the copy's map as it stands)
    // says; a folder the listing names only in its entries' paths is made. An entry whose path is
    // deeper or longer than listing_limits lets a path be, or whose made folders would weigh more
    // than the listing's paths and 16 MiB, is left out, with a note. O(entries × log entries +
    // ranges × log map ranges).
    CopyFiles(CopyListing listing, RescueMap map);

    // Entries, the root included; entries are 0 to count() - 1.
    std::size_t count() const { return nodes_.size(); }
    Entry parent(Entry entry) const { return nodes_[entry].parent; }
    std::span<const Entry> children(Entry entry) const
    {
        const Node& node = nodes_[entry];
        return {children_.data() + node.firstChild, node.childCount};
    }
    // Its row among its parent's children.
    int row(Entry entry) const { return static_cast<int>(nodes_[entry].row); }
    // The last part of its path, as the filesystem gives it; the root's is empty. Valid as long
    // as the index.
    std::string_view name(Entry entry) const
    {
        return {
            nameBytes_.data() + nameStarts_[entry], nameStarts_[entry + 1] - nameStarts_[entry]};
    }
    // Whether its name holds needle, a text case-folded in UTF-8 (QString::toCaseFolded): the
    // search. An empty needle is in every name. O(bytes of the name).
    bool nameHolds(Entry entry, std::string_view needle) const;
    // Its path as the listing gives it ("/photos/a.jpg", "Partition 1/a.jpg"), byte for byte; a
    // folder made from its entries' paths has the path they start with; the root's is empty.
    // Made from the names on its way up: O(length of the path).
    std::string path(Entry entry) const;
    ListedEntry::Kind kind(Entry entry) const { return nodes_[entry].kind; }
    bool isFolder(Entry entry) const { return kind(entry) == ListedEntry::Kind::folder; }
    std::int64_t size(Entry entry) const { return nodes_[entry].size; }
    std::int64_t modified(Entry entry) const { return nodes_[entry].modified; }
    State state(Entry entry) const { return nodes_[entry].state; }
    // What is below a folder (the root: the whole copy); nothing for a file.
    const Counts& counts(Entry entry) const
    {
        static const Counts none;
        const std::uint32_t at = nodes_[entry].countsAt;
        return at == noCounts ? none : counts_[at];
    }
    // Its data and records, merged.
    std::span<const ByteRange> ranges(Entry entry) const
    {
        const Node& node = nodes_[entry];
        return {ranges_.data() + node.firstRange, node.rangeCount};
    }

    // The map as the index knows it.
    const RescueMap& map() const { return map_; }

    const std::vector<std::string>& filesystems() const { return filesystems_; }
    const std::vector<std::string>& notes() const { return notes_; }
    const std::string& failure() const { return failure_; }

    // Takes the map's changes (MapChanges::applyTo) and works out again the state of the entries
    // whose bytes a changed span touches, or of every entry when everything changed. Returns the
    // entries whose state changed. O(pieces × log map ranges + (log ranges + hits) a span).
    std::vector<Change> apply(const MapChanges& changes);

    // How many entries the last apply() worked out again.
    std::size_t lastWorkedOut() const { return lastWorkedOut_; }

    // An entry's tick: a folder's is all when everything below it is ticked, partial when some.
    Tick tick(Entry entry) const;
    // Ticks or unticks the entry and everything below it. O(entries below + depth).
    void setTicked(Entry entry, bool ticked);
    bool anyTicked() const { return tickedLeaves_[root] > 0; }

    // What "Rescue first" reads first: the bytes of every ticked entry (a folder's: of
    // everything below it) and of the folders on their way up, merged.
    std::vector<ByteRange> tickedRanges() const;
    // What "Save files…" saves: the paths of the ticked entries, a folder ticked whole by its own
    // path; none when nothing is ticked or everything is.
    std::vector<std::string> tickedPaths() const;

private:
    static constexpr std::uint32_t noCounts = 0xffff'ffff;
    static constexpr std::uint16_t manySlashes = 0xffff; // the path is in oddPaths_
    struct Node
    {
        Entry parent = root;
        std::uint32_t row = 0;
        std::uint32_t firstChild = 0;
        std::uint32_t childCount = 0;
        std::uint32_t rangeCount = 0;
        // The slashes of its path before its name (after the parent's path, its own trailing
        // slashes left out) and after it: the path is the parent's key, lead slashes, the name,
        // trail slashes; a key is a path without its trailing slashes.
        std::uint16_t lead = 0;
        std::uint16_t trail = 0;
        std::size_t firstRange = 0;
        std::int64_t size = 0;
        std::int64_t modified = ListedEntry::unknownTime;
        ListedEntry::Kind kind = ListedEntry::Kind::folder;
        State state = State::whole;
        bool ticked = false; // an entry without children
        bool folded = false; // its name is not ASCII: foldedEntries_ holds it
        std::uint32_t countsAt = noCounts; // its counts_ (folders alone have them)
    };
    // A piece of an entry's range, at most chunkBytes_ long, so that every piece that overlaps
    // a span starts less than chunkBytes_ before it.
    struct Piece
    {
        std::int64_t pos;
        std::int64_t end;
        Entry entry;
    };

    State stateByMap(Entry entry) const;
    void workOut(Entry entry, std::vector<Change>& changes);
    void countUp(Entry entry, State state, int sign);
    void buildPieces();
    void setSlashes(Entry entry, std::string_view key, std::size_t lead, std::size_t trail);

    std::vector<Node> nodes_;
    std::vector<Entry> children_;
    // Every name in one run of bytes, the entry's from nameStarts_[entry] to nameStarts_[entry +
    // 1].
    std::string nameBytes_;
    std::vector<std::size_t> nameStarts_;
    // The names that are not ASCII, case-folded (an ASCII name folds by its letters alone, at
    // the search): the entries in order, and where each one's folded name starts in foldedBytes_
    // (it ends where the next starts).
    std::vector<Entry> foldedEntries_;
    std::vector<std::size_t> foldedStarts_;
    std::string foldedBytes_;
    // The keys of the entries whose path has more slashes in a row than a Node counts (lead or
    // trail manySlashes), and their trailing slashes.
    struct OddPath
    {
        std::string key;
        std::size_t trail = 0;
    };
    std::unordered_map<Entry, OddPath> oddPaths_;
    std::vector<ByteRange> ranges_;
    std::vector<Counts> counts_; // of the folders and the root, by Node::countsAt
    // Leaves (entries without children) below or at each entry, and how many of them ticked.
    std::vector<std::uint32_t> leaves_;
    std::vector<std::uint32_t> tickedLeaves_;
    std::vector<Piece> pieces_; // by pos
    std::int64_t chunkBytes_ = 1 << 20;
    std::vector<std::uint32_t> stamps_; // the apply() that last worked each entry out
    std::uint32_t stamp_ = 0;
    std::size_t lastWorkedOut_ = 0;
    RescueMap map_;
    std::vector<std::string> filesystems_;
    std::vector<std::string> notes_;
    std::string failure_;
};
