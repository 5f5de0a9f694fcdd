#include "rescue_session.h"

#include "damaged_files_log.h"
#include "first_domain.h"
#include "mapfile.h"
#include "probe_filesystems.h"
#include "rescue_report.h"
#include "run_log.h"
#include "source_device.h"
#include "udisks_opener.h"
#include "uring_reads.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <unistd.h>

namespace {

// A picture of the map costs the worker a walk over its ranges: at most this often.
constexpr auto pictureInterval = std::chrono::milliseconds(100);
// The rate and time left change their text at most this often, so they can be read.
constexpr auto rateInterval = std::chrono::milliseconds(500);

} // namespace

RescueSession::RescueSession(QObject* parent)
    : QObject(parent)
    , opener_(new UDisksOpener(this))
{
    connect(opener_, &UDisksOpener::answered, this, [this](const UDisksOpener::Outcome& outcome) {
        // Without the disk service, what was said before there was one is said.
        if (outcome.kind == UDisksOpener::Outcome::Kind::Unavailable)
            permissionAnswered(-1, withoutService_);
        else
            permissionAnswered(outcome.descriptor, outcome.sentence);
    });
}

// A rescue still running is asked to stop; this ends once its read under way returns.
RescueSession::~RescueSession()
{
    stop();
    worker_.join();
    if (permission_ && permission_->descriptor >= 0)
        ::close(permission_->descriptor);
}

RescueSession::SourceCheck RescueSession::checkSource(const std::string& source)
{
    if (source.empty())
        return {SourceCheck::Kind::refused,
            QStringLiteral("Nothing to rescue: choose a file or a disk first.")};
    const SourceClass found = classifySource(source);
    if (!found.refused())
        return {};
    const QString sentence = QString::fromLocal8Bit(found.refusal);
    if (found.isDiskNotOurs())
        return {SourceCheck::Kind::needsPermission, sentence};
    return {SourceCheck::Kind::refused, sentence};
}

QString RescueSession::askForPermission(const std::string& source, const QString& withoutService)
{
    const QString path = QString::fromLocal8Bit(source);
    waiting_ = true;
    withoutService_ = withoutService;
    opener_->open(path);
    return UDisksOpener::waitingSentence(path);
}

void RescueSession::giveUpPermission()
{
    waiting_ = false;
}

RescueSession::Permission RescueSession::waitForPermission(
    const std::string& source, const QString& withoutService)
{
    askForPermission(source, withoutService);
    while (waiting_)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return std::exchange(permission_, std::nullopt).value_or(Permission {});
}

void RescueSession::permissionAnswered(int descriptor, const QString& refusal)
{
    if (!waiting_) {
        // The front gave up while the system asked: the disk is not wanted any more.
        if (descriptor >= 0)
            ::close(descriptor);
        return;
    }
    waiting_ = false;
    permission_ = Permission {descriptor, refusal};
}

void RescueSession::followMapChanges(bool follow)
{
    followMapChanges_ = follow;
    if (!follow || !running_ || followingThisRescue_)
        return;
    followingThisRescue_ = true;
    // Once the rescue has opened, the map is the worker's: its first changes come as every
    // later one does (before, logOpening asks for them).
    if (openingLogged_) {
        changesAskedAt_ = Clock::now();
        worker_.requestMapChanges();
    }
}

