/*
 * Installs the built program into a scratch folder and checks what a desktop would see of it: the
 * desktop entry, metainfo, icons, manual page and Debian package. The expected paths, version and
 * tools come from environment variables read once at the start, and a new scratch folder is made
 * before each test. The tests on installed files first stage a tree there with CMake, then hand it
 * to external validators or parse it themselves. The package test instead builds a .deb in that
 * folder, installs it into the running system, runs the program and removes it again.
 */
#include "command_line.h"
#include "needs.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <unistd.h>

namespace {

// Shared by the list of files that must be installed and by the rows of the icon test, so a size
// added here has to be installed by the build, or both tests fail.
const int iconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The outcome of one external program. The defaults describe a program that never started, so a
// result returned early does not count as a success.
struct Run
{
    bool finished = false;
    bool crashed = false;
    int status = -1;
    QString output;
    QString errors;

    // The exit status alone is not enough: a program killed by a signal or by the timeout has no
    // meaningful exit code, so all three fields are asked.
    bool succeeded() const { return finished && !crashed && status == 0; }
    // Standard output comes first, then standard error; the order in which the program interleaved
    // them is lost.
    QString said() const { return output + errors; }
};

// Runs a program to its end and collects what it printed. It blocks the caller and reports no
// failure itself: callers check succeeded() and show said().
Run run(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run result;
    // A program that cannot be started leaves no output, so the error string takes its place and
    // the caller's failure message still says why.
    if (!process.waitForStarted(10000)) {
        result.errors = program + QStringLiteral(": ") + process.errorString();
        return result;
    }
    // Four minutes, since the same function also runs whole installations and package builds.
    result.finished = process.waitForFinished(240000);
    if (!result.finished) {
        // The second wait lets the killed process end before its status and output are read.
        // finished stays false, so the run counts as failed, yet what was printed until then is
        // kept for the message.
        process.kill();
        process.waitForFinished(5000);
    }
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.status = process.exitCode();
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

bool hasTool(const char* name)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

// The keys of a desktop entry's [Desktop Entry] group.
QHash<QString, QString> desktopEntry(const QString& path)
{
    // A file that cannot be opened gives an empty hash. Lookups then return empty strings, and it
    // is the caller's comparisons that fail.
    QFile file(path);
    QHash<QString, QString> keys;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    // Each group header switches this on or off, so keys of a later group, such as an action with
    // an Exec of its own, cannot replace those of the main group.
    bool inGroup = false;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        // The line is split at its first equals sign only: "Exec=tool --a=b" gives the key "Exec"
        // and the value "tool --a=b".
        if (line.startsWith(QLatin1Char('[')))
            inGroup = line == QLatin1String("[Desktop Entry]");
        else if (inGroup && !line.startsWith(QLatin1Char('#')) && line.contains(QLatin1Char('=')))
            keys.insert(line.section(QLatin1Char('='), 0, 0).trimmed(),
                line.section(QLatin1Char('='), 1).trimmed());
    }
    return keys;
}

// What the checks read from the metainfo file.
struct Metainfo
{
    QString launchable;
    QString icon;
    QString binary;
    QStringList releases; // newest first
    QStringList screenshots;
    QString error;
};

// Walks the XML once and matches elements by name, wherever they are nested. A repeated
// single-valued element keeps its last text, while releases and screenshots are gathered in
// document order, so "newest first" holds only if the file is written that way.
Metainfo readMetainfo(const QString& path)
{
    Metainfo info;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        info.error = path + QStringLiteral(": ") + file.errorString();
        return info;
    }
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        // This view points into the reader's own data and is valid until the reader advances. The
        // branches below compare it before readElementText() moves on, and nothing may use it
        // after them.
        const QStringView name = xml.name();
        if (name == QLatin1String("launchable"))
            info.launchable = xml.readElementText();
        else if (name == QLatin1String("icon"))
            info.icon = xml.readElementText();
        else if (name == QLatin1String("binary"))
            info.binary = xml.readElementText();
        else if (name == QLatin1String("release"))
            info.releases << xml.attributes().value(QLatin1String("version")).toString();
        else if (name == QLatin1String("image"))
            info.screenshots << xml.readElementText();
    }
    // Covers malformed XML, and also a child element inside one of the elements read as plain
    // text, which readElementText() raises as an error. The fields read before it stay filled, so
    // callers must look at error first.
    if (xml.hasError())
        info.error = path + QStringLiteral(": ") + xml.errorString();
    return info;
}

} // namespace

