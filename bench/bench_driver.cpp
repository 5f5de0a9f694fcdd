/*
 * Times copies of generated sources made by the program's window, by its windowless mode and by dd
 * and ddrescue, then hands the figures to the report. Bench::run drives it all: it makes the
 * sources, plans jobs that refer to them by index, and runs every job once per round. runOnce does
 * one copy and has it checked against the source's true content; window tools go through
 * runWindow, which starts this same program again and talks to it over its standard streams.
 * Display and damaged media must be settled before the jobs are planned, because a missing one
 * changes the plan. The results gather in one shared Report, printed after the big files are gone.
 */
#include "bench_driver.h"

#include "damaged_media.h"
#include "mapfile.h"
#include "pattern_file.h"
#include "private_display.h"
#include "report.h"
#include "timed_process.h"
#include "window_copy.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr std::int64_t kib = 1024;
// Used to turn a block size into ddrescue's count of sectors: 4 KiB gives 8, 100 KiB gives 200.
// Block sizes must be multiples of it, as the division drops any remainder.
constexpr std::int64_t sectorSize = 512; // ddrescue's default sector size, its -c unit

// Three bad ranges, 1 MiB in all, page-aligned (the kernel fails whole pages) but aligned to
// none of the block sizes, so that blocks straddle their edges.
const QList<DamagedMedia::Range> badRanges {
    {7180 * kib, 300 * kib},
    {29740 * kib, 400 * kib},
    {52252 * kib, 324 * kib},
};

// The text is passed as an argument and not as the format, so a percent sign in a path or an error
// message is printed as it is.
void progress(const QString& line)
{
    std::fprintf(stderr, "%s\n", qPrintable(line));
    std::fflush(stderr);
}

// Blocks for up to 10 seconds. A program that cannot be started also makes waitForFinished()
// return false, so it gives "(no answer)" too.
QString firstLineOf(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return QStringLiteral("(no answer)");
    return QString::fromLocal8Bit(process.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0);
}

