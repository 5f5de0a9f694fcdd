/*
 * Puts a runnable copy of a program and of its walk program into a folder, and reads facts about
 * processes from /proc. The constructor goes step by step and stops at the first that fails,
 * leaving the reason in whyNot_, so an empty whyNot_ means both files are in place. The process
 * functions share no state with it: they read /proc afresh at each call, so an answer holds only
 * for that moment.
 */
#include "installed_program.h"

#include "child_walk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr QFileDevice::Permissions everyoneRuns = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup
    | QFileDevice::ReadOther | QFileDevice::ExeOther;

// Between single quotes the shell takes every character as it is except the quote itself, so each
// one closes the string, adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
QString shellQuoted(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

QString copyProgram(const QString& from, const QString& to)
{
    const QString folder = QFileInfo(to).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot make %1").arg(folder);
    // QFile::copy does not overwrite, so a copy from an earlier call has to go first. That there
    // was none is no error, so the result is not looked at.
    QFile::remove(to);
    QFile source(from);
    if (!source.copy(to))
        return QStringLiteral("cannot copy %1 to %2: %3").arg(from, to, source.errorString());
    // The copy takes over the source's permissions, which may shut other users out.
    if (!QFile::setPermissions(to, everyoneRuns))
        return QStringLiteral("cannot let everyone run %1").arg(to);
    return {};
}

InstalledProgram::InstalledProgram(const QString& folder, const QStringList& walkArguments)
{
    program_ = folder + QStringLiteral("/bin/ombrix");
    whyNot_ = copyProgram(qEnvironmentVariable("OMBRIX_BINARY"), program_);
    if (!whyNot_.isEmpty())
        return;
    // This test program lies in the build, so it finds the build's walk program.
    const QString buildWalk = QString::fromStdString(walkProgram());
    const QString walk = QString::fromStdString(
        walkProgramBeside(QFile::encodeName(program_).toStdString()).string());
    if (walkArguments.isEmpty()) {
        whyNot_ = copyProgram(buildWalk, walk);
        return;
    }
    if (!QDir().mkpath(QFileInfo(walk).absolutePath())) {
        whyNot_ = QStringLiteral("cannot make the folder of %1").arg(walk);
        return;
    }
    // With exec the walk takes the shell's place and keeps its process id, so signals and the exit
    // status pass without a shell between. The added arguments follow the caller's own, which "$@"
    // hands on unsplit.
    QString script
        = QStringLiteral("#!/bin/sh\nexec ") + shellQuoted(buildWalk) + QStringLiteral(" \"$@\"");
    for (const QString& argument : walkArguments)
        script += QLatin1Char(' ') + shellQuoted(argument);
    script += QLatin1Char('\n');
    QFile file(walk);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(script.toLocal8Bit()) < 0) {
        whyNot_ = QStringLiteral("cannot write %1: %2").arg(walk, file.errorString());
        return;
    }
    file.close();
    if (!QFile::setPermissions(walk, everyoneRuns))
        whyNot_ = QStringLiteral("cannot let everyone run %1").arg(walk);
}

QList<pid_t> childrenOf(pid_t parent)
{
    QList<pid_t> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool isNumber = false;
        const pid_t process = entry.toInt(&isNumber);
        if (!isNumber)
            continue;
        // A process may end between the listing and this open; it is then passed over.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        // Counts from the last parenthesis: "7 (a) b) S 3 ..." leaves "S 3 ...", with the state at
        // index 0 and the parent, 3, at index 1.
        const QList<QByteArray> after = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (after.size() > 1 && after.at(1).toInt() == parent)
            children.append(process);
    }
    return children;
}

bool hasEnded(pid_t process)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(process));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype after = line.lastIndexOf(')');
    // An empty read means that the process went away after the open.
    return line.isEmpty() || (after >= 0 && line.mid(after + 2, 1) == "Z");
}

QString limitOf(pid_t process, const QString& name)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(process));
    if (!limits.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromLatin1(limits.readAll()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // The values stand in padded columns, which simplified() reduces to single spaces, as in
        // "unlimited unlimited seconds".
        if (line.startsWith(name + QLatin1Char(' ')))
            return line.mid(name.size()).simplified();
    }
    return {};
}
