#pragma once

#include "rescue_settings.h"
#include "settings_file.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

// One choice a user makes about a rescue, a row of rescueOptions(). It sets one field of
// RescueSettings, whose initializer is its default, and says how each front shows it: the
// window's control on the Options page and its line in ombrix.cfg, and the option of
// "ombrix --no-window" with its help and its manual paragraph.
struct RescueOption
{
    // The field: a flag (a check box; "1" or "0" in ombrix.cfg; a command-line option that turns
    // it away from its default) or a count from least to most (a label and a spin field; a
    // number in ombrix.cfg; a command-line option with the number as its value). A row with
    // neither is the command line's alone, and does what setOnCommandLine does; one with paths
    // is too, and takes its value, given as often as wanted, into that list.
    bool RescueSettings::*flag = nullptr;
    int RescueSettings::*count = nullptr;
    std::vector<std::string> RescueSettings::*paths = nullptr;
    int least = 0;
    int most = 0;
    void (*setOnCommandLine)(RescueSettings&) = nullptr;

    // The command line: the option ("--no-trim"; empty: the window's alone), a value's name
    // ("N", "PATH"), its lines in --help as wrapped there, and its paragraph in the manual page,
    // in roff.
    QString option {};
    QString valueName {};
    QStringList help {};
    QString manual {};

    // The window: the control's objectName (empty: the command line's alone), its caption (a
    // check box's text, a count's label, which also names the spin field for screen readers),
    // its tooltip, and a count's label's objectName.
    QString objectName {};
    QString caption {};
    QString toolTip {};
    QString labelName {};

    // Its name in ombrix.cfg ("trim" for the line "trim=1"); empty: not kept.
    QString configKey {};
};

// The rescue's choices in the order the Options page shows them, ombrix.cfg keeps them and the
// command line lists them (the options with a value first). Both fronts read them from here; a
// new choice is a row.
const QList<RescueOption>& rescueOptions();

// ombrix.cfg's lines of the choices in settings, in the table's order.
QList<settings_file::Option> configLines(const RescueSettings& settings);

// Takes a line of ombrix.cfg into settings when it is a choice's and its value is one the
// choice takes ("0" or "1", a count in its range); leaves settings as they are otherwise.
void takeConfigLine(RescueSettings& settings, const settings_file::Option& line);

// Takes the command-line option at arguments[index] into settings when it is a choice's: its
// value, for a count or a path, is the next argument (index moves past it). Returns nothing when it
// is no choice's option; else an empty sentence when it was taken, or the sentence that refuses its
// value.
std::optional<QString> takeCommandLineOption(
    RescueSettings& settings, const QList<QByteArray>& arguments, qsizetype& index);
