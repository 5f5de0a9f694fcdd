/*
 * Checks what a screen reader is told about the window through Qt's accessibility interfaces:
 * roles, names, descriptions, values and actions. Some tests attach the helpers to bare widgets,
 * others make the whole window, and two run a real copy while a timer samples the widgets. What
 * the interface says is mostly compared with what the widget itself holds at that moment, so an
 * interface that kept an old value would fail. Tests that make a TForm1 directly make a
 * WorkingFolder first, because the form reads its settings from the working folder.
 */
#include "count_accessible.h"
#include "gauge.h"
#include "hint_description.h"
#include "rescue_window.h"
#include "spin_edit.h"
#include "temporary_files.h"
#include "tform1.h"
#include "window_controls.h"
#include "working_folder.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// A source copied in one-byte blocks: long enough a copy for the window to be read while it
// runs, with its events handled every millisecond or so.
constexpr int sourceBytes = 200000;

// What a screen reader finds for object: its interface, which Qt makes on the first question.
QAccessibleInterface* accessibleOf(QObject* object)
{
    // Qt keeps the interface in a cache of its own and drops it together with the object, so
    // callers do not delete it. The answer can be null, which is why tests check it before they
    // use it.
    return QAccessible::queryAccessibleInterface(object);
}

// The gauge as a screen reader reads it, beside what the gauge itself holds.
struct GaugeReading
{
    // Sampled together with the value, so that the copy test can tell readings made while the copy
    // ran from those made outside it.
    bool copying = false;
    // NoRole and an invalid value stay as they are when the gauge has no interface. A missing
    // interface then shows up as a failed comparison of roles, not as a crash in the timer's
    // handler.
    QAccessible::Role role = QAccessible::NoRole;
    QVariant value;
    int progress = 0;
};

// Takes the gauge's own number and the interface's number in one call, with no events handled in
// between, so the copy cannot move the bar from one to the other.
GaugeReading read(const TForm1& form)
{
    QAccessibleInterface* gauge = accessibleOf(controls(form).pie);
    GaugeReading reading;
    reading.copying = form.isCopying();
    reading.progress = controls(form).pie->progress();
    if (gauge) {
        reading.role = gauge->role();
        if (QAccessibleValueInterface* value = gauge->valueInterface())
            reading.value = value->currentValue();
    }
    return reading;
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for its
// namesake, which then runs once for each row.
class AccessibilityTest : public QObject
{
    Q_OBJECT

private slots:
    void gaugeIsAProgressBarWithItsPercentage_data();
    void gaugeIsAProgressBarWithItsPercentage();
    void countIsNamedForWhatItCounts_data();
    void countIsNamedForWhatItCounts();
    void countNamedAfterItWasFirstRead();
    void descriptionFollowsTheHint();
    void gaugeIsReadDuringAndAfterACopy();
    void windowNamesItsCountsAndDescribesItsButton();
    void spinFieldsGiveAndTakeTheirValue();
    void optionBoxesAreNamedDescribedAndToggled_data();
    void optionBoxesAreNamedDescribedAndToggled();
};

// What is set and what is expected differ only outside 0 to 100: -5 is held as 0 and 150 as 100.
void AccessibilityTest::gaugeIsAProgressBarWithItsPercentage_data()
{
    QTest::addColumn<int>("set");
    QTest::addColumn<int>("value");

    QTest::newRow("start") << 0 << 0;
    QTest::newRow("part-way") << 57 << 57;
    QTest::newRow("done") << 100 << 100;
    QTest::newRow("below the range") << -5 << 0;
    QTest::newRow("past the end") << 150 << 100;
}

void AccessibilityTest::gaugeIsAProgressBarWithItsPercentage()
{
    QFETCH(int, set);
    QFETCH(int, value);
    Gauge gauge;
    // A first value that no row uses, so that the row has to change the gauge. A setter that
    // ignored -5 or 150 instead of clamping them would leave 33 here and fail.
    gauge.setProgress(33);
    gauge.setProgress(set);
    QAccessibleInterface* accessible = accessibleOf(&gauge);
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::ProgressBar);
    QAccessibleValueInterface* values = accessible->valueInterface();
    QVERIFY(values);
    QCOMPARE(values->currentValue().toInt(), value);
    QCOMPARE(values->minimumValue().toInt(), 0);
    QCOMPARE(values->maximumValue().toInt(), 100);
    QCOMPARE(accessible->text(QAccessible::Value), QString::number(value) + QLatin1Char('%'));
    // Only the program moves the bar.
    values->setCurrentValue(12);
    // 12 is no row's value, so a bar that took it from the interface would show in these two
    // comparisons whichever row runs.
    QCOMPARE(gauge.progress(), value);
    QCOMPARE(values->currentValue().toInt(), value);
}

