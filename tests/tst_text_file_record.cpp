/*
 * Checks TextFileRecord against real files in one temporary folder. Two of the test functions take
 * rows from a _data partner: one compares the first four reads of a run of bytes, the other the
 * sentence of a raised IoError. Failures come in two forms: opening, creating, closing and writing
 * throw, while readLine hands its reason back in the result. A record is bound to its path first,
 * and what it wrote is compared after the close, since lines are buffered.
 */
#include "io_error.h"
#include "temporary_files.h"
#include "text_file_record.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <sys/stat.h>

class TextFileRecordTest : public QObject
{
    Q_OBJECT

private slots:
    void readsLinesByTheLineRules_data();
    void readsLinesByTheLineRules();
    void writesLinesWithCrLfAndBuffersThem();
    void raisesErrorsThatNameThePath_data();
    void raisesErrorsThatNameThePath();
    void openingAnOpenRecordClosesItFirst();
    void aLineThatCannotBeReadGivesItsReason();

private:
    // One folder serves the whole run and goes when the test object does. The functions use
    // different file names, so what one leaves behind does not reach another.
    QTemporaryDir dir_;
};

void TextFileRecordTest::readsLinesByTheLineRules_data()
{
    // Four reads run past the end of each text on purpose: a read there must give an empty string
    // and no error, so the lists are padded with "".
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("lines"); // the first four reads

    const QString longLine(300, QLatin1Char('x'));
    QTest::newRow("CR LF") << QByteArray("one\r\ntwo\r\n") << QStringList {"one", "two", "", ""};
    QTest::newRow("CR alone") << QByteArray("one\rtwo\r") << QStringList {"one", "two", "", ""};
    QTest::newRow("LF alone") << QByteArray("one\ntwo\n") << QStringList {"one", "two", "", ""};
    // CR and LF make one line end in the order CR LF alone. Here LF ends "one", CR ends an empty
    // line, and "two" follows.
    QTest::newRow("LF CR is two line ends")
        << QByteArray("one\n\rtwo") << QStringList {"one", "", "two", ""};
    QTest::newRow("CR CR gives an empty line")
        << QByteArray("one\r\rthree") << QStringList {"one", "", "three", ""};
    QTest::newRow("no line end at the end")
        << QByteArray("one\r\ntwo") << QStringList {"one", "two", "", ""};
    // The hex escape stops at the "o", which is no hex digit, so the line's bytes are t, w, 26, o.
    // Reading must stay at the end from there: neither "o" nor "three" may appear.
    QTest::newRow("byte 26 ends the text")
        << QByteArray("one\r\ntw\x1Ao\r\nthree\r\n") << QStringList {"one", "tw", "", ""};
    QTest::newRow("longer than 255 characters")
        << (longLine.toLatin1() + "\r\n2\r\n") << QStringList {longLine, "2", "", ""};
    QTest::newRow("empty file") << QByteArray() << QStringList {"", "", "", ""};
    QTest::newRow("UTF-8 passes unchanged")
        << QByteArray("/home/zoë/片\r\n") << QStringList {"/home/zoë/片", "", "", ""};
}

void TextFileRecordTest::readsLinesByTheLineRules()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, lines);
    // The rows share this file, so writeFile has to replace what the row before left: the empty
    // file comes after 300 characters.
    const QString path = dir_.filePath(QStringLiteral("lines.txt"));
    QVERIFY(writeFile(path, content));

    TextFileRecord record;
    record.bind(path.toStdString());
    record.openRead();
    for (const QString& expected : lines) {
        const IoResult<std::string> line = record.readLine();
        // Checked past the end too: running out of lines is not a failure.
        QCOMPARE(line.error, 0);
        QVERIFY(!line.failed());
        // fromStdString decodes UTF-8, so the row with a non-Latin path matches if its bytes came
        // through whole.
        QCOMPARE(QString::fromStdString(line.value), expected);
    }
    record.close();
    QVERIFY(!record.isOpen());
}