// Qt Test runs the private slots: initTestCase() once, init() before each test and each data row,
// and a slot ending in _data to supply the rows of its namesake.
class DesktopTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void installedFilesPassTheValidators();
    void iconsShowTheDiscWithItsFailedSector_data();
    void iconsShowTheDiscWithItsFailedSector();
    void entryAndMetainfoPointAtWhatIsInstalled();
    void manualPageReadsCleanlyAndListsEveryOption();
    void debianPackageInstallsAndItsProgramRuns();

private:
    // cmake --install of the build into a fresh folder, as under /usr; the folder that stands
    // for /usr, or an empty string after a failure (reported).
    QString installed();

    QString buildDir_;
    QString sourceDir_;
    QString projectVersion_;
    QString cmake_;
    QString cpack_;
    // Holds the staged tree or the built package of the current test; replacing it deletes the
    // previous folder with its contents.
    std::unique_ptr<QTemporaryDir> root_;
};

// A failure here keeps the tests from running at all, so a wrong environment is reported once and
// not as a series of puzzling failures.
void DesktopTest::initTestCase()
{
    buildDir_ = qEnvironmentVariable("OMBRIX_BUILD_DIR");
    sourceDir_ = qEnvironmentVariable("OMBRIX_SOURCE_DIR");
    projectVersion_ = qEnvironmentVariable("OMBRIX_PROJECT_VERSION");
    cmake_ = qEnvironmentVariable("OMBRIX_CMAKE");
    cpack_ = qEnvironmentVariable("OMBRIX_CPACK");
    QVERIFY2(QFileInfo::exists(buildDir_ + QStringLiteral("/cmake_install.cmake")),
        "OMBRIX_BUILD_DIR names no CMake build folder");
    QVERIFY2(QFileInfo::exists(sourceDir_ + QStringLiteral("/README.md")),
        "OMBRIX_SOURCE_DIR names no source folder");
    QVERIFY(!projectVersion_.isEmpty());
    QVERIFY2(QFileInfo(cmake_).isExecutable() && QFileInfo(cpack_).isExecutable(),
        "OMBRIX_CMAKE and OMBRIX_CPACK name no programs");
}

// A fresh folder keeps files staged by one test from hiding a file that the next installation
// fails to put in place.
void DesktopTest::init()
{
    root_ = std::make_unique<QTemporaryDir>();
    QVERIFY(root_->isValid());
}

QString DesktopTest::installed()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // CMake puts DESTDIR in front of the prefix: bin/ombrix under the prefix /usr lands in
    // <root>/usr/bin/ombrix, and the machine's own /usr is left alone.
    environment.insert(QStringLiteral("DESTDIR"), root_->path());
    const Run install = run(cmake_,
        {QStringLiteral("--install"), buildDir_, QStringLiteral("--prefix"),
            QStringLiteral("/usr")},
        environment);
    if (!install.succeeded()) {
        qWarning("cmake --install failed: %s", qPrintable(install.said()));
        return {};
    }
    return root_->filePath(QStringLiteral("usr"));
}

