/*
 * Works out which entries of a copy's files a filter and a search text leave in view, and the row
 * of each. The constructor first marks the entries from the root down, then lays the shown
 * children of each folder side by side in one array, where a span per folder finds them. With no
 * filter and no text it builds nothing, and the files' own rows serve.
 */
#include "files_view.h"

#include <algorithm>
#include <string_view>

bool FilesView::stateMatches(CopyFiles::State state, Filter filter)
{
    switch (filter) {
    case Filter::all:
        return true;
    case Filter::damaged:
        return state == CopyFiles::State::damaged;
    case Filter::notReadYet:
        return state == CopyFiles::State::notReadYet;
    }
    return true;
}

FilesView::FilesView(const CopyFiles& files, Filter filter, const QString& search)
    : filter_(filter)
{
    const std::string needle = search.toCaseFolded().toUtf8().toStdString();
    showsAll_ = filter == Filter::all && needle.empty();
    if (showsAll_)
        return;
    const std::size_t count = files.count();
    const auto nameHolds = [&](Entry entry) { return files.nameHolds(entry, needle); };
    // From the root down: an entry is shown when its own state matches and its name, or a
    // folder's above it, holds the text; the folders on its way up are shown with it.
    std::vector<char> named(count, 0);
    std::vector<char> shown(count, 0);
    std::vector<Entry> down {0};
    named[0] = needle.empty();
    shown[0] = 1;
    while (!down.empty()) {
        const Entry folder = down.back();
        down.pop_back();
        for (const Entry entry : files.children(folder)) {
            named[entry] = named[folder] || nameHolds(entry);
            if (named[entry] && stateMatches(files.state(entry), filter)) {
                // Climbing stops at the first folder shown already, at the latest the root, marked
                // above. So each entry is marked once, however many matches lie below it.
                for (Entry up = entry; !shown[up]; up = files.parent(up))
                    shown[up] = 1;
            }
            if (!files.children(entry).empty())
                down.push_back(entry);
        }
    }
    // The root is in no folder's rows, so its rowOf_ stays -1 and shows() tests for it apart.
    spans_.assign(count, Span {});
    rowOf_.assign(count, -1);
    for (Entry folder = 0; folder < count; ++folder) {
        if (!shown[folder])
            continue;
        Span& span = spans_[folder];
        span.first = static_cast<std::uint32_t>(rows_.size());
        for (const Entry entry : files.children(folder)) {
            if (!shown[entry])
                continue;
            rowOf_[entry] = static_cast<int>(span.count++);
            rows_.push_back(entry);
        }
    }
}