QStringList RescueSession::start(Rescue::Settings settings, StepHook afterStep)
{
    settings.lookAtCopy = lookThroughTheWalk(settings.firstPaths);
    settings_ = settings;
    startTime_ = nowAsDateTime();
    pendingLines_.clear();
    running_ = true;
    openingLogged_ = false;
    firstLinesShown_ = 0;
    const auto at = Clock::now();
    rate_.start(at);
    rateStage_ = RescueStage::blockPass;
    rateShownAt_ = at;
    pictureAskedAt_ = at;
    followingThisRescue_ = followMapChanges_;
    changesAskedAt_ = at;
    // Which files the holes touch is worked out on the worker too, once the rescue has ended:
    // the front never waits for the walk.
    damagedFiles_.clear();
    const auto listDamagedFiles = [this](const Rescue& rescue, std::stop_token stop) {
        damagedFiles_ = damagedFilesLogForCopy(
            QString::fromLocal8Bit(rescue.copyPath()), rescue.map(), std::move(stop));
    };
    // Opening (the source, the map, the copy) is the worker's first step: a slow disk or a map
    // of millions of ranges never holds the front.
    stepStop_ = std::stop_source();
    RescueThread::StepHook afterEveryStep;
    if (afterStep) {
        afterEveryStep
            = [hook = std::move(afterStep), stop = stepStop_.get_token()] { hook(stop); };
    }
    worker_.start(settings, std::move(afterEveryStep), listDamagedFiles);
    return rescue_report::startLines(settings.blockSize, settings.copyPath, startTime_, formats_);
}

void RescueSession::stop()
{
    stepStop_.request_stop();
    worker_.requestStop();
}

QString RescueSession::rescueFirst(std::vector<ByteRange> domain)
{
    try {
        // A rescue that ends meanwhile writes COPY.first.map itself.
        if (running_ && worker_.isRunning()) {
            worker_.chooseFirst(std::move(domain));
            return QString();
        }
    } catch (const std::exception& failed) {
        return QString::fromLocal8Bit(failed.what());
    }
    if (settings_.copyPath.empty())
        return QStringLiteral("There is no copy to read files of first: start a rescue first.");
    try {
        // The source's size is the map's: the domain must be of the same size to be taken.
        const Rescue* last = worker_.rescue();
        const std::int64_t size = last && last->snapshot().opened
            ? last->sourceSize()
            : mapfile::read(Rescue::mapPathFor(settings_.copyPath)).map.size();
        writeFirstDomain(settings_.copyPath, std::move(domain), size);
    } catch (const std::exception& failed) {
        return QString::fromLocal8Bit(failed.what());
    }
    return QString();
}

RescueSession::Update RescueSession::poll(Pictures pictures)
{
    Update update;
    update.permission = std::exchange(permission_, std::nullopt);
    if (!running_)
        return update;
    update.running = true;
    // Whether the worker has ended is read before the snapshot, so that the last snapshot
    // shown is the rescue's last.
    const bool ended = !worker_.isRunning();
    const auto at = Clock::now();
    update.snapshot = worker_.snapshot();
    const RescueSnapshot& now = update.snapshot;
    if (now.opened && !ended) {
        logOpening(pictures);
        // What the files read first came to, as the rescue finds it.
        pendingLines_ << rescue_report::firstLines(*worker_.rescue(), firstLinesShown_);
    }
    // Each stage has a rate and a time left of its own.
    if (now.stage != rateStage_) {
        rateStage_ = now.stage;
        rate_.start(at, now.bytesRead);
        rateShownAt_ = at - rateInterval;
    }
    rate_.sample(at, now.bytesRead);
    update.strip = stripText(now, at);
    update.pace = paceText(now, at);
    // A picture asked for in one poll is handed over in a later one.
    if (!ended && openingLogged_ && pictures != Pictures::none) {
        update.picture = worker_.takePicture();
        if (pictures == Pictures::everyPoll || at - pictureAskedAt_ >= pictureInterval) {
            pictureAskedAt_ = at;
            worker_.requestPicture();
        }
    }
    if (!ended && openingLogged_ && followingThisRescue_) {
        update.mapChanges = worker_.takeMapChanges();
        if (pictures == Pictures::everyPoll || at - changesAskedAt_ >= pictureInterval) {
            changesAskedAt_ = at;
            worker_.requestMapChanges();
        }
    }
    if (ended)
        finish(update, pictures);
    update.logLines = std::exchange(pendingLines_, {});
    return update;
}

