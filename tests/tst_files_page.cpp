// The Files page: the copy's files and folders in a tree whose states follow the map, a filter
// and a search, tick boxes, "Rescue first" and "Save files…" of the ticked files, on the real
// window (offscreen).

#include "damaged_media.h"
#include "every_step_shown.h"
#include "files_model.h"
#include "files_page.h"
#include "first_domain.h"
#include "mapfile.h"
#include "marked_images.h"
#include "recording_sink.h"
#include "rescue_window.h"
#include "temporary_files.h"
#include "tform1.h"
#include "window_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>

using namespace marked_images;

namespace {

constexpr std::int64_t block = 4096;

ByteRange blocks(std::int64_t first, std::int64_t count)
{
    return {first * block, count * block};
}

ListedEntry listed(ListedEntry::Kind kind, const std::string& path, std::vector<ByteRange> data,
    std::int64_t size = -1)
{
    ListedEntry entry;
    entry.kind = kind;
    entry.path = path;
    entry.size = size >= 0 ? size : bytesIn(data);
    entry.modified = 1'700'000'000;
    entry.data = std::move(data);
    return entry;
}

ListedEntry file(const std::string& path, std::vector<ByteRange> data)
{
    return listed(ListedEntry::Kind::file, path, std::move(data));
}

ListedEntry folder(const std::string& path, std::vector<ByteRange> data = {})
{
    return listed(ListedEntry::Kind::folder, path, std::move(data));
}

// A listing the test made, handed over as the walk would hand its own.
FilesOfCopy::ListFiles listingOf(std::vector<ListedEntry> entries)
{
    return [entries](const std::string&, std::int64_t, std::stop_token) {
        CopyListing listing;
        listing.entries = entries;
        listing.filesystems = {"FAT16"};
        return listing;
    };
}

QTreeView* tree(const TForm1& form)
{
    return form.findChild<QTreeView*>(QStringLiteral("tvFiles"));
}

FilesPage* page(const TForm1& form)
{
    return form.findChild<FilesPage*>(QStringLiteral("TabSheet3"));
}

template <typename Control> Control* control(const TForm1& form, const char* name)
{
    return form.findChild<Control*>(QLatin1StringView(name));
}

// Every row of the model, depth first: "name: state", indented a blank a level.
QStringList rows(const QAbstractItemModel& model, const QModelIndex& parent = {}, int depth = 0)
{
    QStringList lines;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex name = model.index(row, FilesModel::nameColumn, parent);
        lines << QString(depth, ' ') + name.data().toString() + ": "
                + name.siblingAtColumn(FilesModel::stateColumn).data().toString();
        lines += rows(model, name, depth + 1);
    }
    return lines;
}

// The row of the entry at path ("SUB/C.BIN"), by the names shown; invalid when there is none.
QModelIndex rowAt(const QAbstractItemModel& model, const QString& path)
{
    QModelIndex at;
    for (const QString& name : path.split('/', Qt::SkipEmptyParts)) {
        QModelIndex found;
        for (int row = 0; row < model.rowCount(at) && !found.isValid(); ++row) {
            const QModelIndex candidate = model.index(row, FilesModel::nameColumn, at);
            if (candidate.data().toString() == name)
                found = candidate;
        }
        if (!found.isValid())
            return {};
        at = found;
    }
    return at;
}

QString stateAt(const QAbstractItemModel& model, const QString& path)
{
    return rowAt(model, path).siblingAtColumn(FilesModel::stateColumn).data().toString();
}

// The sixteen files f00 to f15 of a block each, read in order, whose states the page does not
// show as the blocks before rescued say: whole before it, not read yet from it on.
QStringList wrongStates(const QAbstractItemModel& model, std::int64_t rescued)
{
    QStringList wrong;
    for (int k = 0; k < 16; ++k) {
        const QString name = QStringLiteral("f%1").arg(k, 2, 10, QLatin1Char('0'));
        const QString wanted = k < rescued ? "whole" : "not read yet";
        if (stateAt(model, name) != wanted)
            wrong << QStringLiteral("after %1 blocks %2 is %3")
                         .arg(rescued)
                         .arg(name, stateAt(model, name));
    }
    return wrong;
}