// The name is the fixed words, a colon and the label's text. The bar drawn after a number is left
// out ("12 | " reads as "Current block: 12"), and an empty text takes the colon away with it.
void AccessibilityTest::countIsNamedForWhatItCounts_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");

    QTest::newRow("errors") << "Failed blocks"
                            << "3"
                            << "Failed blocks: 3";
    QTest::newRow("no error yet") << "Failed blocks"
                                  << "0"
                                  << "Failed blocks: 0";
    QTest::newRow("block, set off by a bar") << "Current block"
                                             << "12 | "
                                             << "Current block: 12";
    QTest::newRow("before the first copy") << "Current block"
                                           << ""
                                           << "Current block";
}

void AccessibilityTest::countIsNamedForWhatItCounts()
{
    QFETCH(QString, what);
    QFETCH(QString, text);
    QFETCH(QString, name);
    // A text that no row uses. The name is read once with it and again after setText(), which
    // shows that the name is worked out at each question and not kept from the time of attach().
    QLabel label(QStringLiteral("7"));
    label.setToolTip(QStringLiteral("block errors"));
    CountAccessible::attach(&label, what);
    QAccessibleInterface* accessible = accessibleOf(&label);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), what + QStringLiteral(": 7"));
    label.setText(text);
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QCOMPARE(accessible->role(), QAccessible::StaticText);
    QCOMPARE(accessible->text(QAccessible::Description), QStringLiteral("block errors"));
    // The label keeps no fixed name, so that it announces each new text itself.
    QCOMPARE(label.accessibleName(), QString());
    // Other labels keep their text as their name.
    QLabel other(QStringLiteral("Destination"));
    QCOMPARE(accessibleOf(&other)->text(QAccessible::Name), QStringLiteral("Destination"));
}

// The first question makes Qt cache an interface for the label, so the reading before attach() is
// part of the set-up. Attaching has to take effect even then, or the label would go on being read
// as a bare "4".
void AccessibilityTest::countNamedAfterItWasFirstRead()
{
    QLabel label(QStringLiteral("4"));
    QCOMPARE(accessibleOf(&label)->text(QAccessible::Name), QStringLiteral("4"));
    CountAccessible::attach(&label, QStringLiteral("Failed blocks"));
    QCOMPARE(accessibleOf(&label)->text(QAccessible::Name), QStringLiteral("Failed blocks: 4"));
}

void AccessibilityTest::descriptionFollowsTheHint()
{
    QPushButton button(QStringLiteral("Start"));
    button.setToolTip(QStringLiteral("Start copy"));
    HintDescription::attach(&button);
    QCOMPARE(button.accessibleDescription(), QStringLiteral("Start copy"));
    // The empty hint comes last on purpose: the description has to be cleared with it, not left at
    // "START copy". Both the button's property and the interface's answer are compared, since a
    // screen reader sees only the second.
    for (const QString& hint :
        {QStringLiteral("STOP copy"), QStringLiteral("START copy"), QString()}) {
        button.setToolTip(hint);
        QCOMPARE(button.accessibleDescription(), hint);
        QCOMPARE(accessibleOf(&button)->text(QAccessible::Description), hint);
    }
    // The name stays the caption.
    QCOMPARE(accessibleOf(&button)->text(QAccessible::Name), QStringLiteral("Start"));
}