void DesktopTest::installedFilesPassTheValidators()
{
    REQUIRE_OR_SKIP(hasTool("desktop-file-validate"),
        QStringLiteral(
            "desktop-file-validate is not installed (Debian package desktop-file-utils)"));
    REQUIRE_OR_SKIP(hasTool("appstreamcli"),
        QStringLiteral("appstreamcli is not installed (Debian package appstream)"));
    const QString usr = installed();
    QVERIFY(!usr.isEmpty());

    QStringList expected {QStringLiteral("bin/ombrix"), QStringLiteral("libexec/ombrix/ombrix-window"),
        QStringLiteral("share/applications/ombrix.desktop"),
        QStringLiteral("share/metainfo/org.example.ombrix.metainfo.xml"),
        QStringLiteral("share/icons/hicolor/scalable/apps/ombrix.svg"),
        QStringLiteral("share/man/man1/ombrix.1.gz")};
    // arg() fills both places marked %1, so 16 gives "16x16".
    for (const int size : iconSizes)
        expected << QStringLiteral("share/icons/hicolor/%1x%1/apps/ombrix.png").arg(size);
    for (const QString& file : std::as_const(expected))
        QVERIFY2(QFileInfo(usr + QLatin1Char('/') + file).isFile(), qPrintable(file));
    QVERIFY(QFileInfo(usr + QStringLiteral("/bin/ombrix")).isExecutable());

    // desktop-file-validate exits with success on hints too: it must say nothing at all.
    const Run entry = run(QStringLiteral("desktop-file-validate"),
        {usr + QStringLiteral("/share/applications/ombrix.desktop")});
    QVERIFY2(entry.succeeded() && entry.said().isEmpty(), qPrintable(entry.said()));
    // Without network access, the check does not depend on the screenshots' addresses being
    // reachable.
    const Run metainfo = run(QStringLiteral("appstreamcli"),
        {QStringLiteral("validate"), QStringLiteral("--no-net"),
            usr + QStringLiteral("/share/metainfo/org.example.ombrix.metainfo.xml")});
    QVERIFY2(metainfo.succeeded(), qPrintable(metainfo.said()));
    // The whole tree, as a software centre's collector reads it: the metainfo with the desktop
    // entry it launches and its icons.
    const Run tree = run(QStringLiteral("appstreamcli"),
        {QStringLiteral("validate-tree"), QStringLiteral("--no-net"), root_->path()});
    QVERIFY2(tree.succeeded(), qPrintable(tree.said()));
}

void DesktopTest::iconsShowTheDiscWithItsFailedSector_data()
{
    QTest::addColumn<int>("size");
    for (const int size : iconSizes)
        QTest::addRow("%dx%d", size, size) << size;
}

void DesktopTest::iconsShowTheDiscWithItsFailedSector()
{
    QFETCH(int, size);
    const QString usr = installed();
    QVERIFY(!usr.isEmpty());
    const QString path
        = usr + QStringLiteral("/share/icons/hicolor/%1x%1/apps/ombrix.png").arg(size);
    const QImage icon(path);
    QVERIFY2(!icon.isNull(), qPrintable(path));
    QCOMPARE(icon.size(), QSize(size, size));
    QVERIFY(icon.hasAlphaChannel());
    // A rounded tile: its corners let the desktop show through.
    QVERIFY(icon.pixelColor(0, 0).alpha() < 128);
    QVERIFY(icon.pixelColor(size - 1, size - 1).alpha() < 128);
    // The banner's colours: the pale disc, the orange failed sector and the teal around them.
    const auto shows = [&icon](const QColor& wanted) {
        // One matching pixel is enough, which lets the same test serve the 16-pixel icon, where a
        // detail may cover very little.
        for (int y = 0; y < icon.height(); ++y) {
            for (int x = 0; x < icon.width(); ++x) {
                const QColor pixel = icon.pixelColor(x, y);
                // Nearly opaque pixels count, each channel less than 40 from the wanted one, which
                // leaves room for scaling and smoothing: for the disc's red of 207, values from
                // 168 to 246 pass.
                if (pixel.alpha() > 200 && std::abs(pixel.red() - wanted.red()) < 40
                    && std::abs(pixel.green() - wanted.green()) < 40
                    && std::abs(pixel.blue() - wanted.blue()) < 40)
                    return true;
            }
        }
        return false;
    };
    // The three colours lie at least 80 apart in some channel, so no single pixel can pass for two
    // of them.
    QVERIFY2(shows(QColor(0xcf, 0xe3, 0xe1)), "no disc");
    QVERIFY2(shows(QColor(0xe0, 0x90, 0x2f)), "no failed sector");
    QVERIFY2(shows(QColor(0x0d, 0x45, 0x4a)), "no teal");
}

