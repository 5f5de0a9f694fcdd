#pragma once

#include <QString>

#include "needs.h"

// A read-only loop device over a file: a real block device for the tests, with the sector
// size asked for. By default it reads its file with direct I/O, so that over a damaged-media
// file (DamagedMedia) a bad sector fails alone instead of taking its 4 KiB page along; declare
// the DamagedMedia first, so that the loop device lets go of its file before it is unmounted.
//
// It is detached when this object goes, and, because the kernel is told to detach it when the
// last opener closes it (autoclear), also when the test process dies without running
// destructors: a crashed test leaves no loop device behind.
//
// Needs root, losetup and /dev/loop-control. Where one is missing, isReady() is false and
// whyNot() says why; REQUIRE_LOOP_DEVICE skips the test then, except on CI (CI=true), where it
// fails: CI must really read block devices.
class LoopDevice
{
public:
    enum class Reads {
        Direct, // the loop device reads its file with O_DIRECT (losetup --direct-io=on)
        Cached, // through the page cache, in pages
    };

    explicit LoopDevice(
        const QString& backingFile, int sectorSize = 512, Reads reads = Reads::Direct);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool isReady() const { return ready_; }
    QString whyNot() const { return whyNot_; }

    // "/dev/loop3"; empty when nothing was attached.
    QString path() const { return path_; }
    // "loop3", the kernel's name.
    QString name() const;
    int sectorSize() const { return sectorSize_; }

    // Detaches now and waits until the kernel has let go; true when it has. Done by the
    // destructor otherwise; again is harmless.
    bool detach();

    // True while the kernel shows the loop device named name attached to the file at
    // backingFile (absolute), or to any file when backingFile is empty.
    static bool isAttached(const QString& name, const QString& backingFile = {});

private:
    void attach(Reads reads);

    QString backingFile_;
    QString path_;
    int sectorSize_ = 512;
    int fd_ = -1;
    bool ready_ = false;
    QString whyNot_;
};

#define REQUIRE_LOOP_DEVICE(loop)                                                                  \
    REQUIRE_OR_SKIP((loop).isReady(), QStringLiteral("No loop device here: ") + (loop).whyNot())