// Takes the first processor's entry, as the others normally repeat it. The result is empty when
// the file cannot be opened or has no "model name" line, which some architectures leave out.
QString processorName()
{
    QFile info(QStringLiteral("/proc/cpuinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : info.readAll().split('\n')) {
        if (line.startsWith("model name"))
            return QString::fromLatin1(line.mid(line.indexOf(':') + 1).trimmed());
    }
    return {};
}

// The copies of one source at one block size, every tool in turn within a round.
struct Job
{
    // An index and not a pointer, because report_.sources may move its elements when another
    // source is appended.
    qsizetype source = 0; // in the report's sources
    int blockSize = 0;
    QList<Tool> tools;
};

// One object serves one call of run(): sources, jobs and samples are only ever appended, so a
// second call would add to the first one's.
class Bench
{
public:
    explicit Bench(const BenchOptions& options)
        : options_(options)
    { }

    int run();

private:
    bool prepareFolders();
    bool makeHealthySource();
    void makeResumedSource(const Source& healthy);
    void makeDamagedSource();
    void startDisplay();
    QString header() const;
    void planJobs(qsizetype healthy, qsizetype resumed, qsizetype damaged);
    void runRounds();
    void measureMemory();
    Sample runOnce(Tool tool, const Source& source, int blockSize);
    std::optional<WindowCopyResult> runWindow(Tool tool, const QString& sourcePath, int blockSize,
        Sample* sample, const std::function<void(const QString&)>& prepareCopy = {});
    QString copyPathFor(const QString& sourcePath) const;
    void clearCopies(const QString& sourcePath) const;
    void removeBigFiles();

    // Held by reference, so the caller's options must outlive the Bench.
    const BenchOptions& options_;
    QString sourcesFolder_;
    QString copiesFolder_;
    QString logsFolder_;
    QString mapfilePath_;
    // Null when there is no damaged source. That source's isReadable points into this object, so
    // it must stay alive until the last copy has been checked.
    std::unique_ptr<DamagedMedia> media_;
    // Null means that xcb is left out. Code that runs an xcb tool dereferences it without a test,
    // so such tools may be planned or run only while it is set.
    std::unique_ptr<PrivateDisplay> display_;
    QList<Job> jobs_;
    Report report_;
};

// Must come before anything is written, since it sets the folder members. It also changes the
// current folder, so any relative path used afterwards is resolved against the work folder.
// Folders that exist already are accepted.
bool Bench::prepareFolders()
{
    QDir work(options_.workFolder);
    sourcesFolder_ = work.filePath(QStringLiteral("sources"));
    copiesFolder_ = work.filePath(QStringLiteral("copies"));
    logsFolder_ = work.filePath(QStringLiteral("logs"));
    mapfilePath_ = work.filePath(QStringLiteral("ddrescue.map"));
    for (const QString& folder :
        {sourcesFolder_, copiesFolder_, logsFolder_, work.filePath(QStringLiteral("media"))}) {
        if (!QDir().mkpath(folder)) {
            progress(QStringLiteral("Cannot create the folder %1.").arg(folder));
            return false;
        }
    }
    // The window reads its settings file from the working folder: keep it out of the user's.
    QDir::setCurrent(options_.workFolder);
    return true;
}

// Every block of this source can be read, so the file serves as its own truth. A failure here ends
// the whole run, since the resumed source is built on this one.
bool Bench::makeHealthySource()
{
    Source source;
    source.label = QStringLiteral("healthy");
    source.path = QDir(sourcesFolder_).filePath(QStringLiteral("healthy.bin"));
    source.truthPath = source.path;
    source.size = options_.healthySize;
    source.readableBytes = source.size;
    source.isReadable = [](std::int64_t, std::int64_t) { return true; };
    progress(QStringLiteral("Writing the healthy source (%1 MiB)").arg(source.size >> 20));
    QString error;
    if (!writePatternFile(source.path, source.size, &error)) {
        progress(error);
        return false;
    }
    source.description
        = QStringLiteral("Healthy source: %1 MiB (%2 bytes) in the page cache, copies on %3 (%4)")
              .arg(source.size >> 20)
              .arg(source.size)
              .arg(QStorageInfo(copiesFolder_).fileSystemType(), copiesFolder_);
    report_.sources << source;
    return true;
}

// The healthy source again, resumed from a map of 100,000 bad sectors that a first pass left
// among rescued sectors at its start, the rest untried: the copy reads the rest in whole blocks
// as a fresh one does, with 200,000 ranges in its map and in the window's map view.
void Bench::makeResumedSource(const Source& healthy)
{
    constexpr std::int64_t badSectors = 100'000;
    constexpr std::int64_t sector = 512;
    // Two ranges for each bad sector and one untried tail: 200,001 in all, reserved up front.
    std::vector<MapRange> ranges;
    ranges.reserve(2 * badSectors + 1);
    std::int64_t at = 0;
    for (std::int64_t k = 0; k < badSectors; ++k) {
        ranges.push_back({at, sector, BlockState::finished});
        ranges.push_back({at + sector, sector, BlockState::badSector});
        at += 2 * sector;
    }
    // By now at is 100,000 * 1,024 = 102,400,000. With the default 1 GiB source the tail is
    // 971,341,824 bytes; healthySize must be above 102,400,000 for any tail to remain.
    ranges.push_back({at, healthy.size - at, BlockState::nonTried});
    // Shared, because the callback below is copied along with its Source, and each copy would
    // otherwise carry its own 200,001 ranges.
    auto saved = std::make_shared<Mapfile>();
    saved->map = RescueMap::fromRanges(ranges);
    saved->currentPos = at;

    // Path and truthPath stay those of the healthy source, so both sources use the same file name
    // in the copies folder. The label is what keeps their samples apart.
    Source source = healthy;
    source.label = QStringLiteral("resumed");
    // Size is what the timed copy has to read, not the size of the file, so that the speed is not
    // credited with bytes the first pass had already rescued.
    source.size = healthy.size - at;
    // What the copy holds in the end: all but the bad sectors the first pass left as zeros.
    source.readableBytes = healthy.size - badSectors * sector;
    // Limits the block check to what the timed copy reads. At 1 MiB blocks the tail starts inside
    // block 97, which is therefore not counted; the first counted block is 98, at 102,760,448. At
    // 4 KiB the tail starts exactly on block 25,000.
    source.isReadable = [at](std::int64_t offset, std::int64_t) { return offset >= at; };
    source.description
        = QStringLiteral("Resumed source: the healthy source with a map beside its copy that "
                         "holds %1 bad sectors among rescued bytes in its first %2 bytes (%3 "
                         "ranges); the copy reads the %4 bytes after them. MB/s count those.")
              .arg(badSectors)
              .arg(at)
              .arg(saved->map.rangeCount())
              .arg(source.size);
    // The copy holds what the first pass rescued, as a real one does: a resume refuses a map
    // that calls rescued more than its copy holds, or bytes the source no longer gives.
    source.prepareCopy = [saved, at, sourcePath = healthy.path](const QString& copyPath) {
        // Runs before every timed copy of this source, after clearCopies() has removed the last
        // one, so that each copy resumes from the same state. Truncating keeps nothing of an older
        // file.
        QFile copy(copyPath);
        QFile original(sourcePath);
        if (!copy.open(QIODevice::WriteOnly | QIODevice::Truncate))
            progress(QStringLiteral("Cannot create %1: %2").arg(copyPath, copy.errorString()));
        else if (!original.open(QIODevice::ReadOnly))
            progress(QStringLiteral("Cannot read %1: %2").arg(sourcePath, original.errorString()));
        else {
            for (std::int64_t done = 0; done < at;) {
                // Pieces of 1 MiB, then a last one of 688,128 bytes. Both sizes are multiples of
                // 1,024, so every piece starts on a rescued sector and its bad ones lie at 512,
                // 1,536 and so on. Another piece size must keep that.
                QByteArray piece = original.read(std::min<std::int64_t>(at - done, 1 << 20));
                // Every second sector is bad: a first pass left zeros there.
                for (qsizetype bad = sector; bad < piece.size(); bad += 2 * sector)
                    std::fill_n(
                        piece.data() + bad, std::min<qsizetype>(sector, piece.size() - bad), '\0');
                // An empty piece means a read error or an early end of the source. Without this
                // test done would stop growing and the loop would never end.
                if (piece.isEmpty() || copy.write(piece) != piece.size()) {
                    progress(
                        QStringLiteral("Cannot fill %1 from %2: %3")
                            .arg(copyPath, sourcePath,
                                piece.isEmpty() ? original.errorString() : copy.errorString()));
                    break;
                }
                done += piece.size();
            }
        }
        // QFile buffers what is written. Closing hands it to the kernel before the window, another
        // process, opens the copy.
        copy.close();
        // The map's name is the copy's plus ".map", the same one clearCopies() removes. save() may
        // throw, and the exception is turned into a progress line here so that it does not escape
        // into runWindow().
        try {
            mapfile::save(
                QFile::encodeName(copyPath + QStringLiteral(".map")).toStdString(), *saved);
        } catch (const std::exception& error) {
            progress(QString::fromLocal8Bit(error.what()));
        }
    };
    // healthy refers to an element of this same list, and appending may move the elements: it must
    // not be used after this line.
    report_.sources << source;
}

// Unlike the healthy source, this one is optional: a failure leaves a note in the report, adds no
// source and lets the run go on. It needs the media folder that prepareFolders() made.
void Bench::makeDamagedSource()
{
    const QString image = QDir(sourcesFolder_).filePath(QStringLiteral("damaged-image.bin"));
    QString error;
    progress(QStringLiteral("Writing the damaged source's image (%1 MiB)")
                 .arg(options_.damagedSize >> 20));
    if (!writePatternFile(image, options_.damagedSize, &error)) {
        report_.notes << QStringLiteral("No damaged source: ") + error;
        return;
    }
    // The image must be complete by now, since the media serves its bytes from it.
    media_ = std::make_unique<DamagedMedia>(
        QDir(options_.workFolder).filePath(QStringLiteral("media")), image, badRanges);
    if (!media_->isReady()) {
        report_.notes << QStringLiteral("No damaged source: ") + media_->whyNot();
        media_.reset();
        return;
    }
    Source source;
    source.label = QStringLiteral("damaged");
    source.path = media_->path();
    // The copy is compared with the image, as the bad ranges cannot be read through the mounted
    // path.
    source.truthPath = image;
    source.size = options_.damagedSize;
    std::int64_t unreadable = 0;
    // Counted by asking page by page over the source's own size, so a bad range beyond the end of
    // a smaller source adds nothing. At the default 64 MiB the three ranges add up to 300 + 400 +
    // 324 = 1,024 KiB, which leaves 66,060,288 readable bytes.
    for (std::int64_t page = 0; page < source.size; page += DamagedMedia::pageSize)
        unreadable += media_->isReadable(page, DamagedMedia::pageSize) ? 0 : DamagedMedia::pageSize;
    source.readableBytes = source.size - unreadable;
    // A plain pointer, because std::function needs a callable that can be copied and a unique_ptr
    // cannot be.
    DamagedMedia* media = media_.get();
    source.isReadable = [media](std::int64_t offset, std::int64_t length) {
        return media->isReadable(offset, length);
    };
    QStringList ranges;
    for (const DamagedMedia::Range& range : badRanges)
        ranges << QStringLiteral("%1 KiB +%2 KiB").arg(range.offset / kib).arg(range.length / kib);
    source.description
        = QStringLiteral("Damaged source: %1 MiB through nbdkit's ddrescue filter and nbdfuse, "
                         "real EIO on %2 bytes (%3)")
              .arg(source.size >> 20)
              .arg(unreadable)
              .arg(ranges.join(QStringLiteral(", ")));
    // Every tool then finds the readable pages in the page cache, the first as much as the last.
    const std::int64_t warmed = readThrough(source.path);
    // A difference means that the mount fails more or fewer bytes than planned, which would make
    // the figures misleading. It is noted and the source is still used.
    if (warmed != source.readableBytes)
        report_.notes << QStringLiteral(
            "Reading the damaged source through gave %1 bytes, %2 expected.")
                             .arg(warmed)
                             .arg(source.readableBytes);
    report_.sources << source;
}

// Must run before header() and planJobs(), which both look at display_ to decide whether xcb takes
// part.
void Bench::startDisplay()
{
    if (!options_.useXcb) {
        report_.notes << QStringLiteral("xcb left out (--no-xcb).");
        return;
    }
    display_ = std::make_unique<PrivateDisplay>();
    if (!display_->isReady()) {
        report_.notes << QStringLiteral("xcb left out: ") + display_->whyNot();
        // Dropped so that a null display_ is the one sign of "no xcb" that the other methods need
        // to test.
        display_.reset();
    }
}

// True when this machine hands freed memory back to its host (virtio-balloon free page
// reporting): page cache then comes partly from memory the host must back again, slower.
bool reportsFreePages()
{
    // Without the file the answer is false, and text that is not a number reads as 0, which is
    // false as well.
    QFile reported(QStringLiteral("/sys/module/page_reporting/parameters/reported_kib"));
    return reported.open(QIODevice::ReadOnly) && reported.readAll().trimmed().toLongLong() > 0;
}

// Starts dd and ddrescue to ask their versions. When only the window is measured their presence
// has not been checked, and the line may then say "(no answer)".
QString Bench::header() const
{
    QString text;
    text += QStringLiteral("Ombrix benchmark, %1\n")
                .arg(QDateTime::currentDateTime().toString(Qt::ISODate));
    text += QStringLiteral("machine: %1, %2 cores, Linux %3\n")
                .arg(processorName())
                .arg(sysconf(_SC_NPROCESSORS_ONLN))
                .arg(QSysInfo::kernelVersion());
    text += QStringLiteral("peers:   %1; %2\n")
                .arg(firstLineOf(QStringLiteral("dd"), {QStringLiteral("--version")}),
                    firstLineOf(QStringLiteral("ddrescue"), {QStringLiteral("--version")}));
    text += QStringLiteral("ours:    the window (TForm1) on the offscreen platform%1; Qt %2; timed "
                           "from the click on Start to the beep;\n"
                           "         one pass (trimming, scraping, retries and skipping off, as "
                           "ddrescue -n -N);\n"
                           "         the copy's data are flushed (fdatasync) before its map is "
                           "saved, inside that time;\n"
                           "         -nomap: the same window with its map area hidden;\n"
                           "         -pread: the same window reading through pread "
                           "(OMBRIX_NO_IO_URING=1);\n"
                           "         ours-nowindow: ombrix --no-window --no-used-first --no-trim "
                           "--retries 0 --block-size B SRC DST;\n"
                           "         ours-nowin-pread: the same reading through pread "
                           "(OMBRIX_NO_IO_URING=1)\n")
                .arg(display_ ? QStringLiteral(" and on xcb (Xvfb %1)").arg(display_->display())
                              : QString(),
                    QString::fromLatin1(qVersion()));
    text += QStringLiteral("commands: dd if=SRC of=DST bs=B conv=noerror,sync\n"
                           "          ddrescue -f -q -n -N -K 0 -c B/512 SRC DST [MAPFILE]\n"
                           "          (one pass, no trimming, no scraping, no skipping: every "
                           "block read once, in order)\n"
                           "each copy: the old copy (and mapfile) removed, sync, the copy (timed), "
                           "an fsync of the copy (timed apart);\n"
                           "          the tools take turns, the order rotating each round\n");
    if (reportsFreePages())
        text += QStringLiteral("note:    this machine hands freed memory back to its host (free "
                               "page reporting): a copy whose page "
                               "cache comes from handed-back memory runs up to 4x slower, so "
                               "single copies vary; trust the medians\n");
    return text;
}

// The window is given only the copies folder and names the copy itself, so this must agree with
// its choice: sources/healthy.bin becomes copies/healthy.bin.
QString Bench::copyPathFor(const QString& sourcePath) const
{
    return QDir(copiesFolder_).filePath(QFileInfo(sourcePath).fileName());
}

// Files that are not there are no error: the results of the removals are ignored.
void Bench::clearCopies(const QString& sourcePath) const
{
    QFile::remove(copyPathFor(sourcePath));
    // The window's map beside its copy: a copy that found one would take longer to start.
    QFile::remove(copyPathFor(sourcePath) + QStringLiteral(".map"));
    // ddrescue resumes from a mapfile it finds, so one left by a finished copy would leave the
    // next with nothing to read.
    QFile::remove(mapfilePath_);
    // A removed file's dirty pages are dropped; sync writes back whatever else is pending, so
    // no copy pays for the one before it.
    ::sync();
}

// Starts the window in a child process, waits for its ready line, sends "go" and parses the result
// it prints. Sample may be null, as it is for the memory figures. Returns nothing when the copy
// failed or its result cannot be trusted as a measurement.
std::optional<WindowCopyResult> Bench::runWindow(Tool tool, const QString& sourcePath,
    int blockSize, Sample* sample, const std::function<void(const QString&)>& prepareCopy)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (isXcb(tool)) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), display_->display());
    } else {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    // Removed for the other tools, so that a value inherited from the caller's environment cannot
    // switch them to pread.
    if (tool == Tool::WindowOffscreenPread)
        environment.insert(QStringLiteral("OMBRIX_NO_IO_URING"), QStringLiteral("1"));
    else
        environment.remove(QStringLiteral("OMBRIX_NO_IO_URING"));
    // The window's start-up is not timed, so QProcess's own start costs nothing here.
    QProcess process;
    process.setProcessEnvironment(environment);
    // The log is truncated at each start, so it holds the messages of this tool's latest run only.
    process.setStandardErrorFile(
        QDir(logsFolder_).filePath(toolName(tool) + QStringLiteral(".log")));
    process.start(options_.selfPath,
        windowCopyArguments({sourcePath, copiesFolder_, blockSize, !showsMap(tool)}));
    QByteArray output;
    // The ready line may arrive in pieces, hence the search in all the output so far. The 30
    // seconds apply to each wait, not to the whole start; the loop also ends when the child exits.
    while (!output.contains(windowReadyLine) && process.waitForReadyRead(30000))
        output += process.readAllStandardOutput();
    const bool ready = output.contains(windowReadyLine);
    double serverCpuAtStart = -1;
    if (ready) {
        // The child waits for "go" here, so the cleaning and its sync fall outside the timed copy.
        // prepareCopy must come after it, or its files would be removed.
        clearCopies(sourcePath);
        if (prepareCopy) {
            prepareCopy(copyPathFor(sourcePath));
            ::sync();
        }
        // Read just before the start signal, so that the painting of the window's start-up is not
        // counted.
        if (isXcb(tool))
            serverCpuAtStart = display_->serverCpuSeconds();
        process.write("go\n");
        process.closeWriteChannel();
    }
    // A 4 KiB copy of a big source through a slow display may take minutes.
    if (!process.waitForFinished(600000))
        process.kill();
    // After a kill this gives the process up to 5 seconds to end; when it has already ended it
    // returns at once.
    process.waitForFinished(5000);
    output += process.readAllStandardOutput();
    // The copy's process ends right after the beep and its fsync: the server's time until
    // then is the copy's painting, at a tick's (10 ms) grain.
    if (sample && serverCpuAtStart >= 0) {
        const double serverCpuAtEnd = display_->serverCpuSeconds();
        // Either reading may be negative, meaning unknown; the difference is then -1 as well and
        // not a false figure.
        sample->displayCpuSeconds = serverCpuAtEnd >= 0 ? serverCpuAtEnd - serverCpuAtStart : -1;
    }
    if (sample)
        sample->exitStatus = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    const auto result = parseWindowCopyResult(output);
    // Read errors alone do not fail a copy, since the damaged source is meant to cause them; they
    // are passed on in the result. Errors the window itself reported do, and so does any number of
    // beeps but one, as the beep ends the timing.
    if (!ready || !result || result->beeps != 1 || result->reportedErrors != 0) {
        progress(QStringLiteral("%1 failed; see %2").arg(toolName(tool), logsFolder_));
        return std::nullopt;
    }
    return result;
}