void DesktopTest::entryAndMetainfoPointAtWhatIsInstalled()
{
    const QString usr = installed();
    QVERIFY(!usr.isEmpty());
    const QHash<QString, QString> entry
        = desktopEntry(usr + QStringLiteral("/share/applications/ombrix.desktop"));
    // Exec may carry arguments or field codes after the program; the first word is the program's
    // name.
    const QString program = entry.value(QStringLiteral("Exec")).section(QLatin1Char(' '), 0, 0);
    QVERIFY2(
        QFileInfo(usr + QStringLiteral("/bin/") + program).isExecutable(), qPrintable(program));
    const QString icon = entry.value(QStringLiteral("Icon"));
    QVERIFY2(QFileInfo::exists(usr + QStringLiteral("/share/icons/hicolor/scalable/apps/") + icon
                 + QStringLiteral(".svg")),
        qPrintable(icon));

    const Metainfo metainfo
        = readMetainfo(usr + QStringLiteral("/share/metainfo/org.example.ombrix.metainfo.xml"));
    QVERIFY2(metainfo.error.isEmpty(), qPrintable(metainfo.error));
    QVERIFY2(QFileInfo::exists(usr + QStringLiteral("/share/applications/") + metainfo.launchable),
        qPrintable(metainfo.launchable));
    // The metainfo and the desktop entry must name the same icon and program, so checking the
    // entry's against the installed files covers both.
    QCOMPARE(metainfo.icon, icon);
    QCOMPARE(metainfo.binary, program);
    // The newest release is the version being built: a new version needs its release entry.
    QVERIFY(!metainfo.releases.isEmpty());
    QCOMPARE(metainfo.releases.constFirst(), projectVersion_);
    // The screenshots are the README's, fetched from the repository.
    QVERIFY(!metainfo.screenshots.isEmpty());
    for (const QString& screenshot : metainfo.screenshots) {
        QVERIFY2(screenshot.startsWith(QLatin1String("https://")), qPrintable(screenshot));
        // The last part of the address is looked up under docs: an address ending in "/docs/a.png"
        // gives "docs/a.png", which must exist in the source folder. Nothing is downloaded.
        const QString file = QStringLiteral("docs/") + screenshot.section(QLatin1Char('/'), -1);
        QVERIFY2(screenshot.endsWith(QLatin1Char('/') + file), qPrintable(screenshot));
        QVERIFY2(QFileInfo::exists(sourceDir_ + QLatin1Char('/') + file), qPrintable(file));
    }
}

