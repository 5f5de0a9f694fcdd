/*
 * Checks a numeric entry field with the range 1 to 1024 from the outside: what it shows and what
 * it reports as its value after being set from code, filled with text, typed into or stepped with
 * the arrow keys. Setting and stepping stay within the range at once, while text is read as it
 * stands and is brought into range only when the focus leaves. Tests that need real focus or keys
 * build a Host window; the others use a bare field that is never shown. The default locale is the
 * one state shared between tests, and it is put back after each row.
 */
#include "spin_edit.h"

#include <QApplication>
#include <QLineEdit>
#include <QLocale>
#include <QTest>
#include <QVBoxLayout>

#include <climits>
#include <memory>

namespace {

// A shown, active window with a 1 to 1024 spin field and a second field to move the focus to.
struct Host
{
    Host()
    {
        // The layout hands both fields to the window as its children, so they are destroyed with
        // it and the raw pointers need no delete.
        auto* layout = new QVBoxLayout(&window);
        spin = new SpinEdit(1, 1024);
        other = new QLineEdit;
        layout->addWidget(spin);
        layout->addWidget(other);
        window.show();
        window.activateWindow();
        // A window that stays inactive only warns here; the tests that need the focus then fail at
        // their own checks.
        if (!QTest::qWaitForWindowActive(&window))
            qWarning("The window did not become active");
    }

    // Searches below the spin field only, so the second field is never the one found.
    QLineEdit* edit() const { return spin->findChild<QLineEdit*>(); }

    // Puts the focus in the field with its text selected, as a click and Ctrl+A would.
    void focusAndSelectAll()
    {
        // A line edit does not select its text when focused by mouse, hence the explicit
        // selection: the first key typed then replaces the old number instead of adding to it.
        spin->setFocus(Qt::MouseFocusReason);
        edit()->selectAll();
    }

    QWidget window;
    SpinEdit* spin = nullptr;
    QLineEdit* other = nullptr;
};

} // namespace

class SpinEditTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    // Qt Test pairs a slot with its rows by the _data suffix, so the two must be renamed together.
    void setValueBringsIntoRange_data();
    void setValueBringsIntoRange();
    void readsTheTextAsItStands_data();
    void readsTheTextAsItStands();
    void typedValueIsBroughtIntoRangeOnlyWhenTheFocusLeaves_data();
    void typedValueIsBroughtIntoRangeOnlyWhenTheFocusLeaves();
    void keyboardTakesDigitsSignsAndTheDecimalSeparator_data();
    void keyboardTakesDigitsSignsAndTheDecimalSeparator();
    void arrowKeysStepByOneWithinTheRange_data();
    void arrowKeysStepByOneWithinTheRange();
};

void SpinEditTest::cleanup()
{
    // Runs after every row, even a failed one, so the German rows cannot change how later tests
    // read or type numbers.
    QLocale::setDefault(QLocale::c());
}

void SpinEditTest::setValueBringsIntoRange_data()
{
    QTest::addColumn<int>("set");
    QTest::addColumn<int>("shown");

    QTest::newRow("inside") << 500 << 500;
    QTest::newRow("minimum") << 1 << 1;
    QTest::newRow("maximum") << 1024 << 1024;
    QTest::newRow("zero") << 0 << 1;
    QTest::newRow("negative") << -3 << 1;
    QTest::newRow("above") << 5000 << 1024;
    // The ends of int would show up arithmetic that overflows before the range is applied.
    QTest::newRow("smallest int") << INT_MIN << 1;
    QTest::newRow("largest int") << INT_MAX << 1024;
}

void SpinEditTest::setValueBringsIntoRange()
{
    QFETCH(int, set);
    QFETCH(int, shown);
    SpinEdit spin(1, 1024);
    spin.setValue(set);
    QCOMPARE(spin.value(), shown);
    QCOMPARE(spin.text(), QString::number(shown));
}

void SpinEditTest::readsTheTextAsItStands_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");

    QTest::newRow("in range") << "37" << 37;
    QTest::newRow("above the range is not brought in") << "2000" << 2000;
    QTest::newRow("below the range is not brought in") << "-3" << -3;
    QTest::newRow("hexadecimal") << "$10" << 16;
    QTest::newRow("leading blanks") << "  7" << 7;
    QTest::newRow("empty gives the minimum") << "" << 1;
    QTest::newRow("sign alone gives the minimum") << "-" << 1;
    QTest::newRow("decimal gives the minimum") << "2.5" << 1;
    QTest::newRow("trailing blank gives the minimum") << "7 " << 1;
    QTest::newRow("letters give the minimum") << "abc" << 1;
}