// One copy by one tool, from clearing the old one to checking the new one. ran is set only at the
// end, so an early return leaves it untouched and the caller prints "failed" for it.
Sample Bench::runOnce(Tool tool, const Source& source, int blockSize)
{
    Sample sample;
    const QString copyPath = copyPathFor(source.path);
    if (isWindow(tool)) {
        // No clearing here: runWindow() does it once the window is ready.
        const auto result = runWindow(tool, source.path, blockSize, &sample, source.prepareCopy);
        if (!result)
            return sample;
        sample.seconds = static_cast<double>(result->copyNanoseconds) / 1e9;
        sample.fsyncSeconds = static_cast<double>(result->fsyncNanoseconds) / 1e9;
        sample.fsyncCpuSeconds = static_cast<double>(result->fsyncCpuNanoseconds) / 1e9;
        sample.readErrors = result->readErrors;
        sample.userSeconds = static_cast<double>(result->userNanoseconds) / 1e9;
        sample.systemSeconds = static_cast<double>(result->systemNanoseconds) / 1e9;
        sample.windowThreadSeconds = static_cast<double>(result->windowThreadNanoseconds) / 1e9;
    } else {
        // These tools start copying as soon as they are launched, so the clearing has to come
        // first.
        clearCopies(source.path);
        QString program;
        QStringList arguments;
        const bool noWindow = tool == Tool::NoWindow || tool == Tool::NoWindowPread;
        if (noWindow) {
            // One pass, as the window and the peers make it; it flushes the copy before its
            // last map, inside its time, as the window does.
            program = options_.programPath;
            arguments = {QStringLiteral("--no-window"), QStringLiteral("--no-used-first"),
                QStringLiteral("--no-trim"), QStringLiteral("--retries"), QStringLiteral("0"),
                QStringLiteral("--block-size"), QString::number(blockSize), source.path, copyPath};
        } else if (tool == Tool::Dd) {
            program = QStringLiteral("dd");
            // With noerror,sync dd pads failed and short blocks with zeros, which keeps later
            // blocks at their offsets. The last block is padded too: 1 GiB at 100 KiB blocks gives
            // a copy 24,576 bytes longer than its source.
            arguments = {QStringLiteral("if=") + source.path, QStringLiteral("of=") + copyPath,
                QStringLiteral("bs=%1").arg(blockSize), QStringLiteral("conv=noerror,sync")};
        } else {
            program = QStringLiteral("ddrescue");
            arguments = {QStringLiteral("-f"), QStringLiteral("-q"), QStringLiteral("-n"),
                QStringLiteral("-N"), QStringLiteral("-K"), QStringLiteral("0"),
                QStringLiteral("-c"), QString::number(blockSize / sectorSize), source.path,
                copyPath};
            if (tool == Tool::DdrescueMapfile)
                arguments << mapfilePath_;
        }
        if (noWindow) {
            // The map beside the copy would make the next copy a resume.
            QFile::remove(copyPath + QStringLiteral(".map"));
            // clearCopies() does not remove this backup of the map, so it is done here, followed
            // by another sync.
            QFile::remove(copyPath + QStringLiteral(".map.bak"));
            ::sync();
        }
        // The program is spawned with this process's environment: the choice of reads goes
        // there for its run alone.
        if (tool == Tool::NoWindowPread)
            ::setenv("OMBRIX_NO_IO_URING", "1", 1);
        else
            ::unsetenv("OMBRIX_NO_IO_URING");
        const TimedRun run = runTimed(program, arguments,
            QDir(logsFolder_).filePath(toolName(tool) + QStringLiteral(".log")));
        ::unsetenv("OMBRIX_NO_IO_URING");
        if (!run.started) {
            progress(QStringLiteral("%1 did not start").arg(program));
            return sample;
        }
        sample.exitStatus = run.exitStatus;
        sample.seconds = run.seconds;
        sample.userSeconds = run.userSeconds;
        sample.systemSeconds = run.systemSeconds;
        // Timed here because these tools run apart from this code; the window measures its own
        // fsync and reports it. A failed one is stored as -1, not as a small negative time.
        const FsyncTime fsync = fsyncTimed(copyPath);
        sample.fsyncSeconds
            = fsync.nanoseconds < 0 ? -1 : static_cast<double>(fsync.nanoseconds) / 1e9;
        sample.fsyncCpuSeconds
            = fsync.cpuNanoseconds < 0 ? -1 : static_cast<double>(fsync.cpuNanoseconds) / 1e9;
    }
    // Comes after all the timing, as it reads the whole copy.
    sample.check = checkCopy(source.truthPath, copyPath, blockSize, source.isReadable);
    // Says that there is a copy to judge, not that it is right. The exit status is kept apart and
    // not tested, as dd ends with an error status after read errors even when it went on to the
    // end.
    sample.ran = sample.check.readable;
    return sample;
}

