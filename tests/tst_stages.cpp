// The stages one by one, over a source whose bad sectors are known: what each reads, in what
// order, and that no sector is read twice by one pass, nor again by trimming or scraping once an
// earlier stage found it bad.
#include "reach.h"
#include "rescue_plan.h"

#include <QtTest>

#include <algorithm>
#include <map>
#include <set>
#include <stop_token>

namespace {

using Ranges = QList<QPair<qint64, qint64>>; // bad bytes: offset, length

// A source of size bytes, whose reads fail where they touch a bad byte: a block read gives what
// comes before the first bad byte, as the kernel's does; a sector read fails whole.
class KnownSource final : public StageReads
{
public:
    struct Read
    {
        RescueStage stage;
        int pass;
        qint64 offset;
        qint64 length;
        bool sector; // read alone by a sector stage
        bool wasBad; // a sector the map called bad before this read
        qint64 delivered = 0; // the bytes it gave before the first bad byte
    };

    KnownSource(qint64 size, Ranges bad, qint64 blockSize, qint64 sectorSize)
        : map_(size)
        , bad_(std::move(bad))
        , blockSize_(blockSize)
        , sectorSize_(sectorSize)
    { }

    const RescueMap& map() const override { return map_; }
    std::int64_t blockSize() const override { return blockSize_; }
    std::int64_t sectorSize() const override { return sectorSize_; }
    std::int64_t readableEnd() const override { return map_.size(); }

    std::int64_t readBlock(
        std::int64_t offset, std::int64_t length, BlockState failedState) override
    {
        const qint64 inSource = std::clamp<qint64>(map_.size() - offset, 0, length);
        log(offset, inSource, false);
        const qint64 firstBad = firstBadIn(offset, inSource);
        const qint64 good = firstBad < 0 ? inSource : firstBad - offset;
        reads_.back().delivered = good;
        map_.mark(offset, good, BlockState::finished);
        map_.mark(offset + good, inSource - good, failedState);
        return good;
    }

    bool readSector(std::int64_t offset, std::int64_t length) override
    {
        log(offset, length, true);
        const bool read = firstBadIn(offset, length) < 0;
        reads_.back().delivered = read ? length : 0;
        map_.mark(offset, length, read ? BlockState::finished : BlockState::badSector);
        return read;
    }

    void mark(std::int64_t pos, std::int64_t size, BlockState state) override
    {
        map_.mark(pos, size, state);
    }

    void setStage(const Stage* stage) { stage_ = stage; }
    const QList<Read>& reads() const { return reads_; }
    bool isBad(qint64 offset) const { return firstBadIn(offset, 1) >= 0; }

private:
    qint64 firstBadIn(qint64 offset, qint64 length) const
    {
        qint64 first = -1;
        for (const auto& [pos, size] : bad_) {
            const qint64 begin = std::max(pos, offset);
            if (begin < std::min(pos + size, offset + length) && (first < 0 || begin < first))
                first = begin;
        }
        return first;
    }

    void log(qint64 offset, qint64 length, bool sector)
    {
        bool wasBad = false;
        map_.forEachIn(offset, offset + length, [&](const MapRange& range) {
            wasBad = wasBad || range.state == BlockState::badSector;
        });
        reads_.push_back({stage_->kind(), stage_->pass(), offset, length, sector, wasBad});
    }

    RescueMap map_;
    Ranges bad_;
    qint64 blockSize_;
    qint64 sectorSize_;
    const Stage* stage_ = nullptr;
    QList<Read> reads_;
};

// Runs every stage of the plan to its end, as the rescue does.
void runPlan(KnownSource& source, const RescueSettings& choices)
{
    RescuePlan plan = rescuePlan(choices);
    for (const auto& stage : plan.stages) {
        source.setStage(stage.get());
        stage->begin(source);
        int steps = 0;
        while (stage->step(source))
            QVERIFY2(++steps < 1'000'000, "a stage that never ends");
    }
}

} // namespace