void DesktopTest::manualPageReadsCleanlyAndListsEveryOption()
{
    REQUIRE_OR_SKIP(hasTool("man"), QStringLiteral("man is not installed (Debian package man-db)"));
    const QString usr = installed();
    QVERIFY(!usr.isEmpty());
    const QString page = usr + QStringLiteral("/share/man/man1/ombrix.1.gz");
    // A fixed locale and width keep the output independent of the user's terminal. With
    // MAN_KEEP_FORMATTING set, man would leave formatting codes in the captured text and break the
    // searches below.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    environment.remove(QStringLiteral("MAN_KEEP_FORMATTING"));
    // As Debian's package checker reads manual pages: groff's warnings on, output thrown away.
    const Run check = run(QStringLiteral("man"),
        {QStringLiteral("--warnings"), QStringLiteral("-E"), QStringLiteral("UTF-8"),
            QStringLiteral("-l"), QStringLiteral("-Tutf8"), QStringLiteral("-Z"), page},
        environment);
    // man can succeed and still print warnings, so its standard error must be empty too.
    QVERIFY2(check.succeeded() && check.errors.isEmpty(), qPrintable(check.errors));
    const Run read = run(QStringLiteral("man"), {QStringLiteral("-l"), page}, environment);
    QVERIFY2(read.succeeded(), qPrintable(read.errors));
    QVERIFY2(
        read.output.contains(QStringLiteral("Ombrix ") + projectVersion_), qPrintable(read.output));

    // Every option the program's help lists is in the manual.
    const ProgramCommand help = readCommandLine({QByteArray("ombrix"), QByteArray("--help")});
    // The lookbehind stops a match from starting inside a word or option: "--dry-run" is found
    // once as a whole, and not again as "-dry-run" or "-run".
    const QRegularExpression option(QStringLiteral("(?<![\\w-])(--?[a-z][a-z-]*)"));
    // Cuts the help down to its option list. Without an "Options:" heading this is empty, and the
    // count below catches it.
    const QString options = help.output.section(QStringLiteral("Options:"), 1)
                                .section(QStringLiteral("Arguments:"), 0, 0);
    int found = 0;
    for (auto match = option.globalMatch(options); match.hasNext(); ++found) {
        const QString name = match.next().captured(1);
        QVERIFY2(read.output.contains(name), qPrintable(name));
    }
    // Guards against a loop that found nothing to compare and so would pass without checking
    // anything.
    QVERIFY2(found >= 2, qPrintable(help.output));
}