void TextFileRecordTest::writesLinesWithCrLfAndBuffersThem()
{
    const QString path = dir_.filePath(QStringLiteral("written.txt"));
    TextFileRecord record;
    record.bind(path.toStdString());
    record.create();
    record.writeLine("/media/ß folder");
    record.writeLine("100");
    // Buffered: nothing reaches the file before the close.
    QCOMPARE(readFile(path), QByteArray());
    record.close();
    // In UTF-8 ß is the two bytes C3 9F. The space after the escape ends it; an "f" there would
    // count as a hex digit.
    QCOMPARE(readFile(path), QByteArray("/media/\xC3\x9F folder\r\n100\r\n"));

    // More than the buffer holds reaches the file whole.
    const std::string big(10000, 'a');
    // The path stays bound after a close, so the same record can create its file again.
    record.create();
    record.writeLine(big);
    record.close();
    QCOMPARE(readFile(path), QByteArray::fromStdString(big) + "\r\n");

    // Creating an existing file empties it.
    record.create();
    record.close();
    // The file held 10002 bytes before this create: 10000 letters, CR and LF.
    QCOMPARE(QFileInfo(path).size(), 0);
}

void TextFileRecordTest::raisesErrorsThatNameThePath_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("sentence"); // with %1 for the full path

    QTest::newRow("open a missing file")
        << "openRead"
        << "missing.txt"
        << "Cannot open \"%1\" for reading: No such file or directory";
    QTest::newRow("create in a missing folder")
        << "create"
        << "no/such/folder.txt"
        << "Cannot create \"%1\": No such file or directory";
    // The bound path is the temporary folder's own with "/." after it, which exists and is a
    // folder.
    QTest::newRow("create on a folder") << "create"
                                        << "."
                                        << "Cannot create \"%1\": Is a directory";
    // The record is bound but not opened, so there is no file to close or write to, whether or not
    // one exists at the path.
    QTest::newRow("close a closed record") << "close"
                                           << "closed.txt"
                                           << "Cannot close \"%1\": Bad file descriptor";
    QTest::newRow("write to a closed record") << "writeLine"
                                              << "closed.txt"
                                              << "Cannot write to \"%1\": Bad file descriptor";
}

void TextFileRecordTest::raisesErrorsThatNameThePath()
{
    QFETCH(QString, operation);
    QFETCH(QString, relativePath);
    QFETCH(QString, sentence);
    const QString path = dir_.filePath(relativePath);
    TextFileRecord record;
    record.bind(path.toStdString());
    try {
        if (operation == QLatin1String("openRead"))
            record.openRead();
        else if (operation == QLatin1String("create"))
            record.create();
        else if (operation == QLatin1String("close"))
            record.close();
        else
            record.writeLine("x");
        // QFAIL records the failure and returns, so a call that does not throw cannot pass.
        QFAIL("no error was raised");
    } catch (const IoError& error) {
        QCOMPARE(QString::fromStdString(error.what()), sentence.arg(path));
        QVERIFY(error.code() != 0);
    }
    // After a failed open or create, too, the record must count as closed.
    QVERIFY(!record.isOpen());
}

// Had the second openRead kept the old position, the second read would give "b".
void TextFileRecordTest::openingAnOpenRecordClosesItFirst()
{
    const QString path = dir_.filePath(QStringLiteral("twice.txt"));
    QVERIFY(writeFile(path, "a\r\nb\r\n"));
    TextFileRecord record;
    record.bind(path.toStdString());
    record.openRead();
    QCOMPARE(record.readLine().value, std::string("a"));
    record.openRead(); // starts again from the first line
    QCOMPARE(record.readLine().value, std::string("a"));
    record.close();
}

void TextFileRecordTest::aLineThatCannotBeReadGivesItsReason()
{
    const QString path = dir_.filePath(QStringLiteral("unread.txt"));
    QVERIFY(writeFile(path, "a\r\nb\r\n"));
    TextFileRecord record;
    record.bind(path.toStdString());

    // Closed, then open for writing: no line, and the reason, each time.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const IoResult<std::string> line = record.readLine();
        QVERIFY(line.failed());
        QCOMPARE(line.error, EBADF);
        QCOMPARE(line.value, std::string());
        // Opens the record for writing, which is the state the second pass reads in. The second
        // pass's create finds the record already open and leaves it open for the close below.
        record.create();
    }
    record.close();

    // A failure leaves nothing behind for the next read to report.
    QVERIFY(writeFile(path, "a\r\n"));
    record.openRead();
    const IoResult<std::string> line = record.readLine();
    // The EBADF of the two reads before must not show up here.
    QCOMPARE(line.error, 0);
    QCOMPARE(line.value, std::string("a"));
    record.close();
}

QTEST_GUILESS_MAIN(TextFileRecordTest)
#include "tst_text_file_record.moc"
