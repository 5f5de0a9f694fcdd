#pragma once

#include "copy_files.h"

#include <QString>

#include <span>
#include <string>
#include <vector>

// Which entries of a copy's files (CopyFiles) the Files page shows, and in which rows: all of
// them, or those of one state, or those whose name holds a text (a folder's name holding it
// shows what is below it), each with the folders on its way up. Worked out once for a filter
// and a text, in O(entries + bytes of the names); the rows then cost nothing to ask for.
class FilesView
{
public:
    using Entry = CopyFiles::Entry;

    enum class Filter { all, damaged, notReadYet };

    // Everything: the view asks the files themselves.
    FilesView() = default;

    FilesView(const CopyFiles& files, Filter filter, const QString& search);

    // True when it leaves nothing out: rows and rowOf are then the files' own.
    bool showsAll() const { return showsAll_; }
    Filter filter() const { return filter_; }

    // The entries shown in folder, in order.
    std::span<const Entry> rows(const CopyFiles& files, Entry folder) const
    {
        if (showsAll_)
            return files.children(folder);
        const Span& span = spans_[folder];
        return {rows_.data() + span.first, span.count};
    }

    // The row of a shown entry in its folder's rows.
    int rowOf(const CopyFiles& files, Entry entry) const
    {
        return showsAll_ ? files.row(entry) : rowOf_[entry];
    }

    // How many entries it shows, the folders on their way up included; count for all.
    std::size_t shownCount(const CopyFiles& files) const
    {
        return showsAll_ ? files.count() - 1 : rows_.size();
    }

    bool shows(Entry entry) const { return showsAll_ || rowOf_[entry] >= 0 || entry == 0; }

    // Whether the entry's own state is the one the filter wants (any, for all).
    static bool stateMatches(CopyFiles::State state, Filter filter);

private:
    struct Span
    {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };

    bool showsAll_ = true;
    Filter filter_ = Filter::all;
    std::vector<Span> spans_; // by entry
    std::vector<Entry> rows_;
    std::vector<int> rowOf_; // -1: not shown
};