void AccessibilityTest::gaugeIsReadDuringAndAfterACopy()
{
    RescueWindow window;
    TForm1* form = window.form.get();
    window.makeSource(QStringLiteral("video.avi"), patternBytes(sourceBytes));
    window.setBlock(1, false);

    // Read as a screen reader would, every millisecond the window's events are handled.
    QList<GaugeReading> readings;
    // Declared after the list and the window, so it is destroyed before them: when a check fails
    // and returns early, no timer is left to write to a list that is gone.
    QTimer reader;
    connect(&reader, &QTimer::timeout, this, [&] { readings << read(*form); });
    // Started before the click, so that the beginning of the copy is covered too. The timer fires
    // only where events are handled, so the readings also show that the window keeps handling them
    // while it copies.
    reader.start(1);
    controls(*form).btStart->click();
    QVERIFY2(window.waitForCopyToEnd(), "The copy did not end within a minute");
    reader.stop();

    // The loop checks the readings there are, and would pass with none at all. These two flags
    // make sure that some were taken during the copy, and that one lay strictly between 0 and 100:
    // a gauge that jumped from start to end would fail the second.
    bool readWhileCopying = false;
    bool readPartWay = false;
    for (const GaugeReading& reading : std::as_const(readings)) {
        QCOMPARE(reading.role, QAccessible::ProgressBar);
        QCOMPARE(reading.value.toInt(), reading.progress);
        readWhileCopying = readWhileCopying || reading.copying;
        readPartWay
            = readPartWay || (reading.copying && reading.progress > 0 && reading.progress < 100);
    }
    QVERIFY2(readWhileCopying, "The gauge was never read during the copy");
    QVERIFY2(readPartWay, "The gauge was never read part-way through the copy");
    const GaugeReading after = read(*form);
    QCOMPARE(after.role, QAccessible::ProgressBar);
    QCOMPARE(after.value.toInt(), 100);
    QCOMPARE(after.progress, 100);
    QCOMPARE(accessibleOf(controls(*form).pie)->text(QAccessible::Value), QStringLiteral("100%"));
}

void AccessibilityTest::windowNamesItsCountsAndDescribesItsButton()
{
    RescueWindow window;
    TForm1* form = window.form.get();
    // Before the first copy the block label is empty and gives only its words, while the error
    // label already shows a 0 that is read out.
    QCOMPARE(accessibleOf(controls(*form).lbcr)->text(QAccessible::Name),
        QStringLiteral("Current block"));
    QCOMPARE(accessibleOf(controls(*form).lberr)->text(QAccessible::Name),
        QStringLiteral("Failed blocks: 0"));
    QCOMPARE(controls(*form).btStart->accessibleDescription(), controls(*form).btStart->toolTip());

    window.makeSource(QStringLiteral("card.img"), patternBytes(sourceBytes));
    window.setBlock(1, false);
    // Description and hint are joined in one string by one call of the handler, so that both are
    // of the same moment. They are taken apart at the first " / ", which works only as long as no
    // hint holds that separator itself.
    QStringList descriptionsWhileCopying;
    QTimer reader;
    connect(&reader, &QTimer::timeout, this, [&] {
        if (form->isCopying())
            descriptionsWhileCopying
                << accessibleOf(controls(*form).btStart)->text(QAccessible::Description)
                    + QStringLiteral(" / ") + controls(*form).btStart->toolTip();
    });
    reader.start(1);
    controls(*form).btStart->click();
    QVERIFY2(window.waitForCopyToEnd(), "The copy did not end within a minute");
    reader.stop();
    // Without a reading the loop below would have nothing to compare and would pass.
    QVERIFY2(!descriptionsWhileCopying.isEmpty(), "The button was never read during the copy");
    for (const QString& pair : std::as_const(descriptionsWhileCopying))
        QCOMPARE(pair.section(QStringLiteral(" / "), 0, 0), pair.section(QStringLiteral(" / "), 1));
    QCOMPARE(controls(*form).btStart->accessibleDescription(), controls(*form).btStart->toolTip());
    // With blocks of one byte the last block's number is the number of bytes, 200000. The expected
    // text has no digit grouping, so the label must not write any either.
    QCOMPARE(accessibleOf(controls(*form).lbcr)->text(QAccessible::Name),
        QStringLiteral("Current block: %1").arg(sourceBytes));
    QCOMPARE(accessibleOf(controls(*form).lberr)->text(QAccessible::Name),
        QStringLiteral("Failed blocks: 0"));
}