void DesktopTest::debianPackageInstallsAndItsProgramRuns()
{
    REQUIRE_OR_SKIP(::geteuid() == 0,
        QStringLiteral("Installing the package needs root: run the tests as root to check it"));
    REQUIRE_OR_SKIP(hasTool("dpkg-shlibdeps"),
        QStringLiteral("dpkg-shlibdeps is not installed (Debian package dpkg-dev)"));
    REQUIRE_OR_SKIP(hasTool("file"), QStringLiteral("file is not installed (Debian package file)"));
    REQUIRE_OR_SKIP(hasTool("mkfs.fat"),
        QStringLiteral("mkfs.fat is not installed (Debian package dosfstools)"));
    // The test installs into the real system and removes again: one at a time, and never over
    // a package the machine's owner installed.
    QLockFile lock(QDir::temp().filePath(QStringLiteral("ombrix-package-test.lock")));
    QVERIFY2(lock.tryLock(120000), "Another run of this test holds the package lock");
    // The exit status is ignored on purpose: dpkg-query fails for a package it does not know,
    // which is the usual case here.
    const Run before = run(QStringLiteral("dpkg-query"),
        {QStringLiteral("-W"), QStringLiteral("-f=${Status}"), QStringLiteral("ombrix")});
    if (before.output.contains(QLatin1String("install ok installed")) && !runningOnCi())
        QSKIP("The package ombrix is installed on this machine, and this test would replace and "
              "remove it: remove it first (dpkg -r ombrix)");

    const Run package = run(cpack_,
        {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
            buildDir_ + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-B"), root_->path()});
    QVERIFY2(package.succeeded(), qPrintable(package.said()));
    const QStringList debs = QDir(root_->path()).entryList({QStringLiteral("*.deb")}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    const QString deb = root_->filePath(debs.constFirst());

    // Asked for several fields, dpkg-deb prefixes each value with its name; the checks below rely
    // on that form, and on the line end to match whole values.
    const Run fields = run(QStringLiteral("dpkg-deb"),
        {QStringLiteral("-f"), deb, QStringLiteral("Package"), QStringLiteral("Version"),
            QStringLiteral("Section"), QStringLiteral("Depends")});
    QVERIFY2(fields.succeeded(), qPrintable(fields.said()));
    QVERIFY2(
        fields.output.contains(QStringLiteral("Package: ombrix\n")), qPrintable(fields.output));
    QVERIFY2(
        fields.output.contains(QStringLiteral("Version: ") + projectVersion_ + QLatin1Char('\n')),
        qPrintable(fields.output));
    QVERIFY2(fields.output.contains(QStringLiteral("Section: utils\n")), qPrintable(fields.output));
    // The dependencies are the libraries the built program links, found by dpkg-shlibdeps.
    for (const char* library : {"libc6", "libqt6core6", "libqt6widgets6", "libstdc++6"})
        QVERIFY2(fields.output.contains(QRegularExpression(
                     QStringLiteral("Depends: .*\\b%1 \\(>= ")
                         .arg(QRegularExpression::escape(QLatin1String(library))))),
            qPrintable(fields.output));

    // dpkg waits for no one: another installation holding its lock is waited out here.
    Run install;
    // Up to 120 tries, a second apart. An error that does not mention a lock ends the loop at
    // once, since waiting would not cure it.
    for (int attempt = 0; attempt < 120; ++attempt) {
        install = run(QStringLiteral("dpkg"), {QStringLiteral("-i"), deb});
        if (install.succeeded() || !install.errors.contains(QLatin1String("lock")))
            break;
        QTest::qWait(1000);
    }
    // A failed check returns from the test at once, so the removal sits in a destructor. It is
    // declared before the installation is checked, to clean up after a partial one too, and after
    // the lock, so the package is gone before the lock is released.
    struct Removal
    {
        ~Removal()
        {
            const Run removed
                = run(QStringLiteral("dpkg"), {QStringLiteral("-r"), QStringLiteral("ombrix")});
            if (!removed.succeeded())
                qWarning("dpkg -r ombrix failed: %s", qPrintable(removed.said()));
        }
    } removal;
    QVERIFY2(install.succeeded(), qPrintable(install.said()));

    const Run owner
        = run(QStringLiteral("dpkg"), {QStringLiteral("-S"), QStringLiteral("/usr/bin/ombrix")});
    // The exact comparison also fails if another package claims the same path.
    QCOMPARE(owner.output, QStringLiteral("ombrix: /usr/bin/ombrix\n"));
    const Run version = run(QStringLiteral("/usr/bin/ombrix"), {QStringLiteral("--version")});
    QVERIFY2(version.succeeded(), qPrintable(version.said()));
    QCOMPARE(version.output, QStringLiteral("ombrix %1\n").arg(programVersion()));
    QCOMPARE(version.errors, QString());

    // The filesystems are read by a program of the package's own, beside the installed one.
    const QString copy = root_->filePath(QStringLiteral("fat.img"));
    // The size is in blocks of 1024 bytes: 1024 of them make 1 MiB, the 0x00100000 bytes that the
    // map below covers.
    const Run made = run(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), copy, QStringLiteral("1024")});
    QVERIFY2(made.succeeded(), qPrintable(made.said()));
    QFile map(copy + QStringLiteral(".map"));
    QVERIFY(map.open(QIODevice::WriteOnly));
    // A ddrescue mapfile: the first line is the current position and status, the second marks the
    // whole image as rescued. With nothing lost, the program must list no files.
    map.write("0x00000000 + 1\n0x00000000 0x00100000 +\n");
    // Closing writes out the buffered text before the other process reads the map.
    map.close();
    const Run walked
        = run(QStringLiteral("/usr/bin/ombrix"), {QStringLiteral("--damaged-files"), copy});
    QVERIFY2(walked.succeeded(), qPrintable(walked.said()));
    QCOMPARE(walked.output, QString());
}

// Starts without a GUI application, so the tests need no display; QImage works without one.
QTEST_GUILESS_MAIN(DesktopTest)
#include "tst_desktop.moc"