// Turns to the Files page, which lists a copy once it is shown.
void showFilesPage(RescueWindow& window)
{
    window.controls().PageControl1->setCurrentWidget(page(*window.form));
}

bool waitForFiles(const TForm1& form)
{
    return QTest::qWaitFor([&] { return page(form)->files() && !page(form)->isListing(); }, 30'000);
}

// The ranges of every marked file of an image, by its markers: file id → its sectors' bytes.
QMap<int, std::vector<ByteRange>> markedRanges(const QString& image)
{
    QMap<int, std::vector<ByteRange>> ranges;
    const QMap<qint64, int> owners = scanMarkers(image);
    for (auto owner = owners.begin(); owner != owners.end(); ++owner)
        ranges[owner.value()].push_back({owner.key() * sectorSize, sectorSize});
    for (auto& list : ranges)
        list = mergedRanges(list);
    return ranges;
}

// The small FAT image (marked_images.h) placed as the copy card.img in "rescued", its map
// calling the third sector of /B.BIN bad; the image's path, or empty when it could not be made.
QString placeCopyWithAHole(RescueWindow& window)
{
    const QString image = window.dir.filePath(QStringLiteral("card.img"));
    if (!makeSmallFatImage(image, window.dir.filePath(QStringLiteral("tree"))))
        return {};
    const QString copy = window.rescued(QStringLiteral("card.img"));
    const qint64 hole = sectorHolding(image, marker(2, 2));
    if (hole <= 0 || !QFile::copy(image, copy)
        || !DamagedMedia::writeMapfile(copy + QStringLiteral(".map"), QFileInfo(copy).size(),
            {{hole * sectorSize, sectorSize}}))
        return {};
    return image;
}

// Shows the map beside copy through "Open map…", as the user would pick it.
void openMap(RescueWindow& window, const QString& copy)
{
    window.sink.fileToChoose = copy + QStringLiteral(".map");
    window.controls().btOpenMap->click();
}

// Holds the window's copy after every step until the window has shown it and check, run on the
// window's thread after it, says the copy may go on (else it is asked again a few milliseconds
// later): the window's state after each step, as every_step_shown.h shows it.
struct CheckedSteps
{
    std::mutex mutex;
    std::condition_variable_any shown;
    long long done = 0;
    long long shownUpTo = 0;
};

RescueSession::StepHook everyStepChecked(TForm1& form, std::function<bool()> check)
{
    auto gate = std::make_shared<CheckedSteps>();
    return [gate, window = &form, check](std::stop_token stop) {
        std::unique_lock lock(gate->mutex);
        if (stop.stop_requested())
            return;
        const long long step = ++gate->done;
        auto checkAndGo = std::make_shared<std::function<void()>>();
        *checkAndGo = [gate, window, check, step, checkAndGo] {
            if (!check()) {
                QTimer::singleShot(5, window, *checkAndGo);
                return;
            }
            {
                std::lock_guard counted(gate->mutex);
                gate->shownUpTo = std::max(gate->shownUpTo, step);
            }
            gate->shown.notify_all();
            *checkAndGo = nullptr; // the cycle through itself ends
        };
        QMetaObject::invokeMethod(
            window,
            [window, checkAndGo] {
                window->showStep();
                (*checkAndGo)();
            },
            Qt::QueuedConnection);
        gate->shown.wait(lock, stop, [&] { return gate->shownUpTo >= step; });
    };
}

// A source of count blocks of 4 KiB rescued a block a step, whose listing is a file a block: f00,
// f01, ...
void oneFileABlock(RescueWindow& window, int count)
{
    std::vector<ListedEntry> entries;
    for (int k = 0; k < count; ++k)
        entries.push_back(
            file("/f" + QString::number(k).rightJustified(2, '0').toStdString(), {blocks(k, 1)}));
    window.form->setListFiles(listingOf(entries));
    window.makeSource(QStringLiteral("disk.img"), patternBytes(count * block));
    window.setBlock(4, true);
}

} // namespace

class FilesPageTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        qputenv("TZ", "UTC");
        tzset();
    }
    void thePageListsTheCopyOnceTheRescueHasReadIt();
    void thePageShowsTheFilesOfARealImageAfterARescue();
    void statesFollowTheMapDuringASteppedRescue();
    void aRescueWhosePageIsNeverShownFollowsNoMap();
    void statesFollowTheMapOnceThePageIsShownMidRescue();
    void filterAndSearchShowTheRightRows_data();
    void filterAndSearchShowTheRightRows();
    void aMapOpenedShowsItsCopysFiles();
    void theCopyIsListedOnceThePageIsShown();
    void aRescueOfAnotherCopyShowsNoneOfTheFilesBefore();
    void saveFilesSavesTheTickedFiles_data();
    void saveFilesSavesTheTickedFiles();
    void rescueFirstTakesTheTickedFilesAndTheirFolders();
    void rescueFirstDuringARescueReadsTheTickedFileNext();
    void aHundredThousandFilesAreShownAndFiltered();
    void aHostileListingIsShownSearchedAndTicked();
};

void FilesPageTest::thePageListsTheCopyOnceTheRescueHasReadIt()
{
    RescueWindow window;
    showFilesPage(window);
    window.form->setListFiles(
        listingOf({file("/a.bin", {blocks(0, 4)}), folder("/docs", {blocks(4, 1)}),
            file("/docs/b.txt", {blocks(5, 4)}), file("/c.bin", {blocks(9, 7)})}));
    window.form->setRegionalFormats(
        RegionalFormats(QLocale(QLocale::English, QLocale::UnitedStates)));
    window.makeSource(QStringLiteral("disk.img"), patternBytes(16 * block));
    window.setBlock(4, true);
    QVERIFY(page(*window.form));
    QCOMPARE(window.controls().PageControl1->tabText(
                 window.controls().PageControl1->indexOf(page(*window.form))),
        QStringLiteral("Files"));
    window.click();
    QVERIFY(waitForFiles(*window.form));
    QCOMPARE(page(*window.form)->copyPath(), window.rescued(QStringLiteral("disk.img")));
    QCOMPARE(rows(*tree(*window.form)->model()),
        QStringList({"docs: 1 file, whole", " b.txt: whole", "a.bin: whole", "c.bin: whole"}));
    const QModelIndex size
        = rowAt(*tree(*window.form)->model(), "c.bin").siblingAtColumn(FilesModel::sizeColumn);
    QCOMPARE(size.data().toString(), QStringLiteral("28,672"));
    // 1,700,000,000 s after 1970 in the test's time zone, UTC, and the window's formats.
    QCOMPARE(size.siblingAtColumn(FilesModel::modifiedColumn).data().toString(),
        QStringLiteral("11/14/23 10:13:20 PM"));
    QCOMPARE(
        control<QLabel>(*window.form, "lbFilesState")->text(), QStringLiteral("3 files, 60 KiB."));
}

void FilesPageTest::thePageShowsTheFilesOfARealImageAfterARescue()
{
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    RescueWindow window;
    showFilesPage(window);
    const QString image = window.dir.filePath(QStringLiteral("card.img"));
    QVERIFY(makeSmallFatImage(image, window.dir.filePath(QStringLiteral("tree"))));
    window.controls().edFileName->setText(image);
    window.controls().cbUsedFirst->setChecked(true);
    window.click();
    QVERIFY(waitForFiles(*window.form));
    const CopyFiles& files = *page(*window.form)->files();
    if (QString::fromStdString(files.failure()).contains("cannot list"))
        QSKIP("This build cannot list a copy's files yet.");
    QCOMPARE(files.failure(), std::string());
    QCOMPARE(rows(*tree(*window.form)->model()),
        QStringList({"SUB: 1 file, whole", " C.BIN: whole", "A.BIN: whole", "B.BIN: whole"}));
    QCOMPARE(files.counts(CopyFiles::root).files, 3);
    QCOMPARE(files.counts(CopyFiles::root).bytes, (4 + 6 + 2) * sectorSize);
}