// A screen reader reads the number a spin field shows, and may set it like the keyboard.
void AccessibilityTest::spinFieldsGiveAndTakeTheirValue()
{
    // Has to come before the form and outlive it. In a fresh folder the form finds no settings of
    // an earlier run.
    WorkingFolder folder;
    TForm1 form;
    for (SpinEdit* field : {controls(form).seBuf, controls(form).seRetries}) {
        QAccessibleInterface* accessible = accessibleOf(field);
        QVERIFY(accessible);
        QAccessibleValueInterface* value = accessible->valueInterface();
        QVERIFY(value);
        QCOMPARE(value->currentValue().toInt(), field->value());
        QCOMPARE(value->minimumValue().toInt(), field->minimum());
        QCOMPARE(value->maximumValue().toInt(), field->maximum());
        // Unlike the gauge, a spin field takes a value from outside. The number and the shown text
        // must both follow it, and a value set by the program must be read back. Numbers used here
        // have to lie within the range of both fields.
        value->setCurrentValue(7);
        QCOMPARE(field->value(), 7);
        QCOMPARE(field->text(), QStringLiteral("7"));
        field->setValue(12);
        QCOMPARE(value->currentValue().toInt(), 12);
    }
}

// The first column is the box's object name, by which the test finds it, and the second is what
// the user reads.
void AccessibilityTest::optionBoxesAreNamedDescribedAndToggled_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("checked"); // as the window starts without settings
    QTest::newRow("cbTrim") << "cbTrim" << "Trim and scrape failed blocks" << true;
    QTest::newRow("cbSkip") << "cbSkip" << "Skip past bad areas first" << false;
    QTest::newRow("cbUsedFirst") << "cbUsedFirst" << "Used space first" << true;
    QTest::newRow("cbFreeSpace") << "cbFreeSpace" << "Copy free space" << true;
}

// A screen reader reads an option's caption as its name and its hint as its description, reads
// whether it is on, and may turn it over.
void AccessibilityTest::optionBoxesAreNamedDescribedAndToggled()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(bool, checked);
    WorkingFolder folder;
    TForm1 form;
    // Renaming the object in the window breaks this lookup: findChild() then gives null, and the
    // next line ends the row.
    auto* box = form.findChild<QCheckBox*>(name);
    QVERIFY(box);
    QAccessibleInterface* accessible = accessibleOf(box);
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::CheckBox);
    QCOMPARE(accessible->text(QAccessible::Name), caption);
    // Checked first, because an empty hint would equal an empty description and the comparison
    // below would prove nothing.
    QVERIFY(!box->toolTip().isEmpty());
    QCOMPARE(accessible->text(QAccessible::Description), box->toolTip());
    QCOMPARE(bool(accessible->state().checked), checked);
    QAccessibleActionInterface* actions = accessible->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    actions->doAction(QAccessibleActionInterface::toggleAction());
    QCOMPARE(box->isChecked(), !checked);
    // The state is asked for again because state() returns a copy; one taken before the action
    // would still hold the old value.
    QCOMPARE(bool(accessible->state().checked), !checked);
}

// Makes the application object that widgets need. The include after it brings in the class's
// meta-object code, which has to follow the class because the class is declared in a .cpp and not
// in a header.
QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
