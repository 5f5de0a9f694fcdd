#pragma once

#include "rate_meter.h"
#include "regional_formats.h"
#include "rescue.h"
#include "rescue_progress.h"
#include "rescue_thread.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class UDisksOpener;

// One rescue as a user runs it, the same for the window and for "ombrix --no-window": the check
// of the source and, for a disk this user may not open, the wait for the system's disk service;
// the start, the stop, and a poll that hands the front what it has to show since the last poll
// (where the rescue stands, the strip's text, new run-log lines, a picture of the map, the end
// or the error that ended it). The run log ends with the damaged files, worked out on the
// worker. The front paints or prints; whatever one front can say, the other can too.
// Lives on the front's thread, which must run a Qt event loop while it waits for permission.
class RescueSession : public QObject
{
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;
    // Runs on the worker after every step, with a token that stop() sets: a front that follows
    // a rescue step by step (a test) waits in it, and lets go at once on a stop.
    using StepHook = std::function<void(std::stop_token)>;

    // A read that has not returned after this long is said to keep the rescue waiting.
    static constexpr Clock::duration stallShownAfter = std::chrono::seconds(1);
    // How long no read may have delivered before the wording says when one last did.
    static constexpr Clock::duration noGoodReadShownAfter = std::chrono::seconds(10);

    // Whether a source may be opened as it is, needs the disk service's permission, or cannot
    // be rescued (sentence says why).
    struct SourceCheck
    {
        enum class Kind { ready, needsPermission, refused };
        Kind kind = Kind::ready;
        QString sentence; // refused: why; needsPermission: what to say without a disk service
    };

    // The disk service's answer: the descriptor of the disk (the caller's to close, or to hand
    // to start() in the settings), or why not.
    struct Permission
    {
        int descriptor = -1;
        QString refusal;
    };

    // Which pictures of the map a poll brings: none, at most ten a second, or one asked for at
    // every poll (a front that shows every step).
    enum class Pictures { none, paced, everyPoll };

    // What a poll hands over.
    struct Update
    {
        std::optional<Permission> permission; // the disk service answered since the last poll
        bool running = false; // a rescue was running at this poll (the rest is only set then)
        RescueSnapshot snapshot; // where it stands
        QStringList logLines; // lines of the run log to add
        std::optional<QString> strip; // the window's strip changes to this text
        QString pace; // the rate and time left, or how long a read keeps the source waiting
        std::optional<MapPicture> picture; // a picture to show (the last has position -1)
        // The map's changes since those of the poll before, when followed (followMapChanges):
        // the first holds the whole map, and the last comes with the end.
        std::optional<MapChanges> mapChanges;
        bool ended = false; // the rescue has ended: this was its last update
        std::exception_ptr error; // what ended it, when an error did
    };

    explicit RescueSession(QObject* parent = nullptr);
    ~RescueSession() override;
    Q_DISABLE_COPY_MOVE(RescueSession)

    void setFormats(const RegionalFormats& formats) { formats_ = formats; }
    const RegionalFormats& formats() const { return formats_; }

    // Whether source can be rescued as it stands: none given, missing or a folder is refused in
    // one sentence; a disk that this user may not open needs the disk service's permission.
    static SourceCheck checkSource(const std::string& source);

    // Asks the disk service to open source; returns at once with the sentence to show while it
    // is waited for. The answer comes through poll(); withoutService is the refusal when there is
    // no disk service to ask.
    QString askForPermission(const std::string& source, const QString& withoutService);
    // Forgets the request: a disk opened later is closed.
    void giveUpPermission();
    bool isWaitingForPermission() const { return waiting_; }
    // askForPermission() for a front without an event loop of its own: waits for the answer.
    Permission waitForPermission(const std::string& source, const QString& withoutService);

    // Starts the rescue that settings describe on a worker; returns the run log's first lines
    // (the block size, the copy, the start time). afterStep, when set, runs on the worker after
    // every step.
    QStringList start(Rescue::Settings settings, StepHook afterStep = {});
    // Asks the running rescue to stop after the read under way; a step hook waiting lets go.
    void stop();
    // True from start() until the poll that brought the end.
    bool isRunning() const { return running_; }
    Update poll(Pictures pictures = Pictures::none);

    // Whether the polls bring the map's changes (Update::mapChanges): at most ten times a
    // second, or at every poll when the pictures come at every poll. Following starts at once,
    // for the rescue running too (its first changes then hold the whole map); a rescue nobody
    // follows keeps no changes. Not following takes effect from the next rescue on.
    void followMapChanges(bool follow);

    // Files to read first, as their byte ranges of the source (a Files page's ticked files):
    // handed to the running rescue, which reads them next through every stage and then goes on
    // where it was (RescueThread::chooseFirst); without one running, kept beside the copy of the
    // last rescue as COPY.first.map (writeFirstDomain), which the next rescue of it reads first.
    // No ranges clear the choice. Returns the sentence of a COPY.first.map that could not be
    // written, or of there being no copy to keep it for; else an empty string.
    QString rescueFirst(std::vector<ByteRange> domain);

    // The settings the running or last rescue was started with (the look at the copy included).
    const Rescue::Settings& settings() const { return settings_; }
    // The running or last rescue, as RescueThread::rescue() lets it be read.
    const Rescue* rescue() const { return worker_.rescue(); }
    // When the running or last rescue started, as a date-time.
    double startTime() const { return startTime_; }

    // The rate and time left, a read that keeps the source waiting (and since when none has
    // delivered), or an earlier rescue's read still in the kernel, at the moment at.
    QString paceText(const RescueSnapshot& now, Clock::time_point at) const;

private:
    void permissionAnswered(int descriptor, const QString& refusal);
    void logOpening(Pictures pictures);
    std::optional<QString> stripText(const RescueSnapshot& now, Clock::time_point at);
    void finish(Update& update, Pictures pictures);

    RegionalFormats formats_;
    UDisksOpener* opener_ = nullptr;
    bool waiting_ = false;
    QString withoutService_;
    std::optional<Permission> permission_;

    RescueThread worker_;
    std::stop_source stepStop_; // made anew for each rescue; what a step hook is handed
    Rescue::Settings settings_;
    double startTime_ = 0;
    bool running_ = false;
    bool openingLogged_ = false;
    std::size_t firstLinesShown_ = 0; // of the files read first, in the run log so far
    QStringList pendingLines_;
    // Written by the worker as its rescue ends, read after it has.
    QStringList damagedFiles_;
    RateMeter rate_;
    RescueStage rateStage_ = RescueStage::blockPass; // the stage the rate is measured over
    Clock::time_point rateShownAt_ {};
    Clock::time_point pictureAskedAt_ {};
    bool followMapChanges_ = false;
    bool followingThisRescue_ = false;
    Clock::time_point changesAskedAt_ {};
};