// The arguments are indices into report_.sources; a negative resumed or damaged leaves that source
// out. healthy needs no test, because the options that fill healthyBlocks are the same ones that
// make run() create that source.
void Bench::planJobs(qsizetype healthy, qsizetype resumed, qsizetype damaged)
{
    const bool xcb = display_ != nullptr;
    const QList<Tool> peers {Tool::Dd, Tool::Ddrescue, Tool::DdrescueMapfile};
    // The healthy copies also through pread and without a window, held to dd as well.
    const QList<Tool> healthyOnly {Tool::WindowOffscreenPread, Tool::NoWindow, Tool::NoWindowPread};
    QList<Tool> windows {Tool::WindowOffscreen};
    if (xcb)
        windows << Tool::WindowXcb;
    QList<Tool> hidden {Tool::WindowOffscreenNoMap};
    if (xcb)
        hidden << Tool::WindowXcbNoMap;

    QList<int> healthyBlocks;
    if (options_.healthyCopies)
        healthyBlocks = options_.blockSizes;
    // Joins both lists without duplicates: by default 4 KiB and 1 MiB are in both, so four jobs
    // result and not six. A size listed twice would be copied and reported twice.
    if (options_.mapViewCost) {
        for (int blockSize : options_.viewBlockSizes) {
            if (!healthyBlocks.contains(blockSize))
                healthyBlocks << blockSize;
        }
    }
    std::sort(healthyBlocks.begin(), healthyBlocks.end());
    for (int blockSize : healthyBlocks) {
        // Windows with the map shown and hidden share one job, so they take turns within a round.
        // With xcb and the default options the 4 KiB job has 2 + 3 + 3 + 2 = 10 tools, the 64 KiB
        // one 8.
        Job job {healthy, blockSize, windows};
        if (options_.healthyCopies && options_.blockSizes.contains(blockSize))
            job.tools << healthyOnly << peers;
        if (options_.mapViewCost && options_.viewBlockSizes.contains(blockSize))
            job.tools << hidden;
        jobs_ << job;
    }
    // Window tools only: runOnce() calls prepareCopy for them alone, so any other tool would copy
    // the source from its start.
    if (resumed >= 0) {
        for (int blockSize : options_.viewBlockSizes)
            jobs_ << Job {resumed, blockSize, windows + hidden};
    }
    if (damaged >= 0) {
        for (int blockSize : options_.blockSizes)
            jobs_ << Job {damaged, blockSize, windows + peers};
    }
    // The report's block sizes and tools are taken from the jobs, so it lists just what is run.
    // Tools sort by their enum values.
    for (const Job& job : jobs_) {
        if (!report_.blockSizes.contains(job.blockSize))
            report_.blockSizes << job.blockSize;
        for (Tool tool : job.tools) {
            if (!report_.tools.contains(tool))
                report_.tools << tool;
        }
    }
    std::sort(report_.blockSizes.begin(), report_.blockSizes.end());
    std::sort(report_.tools.begin(), report_.tools.end());
}

