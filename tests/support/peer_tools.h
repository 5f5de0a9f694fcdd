#pragma once

#include <QStandardPaths>
#include <QString>
#include <QtTest>

// Finds GNU ddrescue's program name (ddrescue, ddrescuelog) as variable; a test skips without
// it, except on CI (CI=true), where it fails: CI must really check the maps against the peer.
#define REQUIRE_PEER(variable, name)                                                               \
    const QString variable = QStandardPaths::findExecutable(QStringLiteral(name));                 \
    do {                                                                                           \
        if (variable.isEmpty()) {                                                                  \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                               \
                QFAIL(name " is needed on CI (Debian package gddrescue)");                         \
            QSKIP(name " is not installed (Debian package gddrescue)");                            \
        }                                                                                          \
    } while (false)
