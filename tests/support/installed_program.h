#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// The build's program laid out in folder as a package installs it: a copy of ombrix in
// folder/bin and its walk program where an installed ombrix finds it (child_walk.h,
// walkProgramBeside). The walk program there is a copy of the build's, or, with walkArguments,
// a script that runs the build's with those arguments added (a fault for it to make). For
// tests that run the real program where the build's own layout cannot serve: a walk told to
// misbehave, or a user who may not enter the folder the build lies in.
class InstalledProgram
{
public:
    InstalledProgram(const QString& folder, const QStringList& walkArguments = {});

    bool isValid() const { return whyNot_.isEmpty(); }
    QString whyNot() const { return whyNot_; }
    // The copy of ombrix.
    QString program() const { return program_; }

private:
    QString program_;
    QString whyNot_;
};

// Copies the program at from to to, which every user may run; folders on the way are made, and
// every user may enter them. Returns an empty string, else why it could not.
QString copyProgram(const QString& from, const QString& to);

// The processes whose parent is parent, by /proc; empty when there are none.
QList<pid_t> childrenOf(pid_t parent);

// Whether process has ended: it is gone, or a zombie that nobody has reaped yet.
bool hasEnded(pid_t process);

// Its limit as /proc/PROCESS/limits gives it: the line of the limit named (as "Max cpu time"),
// its soft and hard values and unit; empty when it cannot be read.
QString limitOf(pid_t process, const QString& name);