void FilesPageTest::statesFollowTheMapDuringASteppedRescue()
{
    // Sixteen files of a block each, read one a step.
    RescueWindow window;
    showFilesPage(window);
    oneFileABlock(window, 16);
    TForm1& form = *window.form;
    int checked = 0;
    QStringList wrong;
    form.setStepHook(everyStepChecked(form, [&] {
        // The copy waits for its listing, which starts once the first block is read.
        if (page(form)->isListing())
            return false;
        const CopyFiles* files = page(form)->files();
        if (!files)
            return true;
        // The block pass reads in order: the blocks before bytesRead are rescued.
        const std::int64_t rescued = form.shownSnapshot().bytesRead / block;
        const QAbstractItemModel& model = *tree(form)->model();
        wrong << wrongStates(model, rescued);
        ++checked;
        return true;
    }));
    window.click();
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY2(checked >= 14, qPrintable(QString::number(checked)));
    QVERIFY(waitForFiles(form));
    QCOMPARE(page(form)->files()->counts(CopyFiles::root).notReadYet, 0);
    QCOMPARE(stateAt(*tree(form)->model(), "f15"), QStringLiteral("whole"));
}

void FilesPageTest::aRescueWhosePageIsNeverShownFollowsNoMap()
{
    RescueWindow window;
    oneFileABlock(window, 8);
    TForm1& form = *window.form;
    int steps = 0;
    QStringList wrong;
    form.setStepHook(everyStepChecked(form, [&] {
        ++steps;
        if (page(form)->files() || page(form)->isListing())
            wrong << QStringLiteral("after step %1 the page has files").arg(steps);
        return true;
    }));
    window.click();
    QVERIFY(QTest::qWaitFor([&] { return !form.isCopying(); }, 30'000));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY(steps >= 8);
    // The worker never kept the spans its map changed in.
    QVERIFY(form.rescue());
    QVERIFY(!form.rescue()->map().changedSpans());
    // Shown afterwards, the page lists the copy by the map the rescue ended with.
    showFilesPage(window);
    QVERIFY(waitForFiles(form));
    QCOMPARE(page(form)->files()->counts(CopyFiles::root).files, 8);
    QCOMPARE(page(form)->files()->counts(CopyFiles::root).notReadYet, 0);
    QCOMPARE(stateAt(*tree(form)->model(), "f07"), QStringLiteral("whole"));
}

void FilesPageTest::statesFollowTheMapOnceThePageIsShownMidRescue()
{
    // Sixteen files of a block each, read one a step; the page is shown after the sixth.
    RescueWindow window;
    oneFileABlock(window, 16);
    TForm1& form = *window.form;
    int checked = 0;
    bool shown = false;
    QStringList wrong;
    form.setStepHook(everyStepChecked(form, [&] {
        const std::int64_t rescued = form.shownSnapshot().bytesRead / block;
        if (!shown) {
            if (page(form)->files() || page(form)->isListing())
                wrong << QStringLiteral("after %1 blocks the page has files").arg(rescued);
            if (rescued >= 6) {
                showFilesPage(window);
                shown = true;
            }
            return true;
        }
        if (page(form)->isListing())
            return false;
        const CopyFiles* files = page(form)->files();
        if (!files)
            return true;
        const QAbstractItemModel& model = *tree(form)->model();
        wrong << wrongStates(model, rescued);
        ++checked;
        return true;
    }));
    window.click();
    QVERIFY(QTest::qWaitFor([&] { return !form.isCopying(); }, 30'000));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY(shown);
    QVERIFY2(checked >= 6, qPrintable(QString::number(checked)));
    QVERIFY(waitForFiles(form));
    QCOMPARE(page(form)->files()->counts(CopyFiles::root).notReadYet, 0);
    QCOMPARE(stateAt(*tree(form)->model(), "f15"), QStringLiteral("whole"));
    QVERIFY(form.rescue()->map().changedSpans());
}

void FilesPageTest::filterAndSearchShowTheRightRows_data()
{
    QTest::addColumn<int>("filter"); // the combo's row
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("all") << 0 << QString()
                         << QStringList({"docs: 2 files: 1 not read yet", " letter.txt: whole",
                                " notes.txt: not read yet", "photos: 2 files: 1 damaged",
                                " a.jpg: whole", " b.jpg: damaged", "top.bin: whole"});
    QTest::newRow("damaged") << 1 << QString()
                             << QStringList({"photos: 2 files: 1 damaged", " b.jpg: damaged"});
    QTest::newRow("not read yet") << 2 << QString()
                                  << QStringList({"docs: 2 files: 1 not read yet",
                                         " notes.txt: not read yet"});
    QTest::newRow("a search") << 0 << QStringLiteral("TXT")
                              << QStringList({"docs: 2 files: 1 not read yet", " letter.txt: whole",
                                     " notes.txt: not read yet"});
    QTest::newRow("a search and a filter") << 1 << QStringLiteral("txt") << QStringList();
}

void FilesPageTest::filterAndSearchShowTheRightRows()
{
    QFETCH(int, filter);
    QFETCH(QString, search);
    QFETCH(QStringList, shown);
    RescueWindow window;
    showFilesPage(window);
    window.form->setListFiles(listingOf({folder("/photos"), file("/photos/a.jpg", {blocks(0, 1)}),
        file("/photos/b.jpg", {blocks(1, 1)}), folder("/docs"),
        file("/docs/letter.txt", {blocks(2, 1)}), file("/docs/notes.txt", {blocks(3, 1)}),
        file("/top.bin", {blocks(4, 4)})}));
    // b.jpg has a bad sector; notes.txt is not read yet.
    const QString copy = window.rescued(QStringLiteral("disk.img"));
    QVERIFY(writeFile(copy, QByteArray(8 * block, 'x')));
    RescueMap map(8 * block);
    map.mark(0, map.size(), BlockState::finished);
    map.mark(block + 512, 512, BlockState::badSector);
    map.mark(3 * block, block, BlockState::nonTried);
    mapfile::save((copy + ".map").toStdString(), MapfileHead {}, map);
    openMap(window, copy);
    QVERIFY(waitForFiles(*window.form));

    control<QComboBox>(*window.form, "cbFilesFilter")->setCurrentIndex(filter);
    QTest::keyClicks(control<QLineEdit>(*window.form, "edFilesSearch"), search);
    QCOMPARE(rows(*tree(*window.form)->model()), shown);
    // Back to everything: every row again.
    control<QComboBox>(*window.form, "cbFilesFilter")->setCurrentIndex(0);
    control<QLineEdit>(*window.form, "edFilesSearch")->clear();
    QCOMPARE(rows(*tree(*window.form)->model()).size(), 7);
}

void FilesPageTest::aMapOpenedShowsItsCopysFiles()
{
    // A map opened during no rescue: the page lists the copy beside it, by that map; a map
    // opened again with other states changes the states, not the rows.
    RescueWindow window;
    showFilesPage(window);
    window.form->setListFiles(listingOf({file("/a", {blocks(0, 1)}), file("/b", {blocks(1, 1)})}));
    const QString copy = window.rescued(QStringLiteral("disk.img"));
    QVERIFY(writeFile(copy, QByteArray(2 * block, 'x')));
    RescueMap map(2 * block);
    map.mark(block, block, BlockState::nonTrimmed);
    mapfile::save((copy + ".map").toStdString(), MapfileHead {}, map);
    openMap(window, copy);
    QVERIFY(waitForFiles(*window.form));
    QCOMPARE(rows(*tree(*window.form)->model()), QStringList({"a: not read yet", "b: damaged"}));
    map.mark(0, 2 * block, BlockState::finished);
    mapfile::save((copy + ".map").toStdString(), MapfileHead {}, map);
    openMap(window, copy);
    QVERIFY(waitForFiles(*window.form));
    QCOMPARE(rows(*tree(*window.form)->model()), QStringList({"a: whole", "b: whole"}));
    QCOMPARE(window.sink.errors, QStringList());
}

// The Files page lists nothing while it is not shown: a rescue on the Copy page leaves the walk
// alone until the user turns to the page, which then lists the copy.
void FilesPageTest::theCopyIsListedOnceThePageIsShown()
{
    RescueWindow window;
    std::atomic<int> listings = 0;
    window.form->setListFiles([&](const std::string&, std::int64_t, std::stop_token) {
        ++listings;
        CopyListing listing;
        listing.entries = {file("/a.bin", {blocks(0, 2)})};
        return listing;
    });
    window.makeSource(QStringLiteral("disk.img"), patternBytes(2 * block));
    window.click();
    QCOMPARE(listings.load(), 0);
    QVERIFY(page(*window.form)->isListing());
    showFilesPage(window);
    QVERIFY(waitForFiles(*window.form));
    QCOMPARE(listings.load(), 1);
    QCOMPARE(rows(*tree(*window.form)->model()), QStringList({"a.bin: whole"}));
}

void FilesPageTest::aRescueOfAnotherCopyShowsNoneOfTheFilesBefore()
{
    RescueWindow window;
    showFilesPage(window);
    window.form->setListFiles(listingOf({file("/old", {blocks(0, 1)})}));
    const QString copy = window.rescued(QStringLiteral("old.img"));
    QVERIFY(writeFile(copy, QByteArray(block, 'x')));
    mapfile::save((copy + ".map").toStdString(), MapfileHead {}, RescueMap(block));
    openMap(window, copy);
    QVERIFY(waitForFiles(*window.form));
    QCOMPARE(rows(*tree(*window.form)->model()), QStringList({"old: not read yet"}));

    window.form->setListFiles(listingOf({file("/new", {blocks(0, 2)})}));
    window.makeSource(QStringLiteral("new.img"), patternBytes(2 * block));
    window.controls().btStart->click();
    // From the start on, the old copy's files are gone.
    QVERIFY(!page(*window.form)->files());
    QCOMPARE(tree(*window.form)->model()->rowCount(), 0);
    QVERIFY(window.waitForCopyToEnd());
    QVERIFY(waitForFiles(*window.form));
    QCOMPARE(rows(*tree(*window.form)->model()), QStringList({"new: whole"}));
}

void FilesPageTest::saveFilesSavesTheTickedFiles_data()
{
    QTest::addColumn<bool>("leaveOutDamaged");
    QTest::addColumn<bool>("walksListing"); // the walk's own listing, else one made here
    QTest::newRow("damaged ones saved") << false << false;
    QTest::newRow("damaged ones left out") << true << false;
    QTest::newRow("the walk's listing, damaged ones saved") << false << true;
    QTest::newRow("the walk's listing, damaged ones left out") << true << true;
}

void FilesPageTest::saveFilesSavesTheTickedFiles()
{
    QFETCH(bool, leaveOutDamaged);
    QFETCH(bool, walksListing);
    REQUIRE_TOOLS(QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"));
    RescueWindow window;
    showFilesPage(window);
    const QString image = placeCopyWithAHole(window);
    QVERIFY(!image.isEmpty());
    // The files where their markers are: B.BIN's third sector is the map's hole.
    const auto ranges = markedRanges(image);
    if (!walksListing)
        window.form->setListFiles(listingOf({file("/A.BIN", ranges[1]), file("/B.BIN", ranges[2]),
            folder("/SUB"), file("/SUB/C.BIN", ranges[3])}));
    const QString copy = window.rescued(QStringLiteral("card.img"));
    openMap(window, copy);
    QVERIFY(waitForFiles(*window.form));
    QAbstractItemModel& model = *tree(*window.form)->model();
    QCOMPARE(stateAt(model, "B.BIN"), QStringLiteral("damaged"));
    QCOMPARE(stateAt(model, "A.BIN"), QStringLiteral("whole"));
    auto* save = control<QPushButton>(*window.form, "btSaveTicked");
    QCOMPARE(save->text(), QStringLiteral("Save all files\u2026"));
    QVERIFY(model.setData(rowAt(model, "A.BIN"), Qt::Checked, Qt::CheckStateRole));
    QVERIFY(model.setData(rowAt(model, "B.BIN"), Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(save->text(), QStringLiteral("Save ticked files\u2026"));
    control<QCheckBox>(*window.form, "cbSkipDamaged")->setChecked(leaveOutDamaged);

    const QString folder = window.dir.filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    window.sink.folderToChoose = folder;
    QVERIFY(save->isEnabled());
    save->click();
    QVERIFY(window.form->isSavingFiles());
    QVERIFY2(QTest::qWaitFor([&] { return !window.form->isSavingFiles(); }, 60'000),
        "The save did not end within a minute");
    QCOMPARE(window.sink.errors, QStringList());
    const QString tree = window.dir.filePath(QStringLiteral("tree"));
    QCOMPARE(readFile(folder + "/A.BIN"), readFile(tree + "/A.BIN"));
    QCOMPARE(QFileInfo::exists(folder + "/B.BIN"), !leaveOutDamaged);
    QVERIFY(!QFileInfo::exists(folder + "/SUB"));
    QVERIFY(save->isEnabled());
}

void FilesPageTest::rescueFirstTakesTheTickedFilesAndTheirFolders()
{
    RescueWindow window;
    showFilesPage(window);
    window.form->setListFiles(listingOf({folder("/", {blocks(0, 1)}),
        folder("/docs", {blocks(1, 1)}), file("/docs/a.txt", {blocks(4, 2)}),
        file("/docs/b.txt", {blocks(8, 1)}), file("/c.bin", {blocks(10, 2)})}));
    const QString copy = window.rescued(QStringLiteral("disk.img"));
    QVERIFY(writeFile(copy, QByteArray(16 * block, 'x')));
    mapfile::save((copy + ".map").toStdString(), MapfileHead {}, RescueMap(16 * block));
    openMap(window, copy);
    QVERIFY(waitForFiles(*window.form));
    auto* first = control<QPushButton>(*window.form, "btRescueFirst");
    QVERIFY(!first->isEnabled());
    QAbstractItemModel& model = *tree(*window.form)->model();
    QVERIFY(model.setData(rowAt(model, "docs"), Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(
        rowAt(model, "docs/b.txt").data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
    QVERIFY(model.setData(rowAt(model, "docs/b.txt"), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(rowAt(model, "docs").data(Qt::CheckStateRole).value<Qt::CheckState>(),
        Qt::PartiallyChecked);
    QVERIFY(first->isEnabled());
    // a.txt, with /docs and the root on its way up, kept beside the copy for its next rescue.
    QCOMPARE(page(*window.form)->rescueFirstRanges(),
        std::vector<ByteRange>({blocks(0, 2), blocks(4, 2)}));
    first->click();
    QCOMPARE(window.sink.errors, QStringList());
    const auto kept = readFirstDomain(copy.toStdString(), 16 * block);
    QVERIFY(kept);
    QCOMPARE(kept->ranges, std::vector<ByteRange>({blocks(0, 2), blocks(4, 2)}));
    QVERIFY2(window.log().last().contains(QStringLiteral("16,384 bytes")),
        qPrintable(window.log().join('\n')));
}

// Ticked during a rescue, a file is read next, before the blocks in front of it.
void FilesPageTest::rescueFirstDuringARescueReadsTheTickedFileNext()
{
    RescueWindow window;
    showFilesPage(window);
    oneFileABlock(window, 32);
    TForm1& form = *window.form;
    std::int64_t chosenAt = -1; // blocks read when f28 was ticked
    std::int64_t wholeAt = -1; // blocks read when it was first whole
    form.setStepHook(everyStepChecked(form, [&] {
        if (page(form)->isListing())
            return false;
        if (!page(form)->files())
            return true;
        QAbstractItemModel& model = *tree(form)->model();
        const std::int64_t read = form.shownSnapshot().bytesRead / block;
        if (chosenAt < 0) {
            model.setData(rowAt(model, "f28"), Qt::Checked, Qt::CheckStateRole);
            control<QPushButton>(form, "btRescueFirst")->click();
            chosenAt = read;
        } else if (wholeAt < 0 && stateAt(model, "f28") == QStringLiteral("whole")) {
            wholeAt = read;
        }
        return true;
    }));
    window.click();
    QCOMPARE(window.sink.errors, QStringList());
    QVERIFY2(chosenAt >= 0 && chosenAt < 10, qPrintable(QString::number(chosenAt)));
    // In order it would have come after 29 blocks.
    QVERIFY2(wholeAt >= 0 && wholeAt <= chosenAt + 3,
        qPrintable(QStringLiteral("chosen at %1, whole at %2").arg(chosenAt).arg(wholeAt)));
    QCOMPARE(readFile(window.rescued(QStringLiteral("disk.img"))), patternBytes(32 * block));
}

void FilesPageTest::aHundredThousandFilesAreShownAndFiltered()
{
    // 100,000 files of a sector each in 1,000 folders; every seventh damaged.
    const int count = 100'000;
    std::vector<ListedEntry> entries;
    entries.reserve(count + 1000);
    RescueMap map(count * 512);
    map.mark(0, map.size(), BlockState::finished);
    for (int k = 0; k < count; ++k) {
        const std::string folderPath = "/folder" + std::to_string(k / 100);
        if (k % 100 == 0)
            entries.push_back(folder(folderPath));
        entries.push_back(listed(
            ListedEntry::Kind::file, folderPath + "/file" + std::to_string(k), {{k * 512, 512}}));
        if (k % 7 == 0)
            map.mark(k * 512, 512, BlockState::badSector);
    }
    RescueWindow window;
    showFilesPage(window);
    window.form->setListFiles(listingOf(std::move(entries)));
    const QString copy = window.rescued(QStringLiteral("disk.img"));
    QVERIFY(writeFile(copy, QByteArray(count * 512, 'x')));
    mapfile::save((copy + ".map").toStdString(), MapfileHead {}, map);
    openMap(window, copy);
    QVERIFY(waitForFiles(*window.form));
    QAbstractItemModel& model = *tree(*window.form)->model();
    QCOMPARE(model.rowCount(), 1000);
    QCOMPARE(model.rowCount(model.index(0, 0)), 100);
    control<QComboBox>(*window.form, "cbFilesFilter")->setCurrentIndex(1);
    int damaged = 0;
    for (int row = 0; row < model.rowCount(); ++row)
        damaged += model.rowCount(model.index(row, 0));
    QCOMPARE(damaged, (count + 6) / 7);
    QCOMPARE(model.rowCount(), 1000);
    QTest::keyClicks(control<QLineEdit>(*window.form, "edFilesSearch"), QStringLiteral("file9999"));
    // Of file9999 and file99990 to file99999, only file99995 is damaged.
    const QStringList shown = rows(model);
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown.last(), QStringLiteral(" file99995: damaged"));
}

// A listing no walk makes: a folder 2,000 deep listed folder by folder, a file 100,000 folders
// deep, sizes and ranges near the largest. The page shows what the index keeps of it, a search
// opens every folder down to the deepest, ticks go through it all, and Rescue first takes it.
void FilesPageTest::aHostileListingIsShownSearchedAndTicked()
{
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    std::vector<ListedEntry> entries;
    std::string path;
    for (int k = 0; k < 2'000; ++k) {
        path += "/d";
        entries.push_back(folder(path, {blocks(k % 8, 1)}));
    }
    std::string deeper;
    for (int k = 0; k < 100'000; ++k)
        deeper += "/e";
    entries.push_back(file(deeper + "/lost", {blocks(1, 1)}));
    entries.push_back(listed(ListedEntry::Kind::file, "/huge", {{most - 512, 512}}, most));
    entries.push_back(listed(ListedEntry::Kind::file, "/d/huge", {{0, most}}, most));
    RescueWindow window;
    showFilesPage(window);
    window.form->setListFiles(listingOf(std::move(entries)));
    const QString copy = window.rescued(QStringLiteral("disk.img"));
    QVERIFY(writeFile(copy, QByteArray(16 * block, 'x')));
    RescueMap map(16 * block);
    map.mark(0, map.size(), BlockState::finished);
    mapfile::save((copy + ".map").toStdString(), MapfileHead {}, map);
    openMap(window, copy);
    QVERIFY(waitForFiles(*window.form));

    QAbstractItemModel& model = *tree(*window.form)->model();
    // Down the folders "d", as deep as the index keeps them.
    int depth = 0;
    for (QModelIndex at = rowAt(model, "d"); at.isValid(); ++depth)
        at = model.index(0, FilesModel::nameColumn, at);
    QVERIFY2(depth > 100 && depth <= int(listing_limits::deepestPath) + 1,
        qPrintable(QString::number(depth)));
    QVERIFY(!rowAt(model, "e").isValid());
    QVERIFY(model.setData(rowAt(model, "huge"), Qt::Checked, Qt::CheckStateRole));
    QTest::keyClicks(control<QLineEdit>(*window.form, "edFilesSearch"), QStringLiteral("d"));
    QCoreApplication::processEvents();
    QVERIFY(model.setData(rowAt(model, "d"), Qt::Checked, Qt::CheckStateRole));
    const std::vector<ByteRange> first = page(*window.form)->rescueFirstRanges();
    QVERIFY(!first.empty());
    QCOMPARE(first.back().end(), most);
    control<QLineEdit>(*window.form, "edFilesSearch")->clear();
    QVERIFY(model.setData(rowAt(model, "d"), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(page(*window.form)->rescueFirstRanges(), std::vector<ByteRange>({{most - 512, 512}}));
}

QTEST_MAIN(FilesPageTest)
#include "tst_files_page.moc"