void Bench::runRounds()
{
    for (int round = 0; round < options_.rounds; ++round) {
        for (qsizetype j = 0; j < jobs_.size(); ++j) {
            const Job& job = jobs_[j];
            // Stays valid during the copies, which add samples but no sources.
            const Source& source = report_.sources[job.source];
            // The tools take turns; who goes first changes from round to round.
            QList<Tool> order = job.tools;
            // Job j starts j places further on, so jobs in one round do not all begin with the
            // same tool. Round index 1 and job 2 with 10 tools give 3: the fourth tool goes first.
            // The division needs a job with tools, which holds as every job includes the offscreen
            // window.
            const qsizetype shift = (round + j) % order.size();
            std::rotate(order.begin(), order.begin() + shift, order.end());
            QStringList line;
            for (Tool tool : order) {
                const Sample sample = runOnce(tool, source, job.blockSize);
                // Failed samples are stored as well, so each list has one entry per round.
                report_.samples[{source.label, job.blockSize, tool}] << sample;
                line << QStringLiteral("%1 %2 s").arg(toolName(tool),
                    sample.ran ? QString::number(sample.seconds, 'f', 3)
                               : QStringLiteral("failed"));
            }
            progress(
                QStringLiteral("round %1/%2 %3 %4: %5")
                    .arg(round + 1)
                    .arg(options_.rounds)
                    .arg(source.label, blockLabel(job.blockSize), line.join(QStringLiteral(", "))));
        }
    }
}

