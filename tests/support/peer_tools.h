#pragma once

#include <QStandardPaths>
#include <QString>
#include <QtTest>

#include "needs.h"

// Finds GNU ddrescue's program name (ddrescue, ddrescuelog) as variable; a test skips without
// it, except on CI (CI=true), where it fails: CI must really check the maps against the peer.
#define REQUIRE_PEER(variable, name)                                                               \
    const QString variable = QStandardPaths::findExecutable(QStringLiteral(name));                 \
    REQUIRE_OR_SKIP(                                                                               \
        !variable.isEmpty(), QStringLiteral(name " is not installed (Debian package gddrescue)"))