void SpinEditTest::readsTheTextAsItStands()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    SpinEdit spin(1, 1024);
    QLineEdit* edit = spin.findChild<QLineEdit*>();
    QVERIFY(edit);
    // Set from code because the keyboard refuses letters, blanks and the dollar sign, which
    // several rows need.
    edit->setText(text);
    QCOMPARE(spin.value(), value);
}

void SpinEditTest::typedValueIsBroughtIntoRangeOnlyWhenTheFocusLeaves_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("whileFocused");
    QTest::newRow("above") << "2000" << 2000;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("negative") << "-3" << -3;
    QTest::newRow("inside") << "512" << 512;
    // No number can be read from the sign, so the value is already the minimum, and leaving the
    // field replaces the sign with 1.
    QTest::newRow("sign alone") << "-" << 1;
}

void SpinEditTest::typedValueIsBroughtIntoRangeOnlyWhenTheFocusLeaves()
{
    QFETCH(QString, typed);
    QFETCH(int, whileFocused);
    Host host;
    host.focusAndSelectAll();
    QTest::keyClicks(host.edit(), typed);
    QCOMPARE(host.spin->text(), typed);
    QCOMPARE(host.spin->value(), whileFocused);

    host.other->setFocus(Qt::TabFocusReason);
    // Waits for the focus to arrive, since the correction under test happens on leaving.
    QTRY_VERIFY(host.other->hasFocus());
    // 2000 becomes 1024, 0 and -3 become 1, and 512 stays.
    const int brought = std::clamp(whileFocused, 1, 1024);
    QCOMPARE(host.spin->value(), brought);
    QCOMPARE(host.spin->text(), QString::number(brought));
}

void SpinEditTest::keyboardTakesDigitsSignsAndTheDecimalSeparator_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");

    const QLocale c = QLocale::c();
    const QLocale german(QLocale::German, QLocale::Germany);
    QTest::newRow("digits") << c << "1234567890" << "1234567890";
    QTest::newRow("letters refused") << c << "1a2B3z" << "123";
    // Characters are filtered one by one, not the number as a whole, so a senseless order of signs
    // gets through.
    QTest::newRow("signs") << c << "+-5" << "+-5";
    QTest::newRow("blanks refused") << c << "1 2" << "12";
    QTest::newRow("dollar and x refused") << c << "$x1" << "1";
    QTest::newRow("point where the point is the separator") << c << "2.5" << "2.5";
    QTest::newRow("comma refused where the point is the separator") << c << "2,5" << "25";
    QTest::newRow("comma where the comma is the separator") << german << "2,5" << "2,5";
    QTest::newRow("point refused where the comma is the separator") << german << "2.5" << "25";
}

void SpinEditTest::keyboardTakesDigitsSignsAndTheDecimalSeparator()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    // Must come before the Host, so that the field is created under the row's locale.
    QLocale::setDefault(locale);
    Host host;
    host.focusAndSelectAll();
    QTest::keyClicks(host.edit(), typed);
    QCOMPARE(host.spin->text(), shown);
}

void SpinEditTest::arrowKeysStepByOneWithinTheRange_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<QList<int>>("steps"); // the value after each press

    QTest::newRow("up") << 100 << int(Qt::Key_Up) << QList<int> { 101, 102, 103 };
    QTest::newRow("down") << 100 << int(Qt::Key_Down) << QList<int> { 99, 98, 97 };
    // From 1022 the presses give 1023 and 1024, and the third changes nothing.
    QTest::newRow("up stops at the maximum") << 1022 << int(Qt::Key_Up) << QList<int> { 1023, 1024, 1024 };
    QTest::newRow("down stops at the minimum") << 3 << int(Qt::Key_Down) << QList<int> { 2, 1, 1 };
}

void SpinEditTest::arrowKeysStepByOneWithinTheRange()
{
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(QList<int>, steps);
    Host host;
    host.spin->setValue(start);
    host.focusAndSelectAll();
    for (const int expected : steps) {
        QTest::keyClick(host.spin, Qt::Key(key));
        QCOMPARE(host.spin->value(), expected);
    }
}

// Widgets need a QApplication, which this main creates.
QTEST_MAIN(SpinEditTest)
#include "tst_spin_edit.moc"