// Writes its own sources and uses neither jobs_ nor rounds: each combination is copied once. A
// size whose source cannot be written is noted and skipped.
void Bench::measureMemory()
{
    for (std::int64_t size : options_.memorySizes) {
        const QString path
            = QDir(sourcesFolder_).filePath(QStringLiteral("memory-%1MiB.bin").arg(size >> 20));
        progress(QStringLiteral("Writing a %1 MiB source for the memory figures").arg(size >> 20));
        QString error;
        if (!writePatternFile(path, size, &error)) {
            report_.notes
                << QStringLiteral("No memory figure for %1 MiB: %2").arg(size >> 20).arg(error);
            continue;
        }
        for (int blockSize : {4 * 1024, 1024 * 1024}) {
            for (Tool tool : {Tool::WindowOffscreen, Tool::WindowXcb}) {
                if (isXcb(tool) && !display_)
                    continue;
                // No sample is wanted, only the peaks the window reports: the one before the
                // click, to compare with, and the one of the whole run.
                const auto result = runWindow(tool, path, blockSize, nullptr);
                if (result)
                    report_.memory << MemorySample {
                        size, blockSize, tool, result->peakKibBeforeClick, result->peakKib};
                progress(QStringLiteral("memory %1 MiB %2 %3: %4 KiB")
                             .arg(size >> 20)
                             .arg(blockLabel(blockSize), toolName(tool))
                             .arg(result ? result->peakKib : -1));
            }
        }
        // Removed even with keepFiles, so that the sources and copies of two sizes never take up
        // space together.
        QFile::remove(copyPathFor(path));
        QFile::remove(path);
    }
}