class StagesTest : public QObject
{
    Q_OBJECT

private slots:
    void readsNoSectorTwiceInAPass_data();
    void readsNoSectorTwiceInAPass();
    void readsTheUsedSpaceFirst_data();
    void readsTheUsedSpaceFirst();
    void readsNoSectorAgainThatABlockReadFoundBad_data();
    void readsNoSectorAgainThatABlockReadFoundBad();
    void lookCutShortByAStopSettlesNothing();
    void looksAgainOnlyWhenWhatItReadWasRescued_data();
    void looksAgainOnlyWhenWhatItReadWasRescued();
    void reachKeepsInsideOneDomainAndOutsideOthers_data();
    void reachKeepsInsideOneDomainAndOutsideOthers();
};

void StagesTest::readsNoSectorTwiceInAPass_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<Ranges>("bad");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<qint64>("sectorSize");
    QTest::addColumn<bool>("skip");
    QTest::addColumn<int>("retries");
    const qint64 mib = 1 << 20;
    const Ranges scars {{5000, 10}, {300000, 200000}, {mib - 100, 100}};
    QTest::newRow("scars, 64 KiB blocks, pages")
        << mib << scars << qint64(65536) << qint64(4096) << false << 1;
    QTest::newRow("scars, 64 KiB blocks, pages, skipping")
        << mib << scars << qint64(65536) << qint64(4096) << true << 2;
    QTest::newRow("scars, 1 MiB block, 512-byte sectors")
        << mib << scars << mib << qint64(512) << false << 1;
    QTest::newRow("bad sectors strewn, blocks not whole sectors")
        << qint64(200000) << Ranges {{1000, 1}, {4096, 512}, {70001, 3000}, {199999, 1}}
        << qint64(10000) << qint64(4096) << false << 3;
    QTest::newRow("everything bad")
        << qint64(65536) << Ranges {{0, 65536}} << qint64(16384) << qint64(4096) << false << 1;
    QTest::newRow("the end of a source not whole sectors")
        << qint64(10000) << Ranges {{9000, 1000}} << qint64(4096) << qint64(4096) << false << 0;
}

void StagesTest::readsNoSectorTwiceInAPass()
{
    QFETCH(qint64, size);
    QFETCH(Ranges, bad);
    QFETCH(qint64, blockSize);
    QFETCH(qint64, sectorSize);
    QFETCH(bool, skip);
    QFETCH(int, retries);
    KnownSource source(size, bad, blockSize, sectorSize);
    RescueSettings choices;
    choices.retries = retries;
    choices.skipBadAreas = skip;
    runPlan(source, choices);

    // Each pass reads a sector at most once; a pass of blocks, a byte (its blocks need not be
    // whole sectors).
    std::map<std::pair<int, int>, std::set<qint64>> readIn; // (stage, pass) → sectors or bytes
    for (const KnownSource::Read& read : source.reads()) {
        auto& units = readIn[{int(read.stage), read.pass}];
        const qint64 unit = read.sector ? sectorSize : 1;
        for (qint64 at = read.offset / unit; at * unit < read.offset + read.length; ++at) {
            QVERIFY2(units.insert(at).second,
                qPrintable(QStringLiteral("stage %1 pass %2 read the byte at %3 twice")
                               .arg(int(read.stage))
                               .arg(read.pass)
                               .arg(at * unit)));
        }
        // Trimming and scraping never go back to a sector found bad; only the retries do.
        if (read.stage == RescueStage::trimming || read.stage == RescueStage::scraping)
            QVERIFY2(!read.wasBad,
                qPrintable(QStringLiteral("stage %1 read the bad sector at %2 again")
                               .arg(int(read.stage))
                               .arg(read.offset)));
    }
    // The retries read only what was bad, once a pass.
    for (const KnownSource::Read& read : source.reads()) {
        if (read.stage == RescueStage::retrying)
            QVERIFY(read.wasBad);
    }
    QCOMPARE(
        int(std::count_if(source.reads().begin(), source.reads().end(),
                [](const KnownSource::Read& read) { return read.stage == RescueStage::retrying; })
            > 0),
        int(retries > 0 && !bad.isEmpty()));

    // And every readable byte is rescued, every unreadable one bad.
    const RescueMap& map = source.map();
    QCOMPARE(map.bytes(BlockState::nonTried), 0);
    QCOMPARE(map.bytes(BlockState::nonTrimmed), 0);
    QCOMPARE(map.bytes(BlockState::nonScraped), 0);
    for (const MapRange& range : map.ranges()) {
        for (qint64 at = range.pos; at < range.end(); ++at) {
            if (source.isBad(at) != (range.state == BlockState::badSector)) {
                // A good byte shares a failing sector with a bad one only when read alone.
                const qint64 sector = at / sectorSize * sectorSize;
                bool sharesABadSector = false;
                for (qint64 b = sector; b < std::min(sector + sectorSize, size); ++b)
                    sharesABadSector = sharesABadSector || source.isBad(b);
                QVERIFY2(range.state == BlockState::badSector && sharesABadSector,
                    qPrintable(
                        QStringLiteral("byte %1 is wrongly %2").arg(at).arg(int(range.state))));
            }
        }
    }
}

