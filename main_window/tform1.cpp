#include "tform1.h"

#include "gauge.h"
#include "integer_conversion.h"
#include "io_error.h"
#include "run_log.h"
#include "settings_file.h"
#include "spin_edit.h"
#include "user_sink.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

const QString startCaption = QStringLiteral("Start");
const QString stopCaption = QStringLiteral("Stop");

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
{
    setObjectName(QStringLiteral("Form1"));
    createControls();
    runGuarded(this, [this] { FormCreate(); });
}

TForm1::~TForm1() = default;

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
    resize(scaled(431), scaled(284));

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
    auto* strip = new QHBoxLayout(Panel2);
    strip->setContentsMargins(0, 0, 0, 0);
    strip->setSpacing(0);
    strip->addWidget(lbcr);
    strip->addWidget(lberr);
    strip->addStretch(1);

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
    connect(btStart, &QPushButton::clicked, this, [this] {
        runGuarded(this, [this] { btStartClick(); });
        // A close asked for during the copy is carried out once the copy and its error
        // report, if any, are over.
        if (closeAfterCopy_ && !copying_)
            QTimer::singleShot(0, this, &QWidget::close);
    });

    auto* page = new QVBoxLayout(TabSheet1);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(Memo, 1);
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
    seBuf = new SpinEdit(1, BlockCopy::maxBlockCount, TabSheet2);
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

    setTabOrder(seBuf, edDestFile);
    setTabOrder(edDestFile, cbkb);
}

void TForm1::FormCreate()
{
    setWindowTitle(QStringLiteral("Ombrix ") + formats_.fixed(0.9, 2, 2));
    settings_file::load([this](const QString& folder) { edDestFile->setText(folder); },
        [this](int count) { seBuf->setValue(count); });
}

void TForm1::setPacing(Pacer::Clock::duration paintInterval, Pacer::Clock::duration yieldInterval)
{
    paintPacer_.setInterval(paintInterval);
    yieldPacer_.setInterval(yieldInterval);
}

void TForm1::btStartClick()
{
    if (btStart->text() != startCaption) {
        btStart->setText(startCaption);
        return;
    }
    // A second click handled in the same pass as a stop request, before the loop has seen
    // the stop: the running copy still owns the files.
    if (copying_)
        return;
    const std::string source = edFileName->text().toLocal8Bit().toStdString();
    if (!fileExists(source)) {
        btStart->setText(startCaption);
        return;
    }
    btStart->setText(stopCaption);
    btStart->setToolTip(QStringLiteral("STOP copy"));
    copying_ = true;
    try {
        runCopy(source);
    } catch (...) {
        copy.closeAfterError();
        copying_ = false;
        throw;
    }
    copying_ = false;
}

void TForm1::runCopy(const std::string& sourcePath)
{
    const int blockSize = BlockCopy::blockSizeFor(seBuf->value(), cbkb->isChecked());
    startTime = nowAsDateTime();
    const std::string destinationPath
        = BlockCopy::destinationPath(edDestFile->text().toLocal8Bit().toStdString(), sourcePath);
    addLogLine(run_log::bufferSize(blockSize, formats_));
    addLogLine(run_log::destinationFile(QString::fromLocal8Bit(destinationPath)));
    addLogLine(run_log::startTime(startTime, formats_));
    copy.open(sourcePath, destinationPath, blockSize);
    addLogLine(run_log::totalFileSize(copy.totalBlocks));

    bool goOn;
    do {
        goOn = copy.copyNextBlock();
        ShowProgress();
        // Events are handled about once a millisecond, and after every block that took longer.
        if (yieldPacer_.due())
            QCoreApplication::processEvents();
    } while (goOn && btStart->text() != startCaption);
    paintProgress();
    copy.close();
    FinishCopy();
}

void TForm1::ShowProgress()
{
    const std::int64_t blockNumber = copy.blockNumber();
    if (blockNumber != lastBlock) {
        lastBlock = blockNumber;
        blockChanged_ = true;
    }
    const std::int64_t percent = percentDone(lastBlock, copy.totalBlocks);
    if (percent != lastPercent) {
        lastPercent = percent;
        percentChanged_ = true;
    }
    // At most once a screen frame: painting every block would cost more than the block.
    if (paintPacer_.due())
        paintProgress();
}

void TForm1::paintProgress()
{
    if (blockChanged_) {
        blockChanged_ = false;
        lbcr->setText(QString::number(lastBlock) + QStringLiteral(" | "));
        fitWidth(lbcr);
        lbcr->repaint();
    }
    if (percentChanged_) {
        percentChanged_ = false;
        if (pie->setProgress(static_cast<int>(std::min<std::int64_t>(lastPercent, 100))))
            pie->repaint();
    }
    if (copy.errCount != shownErrors_) {
        shownErrors_ = copy.errCount;
        lberr->setText(QString::number(shownErrors_));
        fitWidth(lberr);
        lberr->repaint();
    }
}

void TForm1::FinishCopy()
{
    btStart->setToolTip(QStringLiteral("START copy"));
    btStart->setText(startCaption);
    addLogLine(run_log::endTime(nowAsDateTime(), formats_));
    addLogLine(run_log::copyTime(startTime, nowAsDateTime(), formats_));
    addLogLine(run_log::separator());
    addLogLine(QString());
    UserSink::current().beep();
}

void TForm1::addLogLine(const QString& line)
{
    Memo->appendPlainText(line);
}

void TForm1::lbFileClick()
{
    if (const auto path = UserSink::current().chooseFile(this, QDir::homePath()))
        edFileName->setText(*path);
}

void TForm1::clear1Click()
{
    Memo->clear();
}

bool TForm1::FormCloseQuery()
{
    bool saved = false;
    runGuarded(this, [&] {
        settings_file::save(edDestFile->text(), seBuf->value());
        saved = true;
    });
    return saved;
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    // A running copy goes on to its end; the window closes once its handler has returned.
    // Closing from inside the copy's event handling would leave the loop on a dead window.
    if (copying_) {
        closeAfterCopy_ = true;
        event->ignore();
        return;
    }
    event->accept();
}

void TForm1::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LocaleChange)
        formats_ = RegionalFormats();
    QWidget::changeEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lbFile && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        runGuarded(this, [this] { lbFileClick(); });
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