// Must follow the last copy: once media_ is gone, the damaged source's isReadable may no longer be
// called. The mount is ended even when the files are kept; the logs are kept in any case.
void Bench::removeBigFiles()
{
    media_.reset(); // unmounts the damaged source before its image goes
    if (options_.keepFiles)
        return;
    for (const QString& folder : {sourcesFolder_, copiesFolder_}) {
        QDir dir(folder);
        for (const QString& name : dir.entryList(QDir::Files))
            dir.remove(name);
    }
    QFile::remove(mapfilePath_);
}

// Returns 1 when a needed tool is missing, a folder cannot be made or the healthy source cannot be
// written. Copies that fail later do not change the status.
int Bench::run()
{
    const bool copies = options_.healthyCopies || options_.damagedCopies;
    // Checked for the healthy copies alone, because the tools without a window are planned only
    // there. It comes before prepareFolders() changes the current folder.
    if (options_.healthyCopies && !QFileInfo(options_.programPath).isExecutable()) {
        progress(
            QStringLiteral("The program is not at %1 (--program PATH).").arg(options_.programPath));
        return 1;
    }
    for (const char* tool : {"dd", "ddrescue"}) {
        if (copies && QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            progress(QStringLiteral("%1 is not installed (Debian: coreutils, gddrescue).")
                         .arg(QString::fromLatin1(tool)));
            return 1;
        }
    }
    if (!prepareFolders())
        return 1;
    qsizetype healthy = -1;
    qsizetype resumed = -1;
    qsizetype damaged = -1;
    if (options_.healthyCopies || options_.mapViewCost) {
        if (!makeHealthySource())
            return 1;
        healthy = report_.sources.size() - 1;
    }
    if (options_.mapViewCost) {
        makeResumedSource(report_.sources[healthy]);
        resumed = report_.sources.size() - 1;
    }
    if (options_.damagedCopies) {
        makeDamagedSource();
        if (report_.sources.size() > healthy + 1)
            damaged = report_.sources.size() - 1;
    }
    startDisplay();
    report_.header = header();
    report_.rounds = options_.rounds;
    planJobs(healthy, resumed, damaged);

    if (!report_.sources.isEmpty()) {
        progress(QStringLiteral(
            "Bringing the sources into the page cache and writing back what is pending"));
        // The first source is the healthy one whenever it was made, and the resumed source reads
        // the same file. The damaged one was already read when it was made.
        readThrough(report_.sources.first().path);
        ::sync();
    }
    runRounds();
    if (options_.memory && !options_.memorySizes.isEmpty())
        measureMemory();
    removeBigFiles();
    printReport(report_);
    return 0;
}

} // namespace

int runBench(const BenchOptions& options)
{
    Bench bench(options);
    return bench.run();
}