void StagesTest::readsTheUsedSpaceFirst_data()
{
    QTest::addColumn<bool>("copyFreeSpace");
    QTest::newRow("then the free space") << true;
    QTest::newRow("the free space left out") << false;
}

// A look that reads the first 8 KiB and finds structures at 64 KiB and files further on: those
// come first, their bad sectors trimmed and scraped before the free space is touched.
void StagesTest::readsTheUsedSpaceFirst()
{
    QFETCH(bool, copyFreeSpace);
    const qint64 size = 1 << 20;
    const QList<ByteRange> used {{65536, 8192}, {300000, 50000}, {700000, 100000}};
    // Two bad bytes a few sectors apart in a block of the files, so that trimming leaves sectors
    // between them to scraping.
    const Ranges bad {
        {310000, 100}, {720000, 5000}, {740000, 100}, {750000, 100}, {900000, 4096}};
    KnownSource source(size, bad, 65536, 4096);
    int looks = 0;
    RescueSettings choices;
    choices.lookAtCopy = [&](const std::string&, std::int64_t, std::stop_token) {
        ++looks;
        FilesystemProbe found;
        found.read = {{0, 8192}};
        found.metadata = {used.front()};
        found.used = {used.begin() + 1, used.end()};
        found.filesystems = 1;
        return found;
    };
    choices.copyFreeSpace = copyFreeSpace;
    runPlan(source, choices);
    QCOMPARE(looks, 2); // the second reads nothing new

    const auto inUsedSpace = [&](qint64 offset, qint64 length) {
        return std::any_of(used.begin(), used.end(), [&](const ByteRange& range) {
            return offset >= range.pos && offset + length <= range.end();
        });
    };
    bool freeSpaceBegun = false;
    QList<RescueStage> order;
    for (const KnownSource::Read& read : source.reads()) {
        if (order.isEmpty() || order.back() != read.stage)
            order << read.stage;
        if (read.stage == RescueStage::readingFilesystem)
            QVERIFY(read.offset + read.length <= 8192);
        freeSpaceBegun = freeSpaceBegun || read.stage == RescueStage::freeSpace;
        // Until the free space, nothing is read outside what the look read and the used space.
        if (!freeSpaceBegun && read.stage != RescueStage::readingFilesystem)
            QVERIFY2(inUsedSpace(read.offset, read.length),
                qPrintable(QStringLiteral("stage %1 read %2 bytes at %3 before the free space")
                               .arg(int(read.stage))
                               .arg(read.length)
                               .arg(read.offset)));
    }
    // One retry asked: a bad sector of the used space is retried there, and not again after.
    std::map<qint64, int> retried;
    for (const KnownSource::Read& read : source.reads()) {
        if (read.stage == RescueStage::retrying)
            QVERIFY2(++retried[read.offset / 4096] <= choices.retries,
                qPrintable(QStringLiteral("the sector at %1 was retried twice").arg(read.offset)));
    }
    QVERIFY(!retried.empty());
    QCOMPARE(order.mid(0, 4),
        (QList<RescueStage> {RescueStage::readingFilesystem, RescueStage::usedSpace,
            RescueStage::trimming, RescueStage::scraping}));
    QCOMPARE(freeSpaceBegun, copyFreeSpace);
    // The used space whole, bad sectors aside; the free space as asked.
    const RescueMap& map = source.map();
    for (const ByteRange& range : used) {
        map.forEachIn(range.pos, range.end(), [&](const MapRange& piece) {
            QVERIFY(piece.state == BlockState::finished || piece.state == BlockState::badSector);
        });
    }
    qint64 freeBytes = size - 8192;
    for (const ByteRange& range : used)
        freeBytes -= range.size;
    QCOMPARE(map.bytes(BlockState::nonTried), copyFreeSpace ? 0 : freeBytes);
}

