#include "mainform.h"

#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "linestore/linemap.h"
#include "tessily_version.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <limits>

namespace tessily {

namespace {

constexpr int32_t kDefaultLines = kDefaultSplitLines;

const char kSelectSourceAndTarget[] = "Please select source and target file!";
const char kOnlyAnsi[] = "Sorry, this version support only ansi text files!";
const char kSelectSource[] = "Please select the source file!";

// System menu, minimize and close; no maximize box.
constexpr Qt::WindowFlags kFormFlags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                       Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                                       Qt::WindowCloseButtonHint;

// Arial, 12 pixels; its metric twin where Arial is not installed.
QFont UiFont(bool bold) {
    QFont font;
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
    font.setPixelSize(12);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

// Every control gets its font explicitly: a group box's bold caption font
// would otherwise pass to its children.
template <class W> W* Place(W* w, const char* name, int left, int top, int width, int height) {
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(left, top, width, height);
    w->setFont(UiFont(false));
    return w;
}

std::string NativePath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The folder a file is in; empty for no file.
QString FolderOf(const QString& path) {
    return path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
}

// A classic group box: an etched frame whose top line runs through the
// middle of the bold caption, the caption a little in from the left end.
// Only the box's own frame and title are styled; the controls inside keep
// the application style and their places.
QString GroupBoxStyle(const QFont& captionFont) {
    const int half = QFontMetrics(captionFont).height() / 2;
    return QStringLiteral("QGroupBox { border: 2px groove palette(mid); border-radius: 0px;"
                          " margin-top: %1px; }"
                          "QGroupBox::title { subcontrol-origin: margin;"
                          " subcontrol-position: top left; left: 8px; padding: 0px 2px; }")
        .arg(half);
}

} // namespace

bool TFileListDialog::Execute(QWidget* owner) {
    QStringList chosen = dialogs_.GetOpenFileNames(owner, title, filter);
    if (chosen.isEmpty())
        return false;
    files = std::move(chosen);
    return true;
}

TForm1::TForm1(TDialogs& dialogs, QWidget* parent)
    : QWidget(parent, kFormFlags), od(dialogs), dialogs_(dialogs) {
    setObjectName(QStringLiteral("Form1"));
    setFixedSize(600, 567);
    move(0, 0);
    setFont(UiFont(false));
    // Sizes are in device-independent pixels: on a dense screen the whole
    // window is enlarged, the layout inside it stays as designed.
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    BuildControls();
    SetTabOrder();
    FormCreate();
}

TForm1::~TForm1() {
    ReleaseMergeList();
}

void TForm1::BuildControls() {
    auto label = [](QWidget* parent, const char* name, int l, int t, int w, int h,
                    const char* text) {
        return Place(new QLabel(QString::fromLatin1(text), parent), name, l, t, w, h);
    };
    auto button = [](QWidget* parent, const char* name, int l, int t, int w, int h,
                     const char* text, int tag = 0) {
        auto* b = Place(new TTagButton(QString::fromLatin1(text), tag, parent), name, l, t, w, h);
        b->setCursor(Qt::PointingHandCursor);
        return b;
    };
    auto group = [this](const char* name, int l, int t, int w, int h, const char* title) {
        auto* g = Place(new QGroupBox(QString::fromLatin1(title), this), name, l, t, w, h);
        g->setFont(UiFont(true));
        g->setStyleSheet(GroupBoxStyle(g->font()));
        return g;
    };
    auto field = [this](QWidget* parent, const char* name, int l, int t, TFileDialogKind kind,
                        const char* title) {
        return Place(new TFileNameEdit(dialogs_, kind, QString::fromLatin1(title), parent), name, l,
                     t, 533, 23);
    };
    const char kOpenTitle[] = "Select source file";
    const char kSaveTitle[] = "Save filtered list as...";

    HTMLabel1 = Place(new QLabel(this), "HTMLabel1", 11, 539, 458, 17);
    HTMLabel1->setTextFormat(Qt::RichText);
    HTMLabel1->setText(
        QStringLiteral("This product is brought to you by the <a href=\"%1\">Morvane</a> team.")
            .arg(QStringLiteral(TESSILY_MAKER_URL).toHtmlEscaped()));
    HTMLabel1->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    HTMLabel1->setFocusPolicy(Qt::NoFocus);
    connect(HTMLabel1, &QLabel::linkActivated, this,
            [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });

    btnexit = button(this, "btnexit", 517, 534, 75, 25, "Exit");

    GroupBox1 = group("GroupBox1", 8, 175, 581, 202, "Remove Duplicate Url's or Domains");
    Label1 = label(GroupBox1, "Label1", 24, 26, 97, 15, "Select source file:");
    edsrc = field(GroupBox1, "edsrc", 24, 47, TFileDialogKind::Open, kOpenTitle);
    Label2 = label(GroupBox1, "Label2", 24, 80, 90, 15, "Select target file:");
    eddst = field(GroupBox1, "eddst", 24, 101, TFileDialogKind::Save, kSaveTitle);
    Label3 = label(GroupBox1, "Label3", 24, 139, 38, 15, "Status:");
    lblstatus = label(GroupBox1, "lblstatus", 80, 139, 477, 15, "");
    btnurl = button(GroupBox1, "btnurl", 245, 160, 153, 25, "Remove Dup Urls", 0);
    btndomain = button(GroupBox1, "btndomain", 404, 160, 153, 25, "Remove Dup Domains", 1);

    GroupBox2 = group("GroupBox2", 8, 8, 581, 161, "Merge Lists");
    Label4 = label(GroupBox2, "Label4", 24, 65, 90, 15, "Select target file:");
    edmergedst = field(GroupBox2, "edmergedst", 24, 86, TFileDialogKind::Save, kSaveTitle);
    btnmergeexecute = button(GroupBox2, "btnmergeexecute", 404, 119, 153, 25, "Merge files");
    btnmergesrc = button(GroupBox2, "btnmergesrc", 24, 31, 225, 25, "Select source files to merge");
    lblfiles = label(GroupBox2, "lblfiles", 264, 36, 83, 15, "0 files selected");

    GroupBox3 = group("GroupBox3", 8, 383, 581, 145, "Split a large file into smaller files");
    Label5 = label(GroupBox3, "Label5", 24, 26, 97, 15, "Select source file:");
    edSplitSource = field(GroupBox3, "edSplitSource", 24, 47, TFileDialogKind::Open, kOpenTitle);
    Label6 = label(GroupBox3, "Label6", 24, 76, 474, 15,
                   "(Target filenames will be source_filename_split_x.txt, where x is a number "
                   "starting at 1)");
    btnSplit = button(GroupBox3, "btnSplit", 404, 104, 153, 25, "Split File");
    Label7 = label(GroupBox3, "Label7", 24, 109, 74, 15, "Lines per file:");
    edLines = Place(new QLineEdit(GroupBox3), "edLines", 104, 106, 73, 23);

    // An empty target field opens its dialog where the panel's source is.
    eddst->startFolder = [this] { return FolderOf(edsrc->text()); };
    edmergedst->startFolder = [this] {
        return od.files.isEmpty() ? QString() : FolderOf(od.files.first());
    };

    connect(btnexit, &QPushButton::clicked, this, &TForm1::btnexitClick);
    connect(btnurl, &QPushButton::clicked, this, [this] { btnurlClick(btnurl); });
    connect(btndomain, &QPushButton::clicked, this, [this] { btnurlClick(btndomain); });
    connect(btnmergesrc, &QPushButton::clicked, this, &TForm1::btnmergesrcClick);
    connect(btnmergeexecute, &QPushButton::clicked, this, &TForm1::btnmergeexecuteClick);
    connect(btnSplit, &QPushButton::clicked, this, &TForm1::btnSplitClick);
}

void TForm1::SetTabOrder() {
    // The Exit button, then the panels in the form's order (duplicate
    // removal, merge, split), each panel in its own order. The file-name
    // fields hold their place but take no tab focus.
    QWidget* const chain[] = {btnexit,       edsrc,      eddst,           btnurl,
                              btndomain,     edmergedst, btnmergeexecute, btnmergesrc,
                              edSplitSource, btnSplit,   edLines};
    for (size_t i = 1; i < std::size(chain); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void TForm1::PlaceOnWorkArea(const QRect& area) {
    const QSize size = frameGeometry().size();
    const int left =
        area.width() < size.width() ? 0 : area.left() + (area.width() - size.width()) / 2;
    const int top =
        area.height() < size.height() ? 0 : area.top() + (area.height() - size.height()) / 2;
    move(left, top);
}

void TForm1::FormCreate() {
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        PlaceOnWorkArea(screen->availableGeometry());
    setWindowTitle(CaptionFrom(ver));
    lblstatus->setText(QString());
    mergelist.clear();
    edLines->setText(QString::number(kDefaultLines));
}

void TForm1::btnexitClick() {
    close();
}

void TForm1::FormCloseQuery(bool& CanClose) {
    CanClose = !busy;
}

void TForm1::closeEvent(QCloseEvent* event) {
    bool CanClose = true;
    FormCloseQuery(CanClose);
    if (!CanClose) {
        event->ignore();
        return;
    }
    ReleaseMergeList();
    event->accept();
}

void TForm1::ReleaseMergeList() {
    mergelist.clear();
    mergelist.shrink_to_fit();
}

std::array<QWidget*, 11> TForm1::RunSet() const {
    return {btnurl,          btndomain,  btnexit,       edsrc,    eddst,  btnmergesrc,
            btnmergeexecute, edmergedst, edSplitSource, btnSplit, edLines};
}

void TForm1::Warn(const QString& text) {
    dialogs_.Warning(this, ver.StringValue(QStringLiteral("ProductName")), text);
}

void TForm1::BeginRun() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    busy = true;
    for (QWidget* w : RunSet())
        w->setEnabled(false);
}

void TForm1::EndRun() {
    for (QWidget* w : RunSet())
        w->setEnabled(true);
    busy = false;
    QApplication::restoreOverrideCursor();
}

std::unique_ptr<TRemDupThread> TForm1::CreateRemDupThread() {
    return NewWorker<TRemDupThread>();
}

std::unique_ptr<TMergeThread> TForm1::CreateMergeThread() {
    return NewWorker<TMergeThread>();
}

std::unique_ptr<TSplitThread> TForm1::CreateSplitThread() {
    return NewWorker<TSplitThread>();
}

void TForm1::RunWorker(std::unique_ptr<TThread> worker, const std::function<void()>& tick) {
    // Events keep the window painted and refuse close requests; the worker's
    // status reports run in CheckSynchronize.
    TRunPace pace;
    pace.firstWait = std::chrono::milliseconds(50);
    pace.step = std::chrono::milliseconds(2);
    pace.pump = [&tick] {
        QCoreApplication::processEvents();
        if (tick)
            tick();
    };
    RunToEnd(*worker, pace);
    const bool failed = worker->Failed();
    std::string message = worker->FailMessage();
    const std::string warning = worker->WarnMessage();
    worker.reset();
    EndRun();
    if (failed && message.empty())
        message = "The run failed.";
    // One box says everything: the failure, then what the output lost.
    if (!warning.empty())
        message += (message.empty() ? "" : "\n") + warning;
    if (!message.empty())
        Warn(QString::fromLocal8Bit(message.data(), static_cast<qsizetype>(message.size())));
}

void TForm1::btnurlClick(TTagButton* Sender) {
    if (edsrc->text().isEmpty() || eddst->text().isEmpty()) {
        Warn(QString::fromLatin1(kSelectSourceAndTarget));
        return;
    }
    BeginRun();
    if (DetectEncoding(NativePath(edsrc->text())) != 0) {
        EndRun();
        Warn(QString::fromLatin1(kOnlyAnsi));
        return;
    }
    std::unique_ptr<TRemDupThread> worker = CreateRemDupThread();
    worker->options.removeurls = Sender->tag == 0;
    worker->options.src = NativePath(edsrc->text());
    worker->options.dst = NativePath(eddst->text());
    // The phase, and once its size is known, how far it is; "Done" and
    // "Failed" stand alone.
    int32_t phase = 0;
    worker->onstatus = [this, &phase](int32_t code) {
        phase = code;
        lblstatus->setText(QString::fromLatin1(StatusText(code)));
    };
    const TProgress& progress = worker->progress;
    RunWorker(std::move(worker), [this, &phase, &progress] {
        const int percent = progress.Percent();
        if (phase < kStatusReading || phase > kStatusWriting || percent < 0)
            return;
        const QString text =
            QStringLiteral("%1 %2%").arg(QString::fromLatin1(StatusText(phase))).arg(percent);
        if (lblstatus->text() != text)
            lblstatus->setText(text);
    });
}

void TForm1::btnmergesrcClick() {
    od.title = QStringLiteral("Select multiple lists to merge...");
    od.filter = QStringLiteral("Text files (*.txt)");
    if (!od.Execute(this))
        return;
    mergelist.clear();
    for (const QString& path : od.files)
        mergelist.push_back(NativePath(path));
    lblfiles->setText(QString::number(mergelist.size()) + QStringLiteral(" files selected"));
    // The label grows with its text, as the panel was laid out for.
    lblfiles->resize(std::max(83, lblfiles->sizeHint().width()), lblfiles->height());
}

void TForm1::btnmergeexecuteClick() {
    if (mergelist.empty() || edmergedst->text().isEmpty()) {
        Warn(QString::fromLatin1(kSelectSourceAndTarget));
        return;
    }
    BeginRun();
    std::unique_ptr<TMergeThread> worker = CreateMergeThread();
    worker->options.sources = mergelist;
    worker->options.dst = NativePath(edmergedst->text());
    RunWorker(std::move(worker));
}

void TForm1::btnSplitClick() {
    if (edSplitSource->text().isEmpty()) {
        Warn(QString::fromLatin1(kSelectSource));
        return;
    }
    // Decimal with an optional sign, blanks around it tolerated. A count
    // below 1 would write a file per line, and a typo is no count at all:
    // both are refused before anything is written.
    bool ok = false;
    const int lines = edLines->text().trimmed().toInt(&ok, 10);
    if (!ok || lines < 1) {
        Warn(QStringLiteral("Lines per file must be a whole number from 1 to %1, not \"%2\".")
                 .arg(std::numeric_limits<int32_t>::max())
                 .arg(edLines->text()));
        return;
    }
    BeginRun();
    std::unique_ptr<TSplitThread> worker = CreateSplitThread();
    worker->options.src = NativePath(edSplitSource->text());
    worker->options.lines = lines;
    RunWorker(std::move(worker));
}

} // namespace tessily
