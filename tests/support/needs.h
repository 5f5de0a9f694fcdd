#pragma once

#include <QString>
#include <QtTest>

// Whether this run is CI's (the variable CI set, and not to "false" or "0"). There every tool
// and kernel feature a test needs was installed on purpose, so a missing one is a failure.
inline bool runningOnCi()
{
    const QByteArray ci = qgetenv("CI");
    return !ci.isEmpty() && ci != "false" && ci != "0";
}

// Goes on when condition holds. Otherwise skips the running test, saying why, except on CI,
// where the test fails with the same words: a test that needs a tool, root or a kernel feature
// runs wherever it can and is never skipped where it must run. A macro, since QSKIP and QFAIL
// return from the test function; why is evaluated only when condition fails.
#define REQUIRE_OR_SKIP(condition, why)                                                            \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            const QString requiredButMissing = (why);                                              \
            if (runningOnCi())                                                                     \
                QFAIL(qPrintable(QStringLiteral("Needed on CI: ") + requiredButMissing));          \
            QSKIP(qPrintable(requiredButMissing));                                                 \
        }                                                                                          \
    } while (false)