void StagesTest::readsNoSectorAgainThatABlockReadFoundBad_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<Ranges>("bad");
    QTest::addColumn<qint64>("blockSize");
    QTest::addColumn<qint64>("sectorSize");
    QTest::addColumn<bool>("skip");
    QTest::addColumn<bool>("usedSpaceFirst");
    const qint64 mib = 1 << 20;
    const qint64 block = 65536;
    const qint64 page = 4096;
    // Bad pages that end a block, one alone and one followed by a bad page that opens the next
    // block; a bad page in the middle of a block; a scar that ends where a block ends.
    const Ranges blockEnds {{block - page, page}, {5 * block - page, 2 * page},
        {8 * block + 5 * page, page}, {11 * block, 3 * block}};
    QTest::newRow("pages that end a block")
        << mib << blockEnds << block << page << false << false;
    QTest::newRow("pages that end a block, skipping")
        << mib << blockEnds << block << page << true << false;
    QTest::newRow("pages that end a block, the used space first")
        << mib << blockEnds << block << page << false << true;
    QTest::newRow("blocks of one sector")
        << qint64(block) << Ranges {{page, 1}, {5 * page, 3 * page}, {15 * page, page}} << page
        << page << false << false;
    QTest::newRow("blocks not whole sectors, a bad byte in their last sector")
        << qint64(200000) << Ranges {{29000, 1}, {59000, 500}, {70001, 3000}} << qint64(10000)
        << page << false << false;
    QTest::newRow("512-byte sectors, the last one of a block bad")
        << qint64(block) << Ranges {{8192 - 512, 512}, {20000, 1}} << qint64(8192) << qint64(512)
        << false << false;
}

// A block read that fails with only one sector, or the piece of one, left unread has read that
// sector alone: the rescue reads on from where a read stopped, so what failed was that sector.
// It is bad, and trimming and scraping do not read it again.
void StagesTest::readsNoSectorAgainThatABlockReadFoundBad()
{
    QFETCH(qint64, size);
    QFETCH(Ranges, bad);
    QFETCH(qint64, blockSize);
    QFETCH(qint64, sectorSize);
    QFETCH(bool, skip);
    QFETCH(bool, usedSpaceFirst);
    KnownSource source(size, bad, blockSize, sectorSize);
    RescueSettings choices;
    choices.skipBadAreas = skip;
    choices.retries = 0;
    if (usedSpaceFirst) {
        // Used space over the first half, free space after it.
        choices.lookAtCopy = [size](const std::string&, std::int64_t, std::stop_token) {
            FilesystemProbe found;
            found.read = {{0, 4096}};
            found.used = {{4096, size / 2 - 4096}};
            found.filesystems = 1;
            return found;
        };
    }
    runPlan(source, choices);

    std::set<qint64> foundBad; // the sectors block reads failed on alone
    for (const KnownSource::Read& read : source.reads()) {
        if (read.sector) {
            const qint64 last = (read.offset + read.length - 1) / sectorSize;
            for (qint64 s = read.offset / sectorSize; s <= last; ++s)
                QVERIFY2(!foundBad.contains(s),
                    qPrintable(QStringLiteral("stage %1 read the sector at %2 again, which a "
                                              "block read had found bad")
                                   .arg(int(read.stage))
                                   .arg(s * sectorSize)));
            continue;
        }
        const qint64 unreadFrom = read.offset + read.delivered;
        const qint64 end = std::min(read.offset + read.length, size);
        if (unreadFrom < end && unreadFrom / sectorSize == (end - 1) / sectorSize)
            foundBad.insert(unreadFrom / sectorSize);
    }
    // Every row has such reads, or it tests nothing.
    QVERIFY(!foundBad.empty());
    const RescueMap& map = source.map();
    for (const qint64 s : foundBad) {
        const qint64 from = std::max(s * sectorSize, qint64(0));
        map.forEachIn(from, std::min(from + sectorSize, size), [&](const MapRange& piece) {
            QVERIFY(piece.state == BlockState::finished || piece.state == BlockState::badSector);
        });
    }
    // And the copy ends with every readable byte, every bad one called bad.
    QCOMPARE(map.bytes(BlockState::nonTried), 0);
    QCOMPARE(map.bytes(BlockState::nonTrimmed), 0);
    QCOMPARE(map.bytes(BlockState::nonScraped), 0);
    for (qint64 at = 0; at < size; ++at)
        if (source.isBad(at))
            map.forEachIn(at, at + 1, [&](const MapRange& piece) {
                QCOMPARE(piece.state, BlockState::badSector);
            });
}

