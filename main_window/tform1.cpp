#include "tform1.h"

#include "byte_size_text.h"
#include "count_accessible.h"
#include "damaged_files_dialog.h"
#include "device_picker.h"
#include "files_page.h"
#include "first_domain.h"
#include "gauge.h"
#include "hint_description.h"
#include "map_legend.h"
#include "map_view.h"
#include "mapfile.h"
#include "open_map.h"
#include "path_bytes.h"
#include "rescue.h"
#include "run_log.h"
#include "settings_file.h"
#include "source_drop.h"
#include "spin_edit.h"
#include "uring_reads.h"
#include "user_sink.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <unistd.h>
#include <utility>

namespace {

const QString startCaption = QStringLiteral("Start");
const QString stopCaption = QStringLiteral("Stop");
const QString stoppingHint = QStringLiteral("The copy ends when the read under way returns");

// The progress is taken and painted at most once a screen frame.
constexpr auto frameInterval = std::chrono::milliseconds(16);

// The layout's sizes are pixels at this resolution; they scale with the screen's.
constexpr double designDpi = 120.0;

QFont fontOf(const QStringList& families, int pixelSize, bool bold = false)
{
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

const QStringList formFont {
    QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial")};
const QStringList labelFont {QStringLiteral("Arial"), QStringLiteral("Liberation Sans")};

// A label that only ever grows, so that a new number never makes its row lay out again.
void fitWidth(QLabel* label)
{
    const int needed = label->fontMetrics().horizontalAdvance(label->text()) + 2;
    if (needed > label->width())
        label->setFixedWidth(needed);
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent)
    , session_(std::make_unique<RescueSession>())
{
    setObjectName(QStringLiteral("Form1"));
    createControls();
    // A file dropped on the window becomes the source; what cannot be one is said in the log.
    new SourceDrop(
        this, [this](const QString& path) { edFileName->setText(path); },
        [this](const QString& sentence) { addLogLine(sentence); });
    // Screen readers name the counts with what they count, and follow the button's hint.
    CountAccessible::attach(lbcr, QStringLiteral("Current block"));
    CountAccessible::attach(lberr, QStringLiteral("Failed blocks"));
    HintDescription::attach(btStart);
    // After a stop that left a read in the kernel, the strip says so until the read returns.
    heldReadTimer_ = new QTimer(this);
    heldReadTimer_->setInterval(std::chrono::milliseconds(500));
    connect(heldReadTimer_, &QTimer::timeout, this, [this] {
        if (isCopying() || session_->isWaitingForPermission()) {
            heldReadTimer_->stop();
            return;
        }
        const auto held = UringReads::oldestLeftBehind();
        const QString text = held ? run_log::readStillInKernel(*held) : QString();
        if (!held)
            heldReadTimer_->stop();
        if (lbrate->text() != text
            && (held || lbrate->text().startsWith(QStringLiteral("the source still"))))
            lbrate->setText(text);
    });
    // "Save files…" follows the fields: it is there when their copy is.
    connect(edFileName, &QLineEdit::textChanged, this, [this] { updateSaveFiles(); });
    connect(edDestFile, &QLineEdit::textChanged, this, [this] { updateSaveFiles(); });
    savingTimer_ = new QTimer(this);
    savingTimer_->setInterval(std::chrono::milliseconds(50));
    connect(savingTimer_, &QTimer::timeout, this,
        [this] { runGuarded(this, [this] { showSaving(); }); });
    frameTimer_ = new QTimer(this);
    frameTimer_->setTimerType(Qt::PreciseTimer);
    frameTimer_->setInterval(frameInterval);
    connect(
        frameTimer_, &QTimer::timeout, this, [this] { runGuarded(this, [this] { showFrame(); }); });
    runGuarded(this, [this] { FormCreate(); });
    updateSaveFiles();
}

// A copy still running is asked to stop; the program ends once its read under way returns.
TForm1::~TForm1()
{
    session_.reset();
}

int TForm1::scaled(int pixels) const
{
    return static_cast<int>(std::lround(pixels * logicalDpiY() / designDpi));
}

void TForm1::createControls()
{
    setFont(fontOf(formFont, scaled(13)));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    move(scaled(193), scaled(164));
    // Taller than the first design by the rescue map and its legend.
    resize(scaled(431), scaled(284 + 120));

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(QPixmap(QStringLiteral(":/banner.png")));
    Image1->setScaledContents(true);
    Image1->setFixedWidth(scaled(41));
    Image1->setAccessibleName(QStringLiteral("Ombrix"));

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Image1);
    layout->addWidget(PageControl1, 1);

    createCopyPage();
    createOptionsPage();
    createFilesPage();
    PageControl1->setCurrentWidget(TabSheet1);
}

void TForm1::createCopyPage()
{
    TabSheet1 = new QWidget;
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    PageControl1->addTab(TabSheet1, QStringLiteral("Copy"));

    Memo = new QPlainTextEdit(TabSheet1);
    Memo->setObjectName(QStringLiteral("Memo"));
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo->setAccessibleName(QStringLiteral("Run log"));
    Memo->setContextMenuPolicy(Qt::CustomContextMenu);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    clear1 = PopupMenu1->addAction(QStringLiteral("clear"));
    clear1->setObjectName(QStringLiteral("clear1"));
    connect(
        clear1, &QAction::triggered, this, [this] { runGuarded(this, [this] { clear1Click(); }); });
    connect(Memo, &QWidget::customContextMenuRequested, this,
        [this](const QPoint& at) { PopupMenu1->popup(Memo->mapToGlobal(at)); });

    Panel2 = new QFrame(TabSheet1);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setFrameShape(QFrame::NoFrame);
    Panel2->setFixedHeight(scaled(25));
    const QFont valueFont = fontOf(labelFont, scaled(20));
    lbcr = new QLabel(Panel2);
    lbcr->setObjectName(QStringLiteral("lbcr"));
    lbcr->setFont(valueFont);
    lbcr->setToolTip(QStringLiteral("current block position"));
    lbcr->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lbcr->setForegroundRole(QPalette::ButtonText);
    // Room for seven digits from the start; the label grows only past that.
    lbcr->setFixedSize(
        lbcr->fontMetrics().horizontalAdvance(QStringLiteral("0000000 | ")), scaled(25));
    lberr = new QLabel(QStringLiteral("0"), Panel2);
    lberr->setObjectName(QStringLiteral("lberr"));
    lberr->setFont(valueFont);
    lberr->setToolTip(QStringLiteral("block errors"));
    // The window's background is the button face, which gives its labels the button text
    // colour: the error count takes the window text role, and makes that red.
    QPalette red = lberr->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    lberr->setPalette(red);
    lberr->setForegroundRole(QPalette::WindowText);
    lberr->setFixedSize(
        lberr->fontMetrics().horizontalAdvance(QStringLiteral("000000")), scaled(25));
    // The rate sits in an area of its own without a layout, so that its new texts never make
    // the strip lay out and redraw the numbers.
    auto* rateArea = new QWidget(Panel2);
    rateArea->setObjectName(QStringLiteral("rateArea"));
    rateArea->installEventFilter(this);
    lbrate = new QLabel(rateArea);
    lbrate->setObjectName(QStringLiteral("lbrate"));
    lbrate->setFont(fontOf(formFont, scaled(13)));
    lbrate->setForegroundRole(QPalette::ButtonText);
    lbrate->setToolTip(QStringLiteral("speed and time left"));
    lbrate->setAccessibleName(QStringLiteral("Speed and time left"));
    auto* strip = new QHBoxLayout(Panel2);
    strip->setContentsMargins(0, 0, 0, 0);
    strip->setSpacing(0);
    strip->addWidget(lbcr);
    strip->addWidget(lberr);
    strip->addSpacing(scaled(12));
    strip->addWidget(rateArea, 1);

    pie = new Gauge(TabSheet1);
    pie->setObjectName(QStringLiteral("pie"));
    pie->setFixedHeight(scaled(14));
    pie->setToolTip(QStringLiteral("Procent done"));
    pie->setFont(fontOf(formFont, scaled(17), true));

    Panel1 = new QFrame(TabSheet1);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setFixedHeight(scaled(29));
    lbFile = new QLabel(QStringLiteral("   File   "), Panel1);
    lbFile->setObjectName(QStringLiteral("lbFile"));
    lbFile->setFont(fontOf(formFont, scaled(13), true));
    lbFile->setCursor(Qt::PointingHandCursor);
    lbFile->setToolTip(QStringLiteral("Browse"));
    lbFile->move(scaled(1), scaled(5));
    lbFile->adjustSize();
    lbFile->installEventFilter(this);
    edFileName = new QLineEdit(Panel1);
    edFileName->setObjectName(QStringLiteral("edFileName"));
    edFileName->setToolTip(QStringLiteral("Source file (damaged)"));
    edFileName->setAccessibleName(QStringLiteral("Source file (damaged)"));
    edFileName->setGeometry(scaled(51), scaled(3), scaled(238), scaled(21));
    btStart = new QPushButton(startCaption, Panel1);
    btStart->setObjectName(QStringLiteral("btStart"));
    btStart->setToolTip(QStringLiteral("Start copy"));
    btStart->setGeometry(scaled(294), scaled(3) - 1, scaled(75), scaled(25));
    connect(btStart, &QPushButton::clicked, this,
        [this] { runGuarded(this, [this] { btStartClick(); }); });
    btDisk = new QPushButton(QStringLiteral("Disk\u2026"), Panel1);
    btDisk->setObjectName(QStringLiteral("btDisk"));
    btDisk->setToolTip(QStringLiteral("Choose a disk, card or stick to image"));
    btDisk->setGeometry(scaled(374), scaled(3) - 1, scaled(60), scaled(25));
    connect(btDisk, &QPushButton::clicked, this,
        [this] { runGuarded(this, [this] { btDiskClick(); }); });

    auto* mapArea = new QWidget;
    mapArea->setObjectName(QStringLiteral("mapArea"));
    mapView = new MapView(mapArea);
    mapView->setObjectName(QStringLiteral("mapView"));
    mapLegend = new MapLegend(mapView, mapArea);
    mapLegend->setObjectName(QStringLiteral("mapLegend"));
    btOpenMap = new QPushButton(QStringLiteral("Open map\u2026"), mapArea);
    btOpenMap->setObjectName(QStringLiteral("btOpenMap"));
    btOpenMap->setToolTip(QStringLiteral("Show a GNU ddrescue mapfile in the map"));
    connect(btOpenMap, &QPushButton::clicked, this, [this] {
        runGuarded(this, [this] {
            // The Files page shows the files of the copy beside the map, by that map.
            openMapFile(
                *mapView, this, edDestFile->text(), [this](const QString& path, Mapfile& opened) {
                    if (isCopying())
                        return;
                    mapOwedToFiles_ = false;
                    TabSheet3->setMap(std::move(opened.map));
                    const QString copy
                        = path.endsWith(QStringLiteral(".map")) ? path.chopped(4) : QString();
                    if (!copy.isEmpty() && QFileInfo(copy).isFile())
                        TabSheet3->listCopy(copy);
                });
        });
    });
    btDamagedFiles = new QPushButton(QStringLiteral("Damaged files\u2026"), mapArea);
    btDamagedFiles->setObjectName(QStringLiteral("btDamagedFiles"));
    btDamagedFiles->setToolTip(
        QStringLiteral("Which files of a rescued copy hold bytes that were not rescued"));
    connect(btDamagedFiles, &QPushButton::clicked, this,
        [this] { runGuarded(this, [this] { btDamagedFilesClick(); }); });
    btSaveFiles = new QPushButton(QStringLiteral("Save files\u2026"), mapArea);
    btSaveFiles->setObjectName(QStringLiteral("btSaveFiles"));
    btSaveFiles->setToolTip(QStringLiteral("Save the files of the rescued copy into a folder"));
    btSaveFiles->setAccessibleName(QStringLiteral("Save files"));
    connect(btSaveFiles, &QPushButton::clicked, this,
        [this] { runGuarded(this, [this] { btSaveFilesClick(); }); });
    auto* key = new QHBoxLayout;
    key->setContentsMargins(0, 0, 0, 0);
    key->addWidget(mapLegend, 1);
    // One above the other, so that the legend keeps its width.
    auto* mapButtons = new QVBoxLayout;
    mapButtons->setContentsMargins(0, 0, 0, 0);
    mapButtons->setSpacing(scaled(2));
    mapButtons->addWidget(btOpenMap);
    mapButtons->addWidget(btDamagedFiles);
    mapButtons->addWidget(btSaveFiles);
    key->addLayout(mapButtons);
    auto* mapLayout = new QVBoxLayout(mapArea);
    mapLayout->setContentsMargins(0, 0, 0, 0);
    mapLayout->setSpacing(scaled(2));
    mapLayout->addWidget(mapView, 1);
    mapLayout->addLayout(key);

    splitter = new QSplitter(Qt::Vertical, TabSheet1);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(Memo);
    splitter->addWidget(mapArea);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);

    auto* page = new QVBoxLayout(TabSheet1);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(splitter, 1);
    page->addWidget(Panel2);
    page->addWidget(pie);
    page->addWidget(Panel1);
}

void TForm1::createOptionsPage()
{
    TabSheet2 = new QWidget;
    TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    PageControl1->addTab(TabSheet2, QStringLiteral("Options"));
    const QFont bold = fontOf(formFont, scaled(13), true);

    Label1 = new QLabel(QStringLiteral("Destination"), TabSheet2);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(bold);
    Label1->move(scaled(8), scaled(14));
    Label1->adjustSize();
    edDestFile = new QLineEdit(QDir::homePath(), TabSheet2);
    edDestFile->setObjectName(QStringLiteral("edDestFile"));
    edDestFile->setAccessibleName(QStringLiteral("Destination"));
    edDestFile->setGeometry(scaled(96), scaled(8), scaled(257), scaled(21));
    Label1->setBuddy(edDestFile);

    Label2 = new QLabel(QStringLiteral("Buffer size:"), TabSheet2);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(bold);
    Label2->move(scaled(8), scaled(46));
    Label2->adjustSize();
    seBuf = new SpinEdit(1, RescueFiles::maxBlockCount, TabSheet2);
    seBuf->setObjectName(QStringLiteral("seBuf"));
    seBuf->setAccessibleName(QStringLiteral("Buffer size:"));
    seBuf->setValue(100);
    seBuf->setGeometry(scaled(96), scaled(40), scaled(97), scaled(22));
    Label2->setBuddy(seBuf);

    cbkb = new QCheckBox(QStringLiteral("Kb."), TabSheet2);
    cbkb->setObjectName(QStringLiteral("cbkb"));
    cbkb->setChecked(true);
    cbkb->move(scaled(200), scaled(44));
    cbkb->adjustSize();

    // The rescue's choices, one below the other under the buffer size.
    choiceControls_.create(
        TabSheet2, 74, [this](int pixels) { return scaled(pixels); }, bold);

    setTabOrder(seBuf, edDestFile);
    setTabOrder(edDestFile, cbkb);
    QWidget* previous = cbkb;
    for (QWidget* control : choiceControls_.focusOrder())
        setTabOrder(std::exchange(previous, control), control);
}

void TForm1::createFilesPage()
{
    TabSheet3 = new FilesPage([this](int pixels) { return scaled(pixels); });
    TabSheet3->setObjectName(QStringLiteral("TabSheet3"));
    TabSheet3->setFormats(formats_);
    PageControl1->addTab(TabSheet3, QStringLiteral("Files"));
    connect(TabSheet3, &FilesPage::rescueFirstClicked, this,
        [this] { runGuarded(this, [this] { btRescueFirstClick(); }); });
    connect(TabSheet3, &FilesPage::saveFilesClicked, this,
        [this] { runGuarded(this, [this] { btSaveTickedClick(); }); });
    connect(TabSheet3, &FilesPage::shown, this, [this] { filesPageShown(); });
}

// The Files page follows a rescue's map only once it is looked at: a rescue whose page is never
// shown keeps no changes of its map, and the page no mirror of it. Shown during a rescue, the
// page follows it from then on (its first changes are the whole map); shown after one it did not
// follow, it takes that rescue's map as it ended.
void TForm1::filesPageShown()
{
    if (session_->isRunning()) {
        session_->followMapChanges(true);
        return;
    }
    if (mapOwedToFiles_ && session_->rescue()) {
        mapOwedToFiles_ = false;
        TabSheet3->setMap(session_->rescue()->map());
    }
}

void TForm1::setRegionalFormats(const RegionalFormats& formats)
{
    formats_ = formats;
    TabSheet3->setFormats(formats);
}

void TForm1::setListFiles(FilesOfCopy::ListFiles list)
{
    TabSheet3->setListFiles(std::move(list));
}

void TForm1::FormCreate()
{
    setWindowTitle(QStringLiteral("Ombrix ") + formats_.fixed(0.9, 2, 2));
    RescueSettings choices;
    settings_file::load([this](const QString& folder) { edDestFile->setText(folder); },
        [this](int count) { seBuf->setValue(count); },
        [&](const settings_file::Option& line) { takeConfigLine(choices, line); });
    choiceControls_.show(choices);
}

void TForm1::btStartClick()
{
    if (btStart->text() != startCaption) {
        btStart->setText(startCaption);
        if (isCopying())
            stopCopy();
        else if (session_->isWaitingForPermission())
            endWaitForPermission();
        return;
    }
    // A click that reaches a button not yet disabled after a stop: the copy still owns the files.
    if (isCopying() || session_->isWaitingForPermission())
        return;
    const std::string source = sourcePath();
    // A source that cannot be rescued (none given, missing, a folder) is said in one sentence.
    const RescueSession::SourceCheck check = RescueSession::checkSource(source);
    if (check.kind == RescueSession::SourceCheck::Kind::needsPermission) {
        askForPermission(source, check.sentence);
        return;
    }
    if (check.kind == RescueSession::SourceCheck::Kind::refused) {
        btStart->setText(startCaption);
        addLogLine(check.sentence);
        return;
    }
    btStart->setText(stopCaption);
    btStart->setToolTip(QStringLiteral("STOP copy"));
    startCopy(source);
}

// Asks UDisks2 to open the disk (the desktop asks for the administrator's password); the window
// answers meanwhile, Stop gives up the wait, and nothing is created until the disk is open.
void TForm1::askForPermission(const std::string& source, const QString& withoutService)
{
    waitingSource_ = source;
    btStart->setText(stopCaption);
    btStart->setToolTip(QStringLiteral("STOP copy"));
    lbrate->setText(session_->askForPermission(source, withoutService));
    frameTimer_->start();
}

void TForm1::endWaitForPermission()
{
    session_->giveUpPermission();
    frameTimer_->stop();
    lbrate->clear();
}

void TForm1::permissionAnswered(const RescueSession::Permission& answer)
{
    endWaitForPermission();
    if (answer.descriptor < 0) {
        btStart->setText(startCaption);
        addLogLine(answer.refusal);
        return;
    }
    startCopy(waitingSource_, answer.descriptor);
}

void TForm1::startCopy(const std::string& sourcePath, int sourceDescriptor)
{
    const int blockSize = RescueFiles::blockSizeFor(seBuf->value(), cbkb->isChecked());
    const std::string destinationPath
        = Rescue::copyPathFor(pathBytes(edDestFile->text()).toStdString(), sourcePath);
    // A copy the source reads is the rescue's own to refuse, in its sentence: no question then.
    const bool replaceCopy = Rescue::isCopyWithoutMap(destinationPath)
        && Rescue::whyNotWrite(sourcePath, destinationPath, sourceDescriptor).empty();
    if (replaceCopy && !mayReplaceCopy(destinationPath)) {
        if (sourceDescriptor >= 0)
            ::close(sourceDescriptor);
        btStart->setText(startCaption);
        btStart->setToolTip(QStringLiteral("Start copy"));
        return;
    }
    Rescue::Settings settings {.sourcePath = sourcePath,
        .copyPath = destinationPath,
        .blockSize = blockSize,
        .replaceCopy = replaceCopy,
        .sourceDescriptor = sourceDescriptor};
    choiceControls_.takeInto(settings);

    mapView->clear();
    mapView->setSlowAreas({});
    btOpenMap->setEnabled(false);
    btDamagedFiles->setEnabled(false);
    btSaveFiles->setEnabled(false);
    session_->setFormats(formats_);
    // The Files page follows the map once it is shown (filesPageShown), and lists the copy's
    // files once its filesystems are read.
    session_->followMapChanges(TabSheet3->isVisible());
    filesListedThisRescue_ = false;
    mapFollowedThisRescue_ = false;
    mapOwedToFiles_ = false;
    // The files of another copy go; those of this one stay until it is listed again.
    if (TabSheet3->copyPath() != QString::fromLocal8Bit(destinationPath))
        TabSheet3->clear();
    TabSheet3->setSavingAllowed(false);
    for (const QString& line : session_->start(settings, stepHook_))
        addLogLine(line);
    frameTimer_->start();
}

// A copy that holds something and has no map is another program's, or one whose map went by
// another name: nothing says what of it is rescued, so it is emptied only when the user says so.
bool TForm1::mayReplaceCopy(const std::string& copyPath)
{
    const QString copy = QString::fromLocal8Bit(copyPath);
    if (UserSink::current().askYesNo(this,
            QStringLiteral("\"%1\" exists and has no map; replacing it empties it. Replace it?")
                .arg(copy)))
        return true;
    addLogLine(QStringLiteral("Nothing was copied: \"%1\" was left as it is.").arg(copy));
    return false;
}

// The caption already reads "Start"; the button waits for the read under way.
void TForm1::stopCopy()
{
    session_->stop();
    btStart->setEnabled(false);
    btStart->setToolTip(stoppingHint);
}

void TForm1::showStep()
{
    runGuarded(this, [this] { showFrame(RescueSession::Pictures::everyPoll); });
}

// Once a screen frame during a copy or a wait for permission: paints what the session says
// changed.
void TForm1::showFrame(RescueSession::Pictures pictures)
{
    const RescueSession::Update update = session_->poll(pictures);
    if (update.permission)
        permissionAnswered(*update.permission);
    if (!update.running)
        return;
    for (const QString& line : update.logLines)
        addLogLine(line);
    ShowProgress(update.snapshot);
    if (update.strip && lbrate->text() != *update.strip) {
        lbrate->setText(*update.strip);
        lbrate->repaint();
    }
    if (update.picture) {
        mapView->showPicture(*update.picture);
        repaintMap();
    }
    followFiles(update);
    if (update.ended)
        endCopy(update.error);
}

// The Files page takes the map's changes; it lists the copy's files once the rescue has read
// the filesystems' structures (the used space is known, or known not to be), and again at the
// end when that listing could not list everything (or none was made).
void TForm1::followFiles(const RescueSession::Update& update)
{
    if (update.mapChanges) {
        TabSheet3->apply(*update.mapChanges);
        mapFollowedThisRescue_ = true;
    }
    const RescueStage stage = update.snapshot.stage;
    const bool structuresRead = update.snapshot.opened && stage != RescueStage::opening
        && stage != RescueStage::readingMap && stage != RescueStage::readingFilesystem;
    const QString copy = QString::fromLocal8Bit(session_->settings().copyPath);
    // The listing starts from the rescue's map: once its first changes (the whole map) came.
    if (!filesListedThisRescue_ && structuresRead && mapFollowedThisRescue_ && !update.ended) {
        filesListedThisRescue_ = true;
        TabSheet3->listCopy(copy);
        return;
    }
    if (!update.ended || !update.snapshot.opened)
        return;
    // A map the page did not follow is its own once it is shown, whatever the end.
    mapOwedToFiles_ = !mapFollowedThisRescue_;
    if (update.error)
        return;
    const CopyFiles* files = TabSheet3->files();
    const bool whole = filesListedThisRescue_
        && (TabSheet3->isListing()
            || (files && TabSheet3->copyPath() == copy && files->failure().empty()
                && files->counts(CopyFiles::root).unknown == 0));
    if (!whole)
        TabSheet3->listCopy(copy);
}

void TForm1::ShowProgress(const RescueSnapshot& now)
{
    shown_ = now;
    // The block number and the bar move with the blocks read: until this run's first one is, they
    // keep what they showed (an earlier copy's last block), as they would if the window were
    // only told after each block.
    if (now.bytesRead == 0)
        return;
    if (now.blockNumber != lastBlock) {
        lastBlock = now.blockNumber;
        lbcr->setText(QString::number(lastBlock) + QStringLiteral(" | "));
        fitWidth(lbcr);
        lbcr->repaint();
    }
    if (now.percent != lastPercent) {
        lastPercent = now.percent;
        if (pie->setProgress(static_cast<int>(std::min<std::int64_t>(lastPercent, 100))))
            pie->repaint();
    }
    if (now.failedBlocks != shownErrors_) {
        shownErrors_ = now.failedBlocks;
        lberr->setText(QString::number(shownErrors_));
        fitWidth(lberr);
        lberr->repaint();
    }
}

// At once and on its own: a map left to the next paint would be painted together with the
// strip's labels, as one rectangle around both, and redraw numbers that did not change.
void TForm1::repaintMap()
{
    mapView->repaint();
    mapLegend->repaint();
}

// The session has ended the copy and its last lines are in the log; its map stays in the view.
void TForm1::endCopy(const std::exception_ptr& error)
{
    frameTimer_->stop();
    heldReadTimer_->start();
    btStart->setEnabled(true);
    QTimer::singleShot(0, btOpenMap, [button = btOpenMap] { button->setEnabled(true); });
    QTimer::singleShot(0, btDamagedFiles, [button = btDamagedFiles] { button->setEnabled(true); });
    QTimer::singleShot(0, btSaveFiles, [this] { updateSaveFiles(); });
    if (error) {
        // The aborted state: the caption stays (or turns back to) "Stop" until the next click.
        btStart->setText(stopCaption);
        btStart->setToolTip(QStringLiteral("STOP copy"));
        if (!closing_)
            std::rethrow_exception(error);
        return;
    }
    btStart->setToolTip(QStringLiteral("START copy"));
    btStart->setText(startCaption);
    lastCopy_ = QString::fromLocal8Bit(session_->rescue()->copyPath());
    if (!closing_)
        UserSink::current().beep();
}

void TForm1::addLogLine(const QString& line)
{
    Memo->appendPlainText(line);
}

void TForm1::setSourcePath(const QByteArray& bytes)
{
    sourceBytes_ = bytes;
    edFileName->setText(shownPath(bytes));
}

std::string TForm1::sourcePath() const
{
    const QString shown = edFileName->text();
    if (!sourceBytes_.isEmpty() && shown == shownPath(sourceBytes_))
        return sourceBytes_.toStdString();
    return pathBytes(shown).toStdString();
}

void TForm1::lbFileClick()
{
    if (const auto path = UserSink::current().chooseFile(this, QDir::homePath()))
        edFileName->setText(*path);
}

void TForm1::btDiskClick()
{
    if (const auto path = DevicePicker::choose(this))
        edFileName->setText(*path);
}

// The table of the last copy's damaged files, or of a copy the user picks.
void TForm1::btDamagedFilesClick()
{
    openDamagedFiles(this, lastCopy_);
}

// The copy the fields name, when it is there; else the last rescue's.
QString TForm1::copyToSave() const
{
    const std::string source = sourcePath();
    if (!source.empty()) {
        const QString copy = QString::fromLocal8Bit(
            Rescue::copyPathFor(pathBytes(edDestFile->text()).toStdString(), source));
        // A destination folder that holds the source names the source itself: no copy.
        const QFileInfo copyInfo(copy);
        if (copyInfo.isFile()
            && copyInfo.canonicalFilePath()
                != QFileInfo(QString::fromLocal8Bit(source)).canonicalFilePath())
            return copy;
    }
    return QFileInfo(lastCopy_).isFile() ? lastCopy_ : QString();
}

void TForm1::updateSaveFiles()
{
    if (!btSaveFiles)
        return;
    const bool free = !isCopying() && !session_->isWaitingForPermission() && !isSavingFiles();
    btSaveFiles->setEnabled(free && !copyToSave().isEmpty());
    if (TabSheet3)
        TabSheet3->setSavingAllowed(free);
}

void TForm1::btSaveFilesClick()
{
    if (isCopying() || isSavingFiles())
        return;
    const QString copy = copyToSave();
    if (copy.isEmpty()) {
        UserSink::current().reportError(
            this, QStringLiteral("There is no copy to save files from: rescue the source first."));
        return;
    }
    saveFilesOf(copy, {});
}

void TForm1::btSaveTickedClick()
{
    if (isCopying() || isSavingFiles())
        return;
    const QString copy = TabSheet3->copyPath();
    if (copy.isEmpty() || !QFileInfo(copy).isFile()) {
        UserSink::current().reportError(
            this, QStringLiteral("There is no copy to save files from: rescue the source first."));
        return;
    }
    saveFilesOf(copy, TabSheet3->saveOptions());
}

void TForm1::btRescueFirstClick()
{
    const std::vector<ByteRange> ranges = TabSheet3->rescueFirstRanges();
    if (ranges.empty())
        return;
    const std::string copy = pathBytes(TabSheet3->copyPath()).toStdString();
    const bool running = isCopying();
    QString refusal;
    // The running rescue reads them next and says so in the log; the last rescue's copy keeps
    // them for its next rescue; a copy shown through "Open map…" keeps them beside it.
    if (running || copy == session_->settings().copyPath) {
        refusal = session_->rescueFirst(ranges);
    } else {
        try {
            writeFirstDomain(copy, ranges, TabSheet3->files()->map().size());
        } catch (const std::exception& failed) {
            refusal = QString::fromLocal8Bit(failed.what());
        }
    }
    if (!refusal.isEmpty()) {
        UserSink::current().reportError(this, refusal);
        return;
    }
    if (!running)
        addLogLine(QStringLiteral("The next rescue of \"%1\" reads %2 of the ticked files first.")
                       .arg(TabSheet3->copyPath(), exactByteText(bytesIn(ranges), QLocale())));
}

// Lets the user pick a folder, then saves copy's files into it on a worker, with a progress
// dialog whose Cancel ends the walk.
void TForm1::saveFilesOf(const QString& copy, SaveFilesOptions options)
{
    const std::optional<QString> folder
        = UserSink::current().chooseFolder(this, QFileInfo(copy).absolutePath());
    if (!folder)
        return;
    options.faults = saveFaults_;
    saving_.setFormats(formats_);
    const QString refusal = saving_.start(
        pathBytes(copy).toStdString(), pathBytes(*folder).toStdString(), std::move(options));
    if (!refusal.isEmpty()) {
        UserSink::current().reportError(this, refusal);
        return;
    }
    btSaveFiles->setEnabled(false);
    TabSheet3->setSavingAllowed(false);
    btStart->setEnabled(false);
    savingDialog_
        = new QProgressDialog(QStringLiteral("Saving the files of \"%1\"\u2026").arg(copy),
            QStringLiteral("Cancel"), 0, 0, this);
    savingDialog_->setObjectName(QStringLiteral("savingDialog"));
    savingDialog_->setWindowTitle(QStringLiteral("Save files"));
    savingDialog_->setAutoClose(false);
    savingDialog_->setAutoReset(false);
    savingDialog_->setMinimumDuration(0);
    savingDialog_->setWindowModality(Qt::WindowModal);
    connect(savingDialog_, &QProgressDialog::canceled, this, [this] { saving_.cancel(); });
    savingDialog_->show();
    savingTimer_->start();
}

// Polled while files are saved: how far the save has come, and at its end the run log's lines.
void TForm1::showSaving()
{
    const FilesSaving::Progress progress = saving_.poll();
    if (!progress.running) {
        savingTimer_->stop();
        return;
    }
    if (!progress.ended) {
        if (savingDialog_ && !savingDialog_->wasCanceled() && progress.entries > 0)
            savingDialog_->setLabelText(
                QStringLiteral("%1 saved: %2")
                    .arg(progress.filesSaved == 1
                            ? QStringLiteral("1 file")
                            : formats_.grouped(progress.filesSaved) + QStringLiteral(" files"),
                        progress.lastPath));
        return;
    }
    savingTimer_->stop();
    if (savingDialog_) {
        savingDialog_->hide();
        savingDialog_->deleteLater();
        savingDialog_ = nullptr;
    }
    btStart->setEnabled(true);
    updateSaveFiles();
    for (const QString& note : progress.notes)
        addLogLine(note);
    addLogLine(progress.endLine);
}

void TForm1::clear1Click()
{
    Memo->clear();
}

bool TForm1::FormCloseQuery()
{
    bool saved = false;
    runGuarded(this, [&] {
        RescueSettings choices;
        choiceControls_.takeInto(choices);
        settings_file::save(edDestFile->text(), seBuf->value(), configLines(choices));
        saved = true;
    });
    return saved;
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // Settings that cannot be saved are reported (the sentence names the file and the reason),
    // but never keep the window open: a window that cannot be closed helps nobody.
    FormCloseQuery();
    // A running copy stops after the read under way and keeps the blocks done; the window
    // closes at once and never waits for it.
    if (isCopying()) {
        closing_ = true;
        session_->stop();
    }
    // A save of files ends at once; what it saved stays.
    saving_.cancel();
    event->accept();
}

void TForm1::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LocaleChange) {
        formats_ = RegionalFormats();
        if (TabSheet3)
            TabSheet3->setFormats(formats_);
    }
    // A copy made or removed meanwhile, by another program or the user.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        updateSaveFiles();
    QWidget::changeEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (lbrate && watched == lbrate->parent() && event->type() == QEvent::Resize) {
        lbrate->setGeometry(static_cast<QWidget*>(watched)->rect());
        return false;
    }
    if (watched == lbFile && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        runGuarded(this, [this] { lbFileClick(); });
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