// What the rescue found as it opened, said once it has: the map it goes on from, the size, and
// how the source is read.
void RescueSession::logOpening(Pictures pictures)
{
    if (openingLogged_)
        return;
    openingLogged_ = true;
    pendingLines_ << rescue_report::openedLines(*worker_.rescue(), formats_);
    // The first changes hold the whole map.
    if (followingThisRescue_)
        worker_.requestMapChanges();
    // The map is the worker's now: its first picture comes as every later one does.
    if (pictures != Pictures::none)
        worker_.requestPicture();
    pictureAskedAt_ = Clock::now();
}

QString RescueSession::paceText(const RescueSnapshot& now, Clock::time_point at) const
{
    const bool stalled = now.reading && at - now.readStarted >= stallShownAfter;
    // An earlier rescue's read is still in the kernel: this one's reads queue behind it.
    if (const auto held = UringReads::oldestLeftBehind(); held && (stalled || !now.reading))
        return run_log::readStillInKernel(*held);
    if (stalled) {
        // A read the source keeps waiting: said at once, and every second it goes on.
        QString text = run_log::waitingForSource(at - now.readStarted, now.position, formats_);
        if (at - now.lastGoodRead > noGoodReadShownAfter)
            text += QStringLiteral(", ") + run_log::sinceGoodRead(at - now.lastGoodRead);
        return text;
    }
    return run_log::rateAndTimeLeft(rate_.currentRate(), rate_.timeLeft(now.bytesToRead), formats_);
}

// The strip under the run log: the stage while the rescue opens, a read that keeps the source
// waiting at once, else the rate at most twice a second; nothing when it stays as it is.
std::optional<QString> RescueSession::stripText(const RescueSnapshot& now, Clock::time_point at)
{
    const int retries = settings_.retries;
    if (now.stage == RescueStage::opening || now.stage == RescueStage::readingMap) {
        QString text = run_log::stageName(now.stage, now.pass, retries);
        // A map of millions of ranges takes seconds to read: the count shows it moving.
        if (now.stage == RescueStage::readingMap && now.mapRangesRead > 0)
            text += QStringLiteral(" (%1 ranges)").arg(formats_.grouped(now.mapRangesRead));
        return text + QStringLiteral("\u2026");
    }
    const bool stalled = now.reading && at - now.readStarted >= stallShownAfter;
    if (stalled || (UringReads::oldestLeftBehind() && !now.reading))
        return paceText(now, at);
    if (at - rateShownAt_ < rateInterval)
        return std::nullopt;
    rateShownAt_ = at;
    QString text = paceText(now, at);
    // After the block pass the strip says which stage runs and what is still unreadable.
    const QString stage = run_log::stageName(now.stage, now.pass, retries);
    if (!stage.isEmpty()) {
        text = stage + QStringLiteral(": ") + text
            + (text.isEmpty() ? QString() : QStringLiteral(", "))
            + formats_.grouped(now.unreadableBytes) + QStringLiteral(" bytes unreadable");
    }
    return text;
}

// The worker has ended: the rescue is this thread's to read.
void RescueSession::finish(Update& update, Pictures pictures)
{
    worker_.join();
    running_ = false;
    update.ended = true;
    const Rescue& rescue = *worker_.rescue();
    if (rescue.snapshot().opened) {
        logOpening(Pictures::none);
        if (followingThisRescue_) {
            update.mapChanges = worker_.takeMapChanges();
            // A rescue that ended before it made any changes: its map is this thread's now.
            if (!update.mapChanges) {
                update.mapChanges.emplace();
                update.mapChanges->whole = std::make_shared<const RescueMap>(rescue.map());
            }
        }
        if (pictures != Pictures::none) {
            MapPicture last = rescue.picture();
            last.position = -1;
            update.picture = std::move(last);
        }
        pendingLines_ << rescue_report::firstLines(rescue, firstLinesShown_);
    }
    if ((update.error = worker_.error()))
        return;
    update.strip = QString();
    pendingLines_ << rescue_report::endLines(
        rescue, startTime_, settings_.retries, update.snapshot.bytesRead, formats_, damagedFiles_);
}