// The look is handed the rescue's stop; one that the stop cut short is no finding: the used
// space stays unsettled (no "the filesystems could not be read", no reading in order), so that
// the next run looks again.
void StagesTest::lookCutShortByAStopSettlesNothing()
{
    KnownSource source(1 << 20, {}, 65536, 4096);
    std::stop_source stop;
    int looks = 0;
    RescueSettings choices;
    choices.lookAtCopy = [&](const std::string&, std::int64_t, std::stop_token asked) {
        ++looks;
        FilesystemProbe found;
        found.read = {{0, 8192}};
        if (asked.stop_requested())
            found.failure = "The look was stopped, as the rescue was.";
        else
            found.filesystems = 1;
        return found;
    };
    RescuePlan plan = rescuePlan(choices, stop.get_token());
    Stage& reading = *plan.stages.front();
    QCOMPARE(reading.kind(), RescueStage::readingFilesystem);
    source.setStage(&reading);
    reading.begin(source);
    stop.request_stop();

    QVERIFY(reading.step(source));

    QCOMPARE(looks, 1);
    QVERIFY(!plan.usedSpace->settled);
    QVERIFY(plan.usedSpace->notes.empty());
    QVERIFY(reading.hasWork(source.map()));
    QVERIFY(source.reads().empty());
}

void StagesTest::looksAgainOnlyWhenWhatItReadWasRescued_data()
{
    QTest::addColumn<Ranges>("bad");
    QTest::addColumn<int>("looks");
    // The look reads the first 8 KiB, then (once it could read them) the structures they point
    // to at 64 KiB; a look that reads nothing new ends the stage.
    QTest::newRow("all of it read") << Ranges {} << 3;
    QTest::newRow("the structures bad") << Ranges {{65536, 8192}} << 2;
    // A block read gives what comes before a bad sector, which is rescued.
    QTest::newRow("the last sector of the structures bad") << Ranges {{73628, 100}} << 3;
    QTest::newRow("the first sector of the structures bad") << Ranges {{65536, 100}} << 2;
    // A copy still blank where the look read: looking again would find the same.
    QTest::newRow("the first sectors bad") << Ranges {{0, 8192}} << 1;
}

// Every look at the copy is a process of its own: the copy is looked at again only when reading
// what the last look read rescued something, which may change what a look finds; when all of
// it failed, the last finding stands.
void StagesTest::looksAgainOnlyWhenWhatItReadWasRescued()
{
    QFETCH(Ranges, bad);
    QFETCH(int, looks);
    KnownSource source(1 << 20, bad, 65536, 4096);
    int looked = 0;
    RescueSettings choices;
    choices.lookAtCopy = [&](const std::string&, std::int64_t, std::stop_token) {
        ++looked;
        FilesystemProbe found;
        found.filesystems = 1;
        found.read = {{0, 8192}};
        found.metadata = {{0, 8192}};
        // The first sectors point to the structures, once they are in the copy.
        if (source.map().bytes(BlockState::finished) > 0) {
            found.read.push_back({65536, 8192});
            found.metadata.push_back({65536, 8192});
            found.used = {{300000, 4096 * looked}};
        }
        return found;
    };
    RescuePlan plan = rescuePlan(choices);
    Stage& reading = *plan.stages.front();
    source.setStage(&reading);
    reading.begin(source);
    int steps = 0;
    while (reading.step(source))
        QVERIFY(++steps < 1000);

    QCOMPARE(looked, looks);
    QCOMPARE(plan.usedSpace->looks, looks);
    QVERIFY(plan.usedSpace->known());
    // The finding is that of the last look, whether or not it was looked at again.
    const qint64 foundUsed = source.map().bytes(BlockState::finished) > 0 ? 4096 * looks : 0;
    QCOMPARE(bytesIn(plan.usedSpace->ranges), (looks > 1 ? 16384 : 8192) + foundUsed);
}

using ByteRanges = std::vector<ByteRange>;

void StagesTest::reachKeepsInsideOneDomainAndOutsideOthers_data()
{
    QTest::addColumn<ByteRanges>("inside"); // empty: the whole map
    QTest::addColumn<bool>("insideKnown");
    QTest::addColumn<ByteRanges>("outside"); // one domain
    QTest::addColumn<bool>("outsideKnown");
    const ByteRanges a {{10, 30}, {60, 20}};
    const ByteRanges b {{30, 40}};
    QTest::newRow("the whole map") << ByteRanges {} << false << ByteRanges {} << false;
    QTest::newRow("inside a") << a << true << ByteRanges {} << false;
    QTest::newRow("inside a, outside b") << a << true << b << true;
    QTest::newRow("outside b") << ByteRanges {} << false << b << true;
    QTest::newRow("inside a not known yet: nothing") << a << false << b << true;
    QTest::newRow("outside b not known yet: inside a") << a << true << b << false;
    QTest::newRow("inside a, all of it outside") << a << true << ByteRanges {{0, 100}} << true;
}

// Every byte of a state that a reach finds, forward or backward, is one it should search: inside
// its domain once known (nothing before), outside the others once known; and it finds them all.
void StagesTest::reachKeepsInsideOneDomainAndOutsideOthers()
{
    QFETCH(ByteRanges, inside);
    QFETCH(bool, insideKnown);
    QFETCH(ByteRanges, outside);
    QFETCH(bool, outsideKnown);
    // Every third run of five bytes untrimmed, from byte 3 on, in a map of 100 bytes.
    RescueMap map(100);
    for (std::int64_t pos = 3; pos < 100; pos += 15)
        map.mark(pos, std::min<std::int64_t>(5, 100 - pos), BlockState::nonTrimmed);
    const auto domainOf = [](const ByteRanges& ranges, bool known) {
        auto domain = std::make_shared<Domain>();
        if (known)
            domain->set(ranges);
        return domain;
    };
    const auto in = inside.empty() ? nullptr : domainOf(inside, insideKnown);
    const Reach reach(in, {domainOf(outside, outsideKnown)});
    std::set<std::int64_t> wanted;
    for (std::int64_t at = 0; at < 100; ++at) {
        const auto covered = [&](const ByteRanges& ranges) {
            return std::any_of(ranges.begin(), ranges.end(),
                [&](const ByteRange& r) { return r.pos <= at && at < r.end(); });
        };
        const bool untrimmed = (at - 3) % 15 < 5 && at >= 3;
        if (untrimmed && (!in || (insideKnown && covered(inside)))
            && !(outsideKnown && covered(outside)))
            wanted.insert(at);
    }
    std::set<std::int64_t> forward;
    for (auto found = reach.forward(map, BlockState::nonTrimmed, 0); found;
         found = reach.forward(map, BlockState::nonTrimmed, found->end()))
        for (std::int64_t at = found->pos; at < found->end(); ++at)
            QVERIFY2(forward.insert(at).second, qPrintable(QString::number(at)));
    std::set<std::int64_t> backward;
    for (auto found = reach.backward(map, BlockState::nonTrimmed, 100); found;
         found = reach.backward(map, BlockState::nonTrimmed, found->pos))
        for (std::int64_t at = found->pos; at < found->end(); ++at)
            QVERIFY2(backward.insert(at).second, qPrintable(QString::number(at)));
    QCOMPARE(forward, wanted);
    QCOMPARE(backward, wanted);
}

QTEST_GUILESS_MAIN(StagesTest)
#include "tst_stages.moc"
