#include "mainform.h"

#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "linestore/linemap.h"
#include "listjobs.h"
#include "mergefiles.h"
#include "run/summary.h"
#include "settings.h"
#include "tessily_version.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QShortcut>
#include <QToolButton>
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
const char kTextFilter[] = "Text files (*.txt)";
const char kStopAndClose[] = "A job is running. Stop it and close the window?";

// The width of the job bar at the menu bar's right end: what the menus
// leave of the window.
constexpr int kJobBarWidth = 420;

// Local files of a drop, in the order dragged; empty unless every one is an
// existing file.
QStringList DroppedFiles(const QMimeData* mime) {
    QStringList files;
    if (mime == nullptr || !mime->hasUrls())
        return files;
    for (const QUrl& url : mime->urls()) {
        const QFileInfo file(url.toLocalFile());
        if (!url.isLocalFile() || !file.isFile())
            return {};
        files << file.absoluteFilePath();
    }
    return files;
}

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

// The parts of an earlier split of `source` that are there, by their
// number: any of them a new split may write over.
QStringList SplitPartsThere(const QString& source) {
    // The names around the number, as the split makes them.
    const QString first = FromNative(SplitPartName(NativePath(source), 1));
    const QFileInfo part(first);
    const QString name = part.fileName();
    const qsizetype at = name.lastIndexOf(QStringLiteral("_split_1")) + 7;
    const QString before = name.left(at), after = name.mid(at + 1);
    QMap<uint64_t, QString> found;
    const QStringList names = part.dir().entryList({before + QStringLiteral("*") + after},
                                                   QDir::Files | QDir::Dirs | QDir::System |
                                                       QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& candidate : names) {
        bool number = false;
        const uint64_t n =
            candidate.mid(before.size(), candidate.size() - before.size() - after.size())
                .toULongLong(&number, 10);
        const QString path = FromNative(SplitPartName(NativePath(source), n));
        if (number && n > 0 && QFileInfo(path).fileName() == candidate)
            found.insert(n, path);
    }
    return found.values();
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
    setFont(UiFont(false));
    BuildMenu();
    // The panels keep their places below the menu bar, which is all the
    // window grows by.
    setFixedSize(600, 567 + menuHeight_);
    move(0, 0);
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
    const int below = menuHeight_;
    auto group = [this, below](const char* name, int l, int t, int w, int h, const char* title) {
        auto* g = Place(new QGroupBox(QString::fromLatin1(title), this), name, l, t + below, w, h);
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

    HTMLabel1 = Place(new QLabel(this), "HTMLabel1", 11, 539 + below, 458, 17);
    HTMLabel1->setTextFormat(Qt::RichText);
    HTMLabel1->setText(
        QStringLiteral("This product is brought to you by the <a href=\"%1\">Morvane</a> team.")
            .arg(QStringLiteral(TESSILY_MAKER_URL).toHtmlEscaped()));
    HTMLabel1->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    HTMLabel1->setFocusPolicy(Qt::NoFocus);
    connect(HTMLabel1, &QLabel::linkActivated, this,
            [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });

    btnexit = button(this, "btnexit", 517, 534 + below, 75, 25, "Exit");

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
    // In the row's free right end, over the "Merge files" button; reached by
    // mouse, as the fields' "..." buttons are, so the tab order stays.
    btnmergefiles = button(GroupBox2, "btnmergefiles", 404, 31, 153, 25, "Selected files...");
    btnmergefiles->setFocusPolicy(Qt::NoFocus);
    btnmergefiles->setToolTip(QStringLiteral("See the files to merge, change their order, "
                                             "remove some or add more"));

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
    // A target chosen in its save dialog was agreed to be replaced; a new
    // source lets go of the target chosen for the one before.
    eddst->consent = &consent;
    edmergedst->consent = &consent;
    new TTargetTie(edsrc, eddst); // the target field owns it
    edmergedst->startFolder = [this] {
        return od.files.isEmpty() ? QString() : FolderOf(od.files.first());
    };

    connect(btnexit, &QPushButton::clicked, this, &TForm1::btnexitClick);
    connect(btnurl, &QPushButton::clicked, this, [this] { btnurlClick(btnurl); });
    connect(btndomain, &QPushButton::clicked, this, [this] { btnurlClick(btndomain); });
    connect(btnmergesrc, &QPushButton::clicked, this, &TForm1::btnmergesrcClick);
    connect(btnmergefiles, &QPushButton::clicked, this, &TForm1::ShowMergeFiles);
    connect(btnmergeexecute, &QPushButton::clicked, this, &TForm1::btnmergeexecuteClick);
    connect(btnSplit, &QPushButton::clicked, this, &TForm1::btnSplitClick);

    // What is chosen or dropped as a source is offered again under File >
    // Open Recent.
    for (TFileNameEdit* source : {edsrc, edSplitSource})
        connect(source, &TFileNameEdit::chosen, this, [this](const QString& path) {
            AddRecentFile(path);
            UpdateRecentMenu();
        });
    // Several files dropped on the merge panel make its selection.
    GroupBox2->setAcceptDrops(true);
    GroupBox2->installEventFilter(this);
}

void TForm1::BuildMenu() {
    menuBar = new QMenuBar(this);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    // A menu bar of the window's own even where the desktop shows one for
    // every program: the window's height allows for it.
    menuBar->setNativeMenuBar(false);

    QMenu* file = menuBar->addMenu(QStringLiteral("&File"));
    actOpen = file->addAction(QStringLiteral("&Open List..."), this, [this] { edsrc->Browse(); });
    actOpen->setShortcut(QKeySequence::Open);
    menuRecent = file->addMenu(QStringLiteral("Open &Recent"));
    menuRecent->setObjectName(QStringLiteral("menuRecent"));
    // The list-job dialog adds to the recent files too: read them afresh.
    connect(menuRecent, &QMenu::aboutToShow, this, &TForm1::UpdateRecentMenu);
    file->addSeparator();
    actExit = file->addAction(QStringLiteral("E&xit"), this, &TForm1::btnexitClick);
    actExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* lists = menuBar->addMenu(QStringLiteral("&Lists"));
    actSubtract = lists->addAction(QStringLiteral("&Subtract Lists..."), this,
                                   [this] { ShowListJobs(static_cast<int>(TListJob::kSubtract)); });
    actCommon = lists->addAction(QStringLiteral("&Common Lines..."), this,
                                 [this] { ShowListJobs(static_cast<int>(TListJob::kCommon)); });
    actCount = lists->addAction(QStringLiteral("C&ount by Key..."), this,
                                [this] { ShowListJobs(static_cast<int>(TListJob::kCount)); });
    lists->addSeparator();
    actDedupOptions = lists->addAction(QStringLiteral("&Duplicate Removal Options..."), this,
                                       &TForm1::ShowDedupOptions);

    QMenu* help = menuBar->addMenu(QStringLiteral("&Help"));
    actAbout = help->addAction(QStringLiteral("&About Morvane Tessily"), this, &TForm1::ShowAbout);

    // The job bar: how the last job ended, and while one runs, its Cancel.
    // It lies over the right end of the menu bar, which the menus leave
    // free; placed by hand, as the panels are.
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("jobBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 4, 0);
    row->setSpacing(6);
    lblresult = new QLabel(bar);
    lblresult->setObjectName(QStringLiteral("lblresult"));
    lblresult->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A tool button: it sits in the menu bar's height as its menus do.
    btncancel = new QToolButton(bar);
    btncancel->setText(QStringLiteral("Cancel"));
    btncancel->setObjectName(QStringLiteral("btncancel"));
    btncancel->setFocusPolicy(Qt::NoFocus);
    btncancel->setCursor(Qt::ArrowCursor);
    btncancel->setToolTip(QStringLiteral("Stop the running job (Esc)"));
    btncancel->hide();
    row->addWidget(lblresult, 1);
    row->addWidget(btncancel);

    connect(btncancel, &QToolButton::clicked, this, &TForm1::CancelRun);

    escape_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape_->setEnabled(false);
    connect(escape_, &QShortcut::activated, this, &TForm1::CancelRun);

    menuHeight_ = menuBar->sizeHint().height();
    menuBar->setGeometry(0, 0, 600, menuHeight_);
    bar->setGeometry(600 - kJobBarWidth, 0, kJobBarWidth, menuHeight_);
    bar->raise();
    UpdateRecentMenu();
}

void TForm1::UpdateRecentMenu() {
    menuRecent->clear();
    const QStringList files = RecentFiles();
    for (int i = 0; i < files.size(); ++i) {
        const QString path = files[i];
        // "&1 name" for the first nine: a key each.
        const QString text = (i < 9 ? QStringLiteral("&%1 ").arg(i + 1) : QString()) +
                             QFileInfo(path).fileName().replace('&', QStringLiteral("&&"));
        QAction* a = menuRecent->addAction(text, this, [this, path] { OpenFiles({path}); });
        a->setToolTip(path);
        a->setStatusTip(path);
    }
    menuRecent->addSeparator();
    QAction* clear = menuRecent->addAction(QStringLiteral("&Clear List"), this, [this] {
        ClearRecentFiles();
        UpdateRecentMenu();
    });
    clear->setEnabled(!files.isEmpty());
    menuRecent->menuAction()->setEnabled(!busy);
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
    // A running job is stopped first, when the user agrees; the window
    // closes once it has.
    CanClose = !busy;
    if (busy && !closeAfterRun_ &&
        dialogs_.Question(this, ver.StringValue(QStringLiteral("ProductName")),
                          QString::fromLatin1(kStopAndClose))) {
        closeAfterRun_ = true;
        CancelRun();
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    bool CanClose = true;
    FormCloseQuery(CanClose);
    if (!CanClose) {
        event->ignore();
        return;
    }
    if (listJobs != nullptr && listJobs->isVisible() && !listJobs->close()) {
        event->ignore();
        return;
    }
    ReleaseMergeList();
    event->accept();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched != GroupBox2)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (!busy && !DroppedFiles(drag->mimeData()).isEmpty())
            drag->acceptProposedAction();
        else
            drag->ignore();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList files = busy ? QStringList() : DroppedFiles(drop->mimeData());
        if (files.isEmpty()) {
            drop->ignore();
        } else {
            drop->acceptProposedAction();
            SetMergeFiles(files);
        }
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void TForm1::OpenFiles(const QStringList& files) {
    QStringList found, missing;
    for (const QString& path : files) {
        const QFileInfo file(path);
        (file.isFile() ? found : missing) << file.absoluteFilePath();
    }
    if (found.size() == 1) {
        edsrc->setText(found.first());
        AddRecentFile(found.first());
    } else if (found.size() > 1) {
        SetMergeFiles(found);
    }
    UpdateRecentMenu();
    if (!missing.isEmpty())
        Warn(QStringLiteral("Cannot open \"%1\": no such file").arg(missing.join("\", \"")));
}

void TForm1::SetMergeFiles(const QStringList& files) {
    od.files = files;
    mergelist.clear();
    for (const QString& path : files)
        mergelist.push_back(NativePath(path));
    lblfiles->setText(QString::number(mergelist.size()) + QStringLiteral(" files selected"));
    // The label grows with its text, as the panel was laid out for.
    lblfiles->resize(std::max(83, lblfiles->sizeHint().width()), lblfiles->height());
}

TListJobDialog* TForm1::CreateListJobDialog() {
    return new TListJobDialog(dialogs_, this);
}

TListJobDialog* TForm1::ShowListJobs(int job) {
    if (busy)
        return nullptr;
    if (listJobs == nullptr) {
        listJobs = CreateListJobDialog();
        listJobs->SetConsent(&consent);
        // The job bar tells of the last job, wherever it ran.
        connect(listJobs, &TListJobDialog::jobEnded, this, &TForm1::ShowResult);
    }
    listJobs->SetJob(static_cast<TListJob>(job));
    // Modal to this window only: the panels wait while it is open.
    listJobs->setWindowModality(Qt::WindowModal);
    listJobs->show();
    listJobs->raise();
    listJobs->activateWindow();
    return listJobs;
}

void TForm1::ShowDedupOptions() {
    if (busy)
        return;
    TDedupOptionsDialog dialog(dialogs_, dedupChoices, this);
    dialog.edremoved->consent = &consent;
    if (dialog.exec() == QDialog::Accepted)
        dedupChoices = dialog.Choices();
}

TMergeFilesDialog* TForm1::ShowMergeFiles() {
    // During a merge the files are shown as the merge takes them.
    auto* dialog = new TMergeFilesDialog(dialogs_, od.files, busy, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        if (!busy)
            SetMergeFiles(dialog->Files());
    });
    dialog->open();
    return dialog;
}

void TForm1::ShowAbout() {
    const QString product = ver.StringValue(QStringLiteral("ProductName"));
    dialogs_.About(
        this, QStringLiteral("About ") + product,
        QStringLiteral("<h3>%1</h3><p>Version %2</p><p>Removes duplicate URLs or domains, merges, "
                       "splits, subtracts, finds the common lines of and counts very long URL "
                       "lists.</p><p>%3</p>"
                       "<p><a href=\"%4\">%4</a></p>")
            .arg(product.toHtmlEscaped(), ver.StringValue(QStringLiteral("FileVersion")),
                 ver.StringValue(QStringLiteral("LegalCopyright")).toHtmlEscaped(),
                 QStringLiteral(TESSILY_MAKER_URL).toHtmlEscaped()));
}

void TForm1::CancelRun() {
    if (running_ == nullptr || running_->CancelAsked())
        return;
    running_->Cancel();
    btncancel->setEnabled(false);
    ShowResult(QStringLiteral("Cancelling..."));
}

void TForm1::ShowResult(const QString& text) {
    const QFontMetrics metrics(lblresult->font());
    // The bar's width less its margin, and the Cancel button while it shows.
    const int room =
        kJobBarWidth - 8 - (btncancel->isHidden() ? 0 : btncancel->sizeHint().width() + 6);
    const QString shown = metrics.elidedText(text, Qt::ElideMiddle, room);
    if (lblresult->text() == shown)
        return;
    lblresult->setText(shown);
    lblresult->setToolTip(shown == text ? QString() : text);
}

bool TForm1::MayReplace(const QStringList& targets) {
    return consent.MayReplace(dialogs_, this, ver.StringValue(QStringLiteral("ProductName")),
                              targets);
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
    for (QAction* a : {actOpen, actSubtract, actCommon, actCount, actDedupOptions})
        a->setEnabled(false);
    menuRecent->menuAction()->setEnabled(false);
    ShowResult(QString());
}

void TForm1::EndRun() {
    for (QWidget* w : RunSet())
        w->setEnabled(true);
    for (QAction* a : {actOpen, actSubtract, actCommon, actCount, actDedupOptions})
        a->setEnabled(true);
    menuRecent->menuAction()->setEnabled(true);
    btncancel->hide();
    escape_->setEnabled(false);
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

TRunEnd TForm1::RunWorker(std::unique_ptr<TThread> worker, const std::function<void()>& tick,
                          const std::function<std::string()>& summary) {
    running_ = worker.get();
    btncancel->setEnabled(true);
    btncancel->show();
    escape_->setEnabled(true);
    // Events keep the window painted and bring the Cancel button, Esc and
    // close requests; the worker's status reports run in CheckSynchronize.
    WaitInWindow(*worker, tick);
    // The job's own time, not the time the window took to look.
    const double seconds = worker->Seconds();
    running_ = nullptr;
    const TRunEnd end = EndOf(*worker);
    // One box says everything: the failure, then what the output lost.
    const QString message = EndMessage(end, worker->FailMessage(), worker->WarnMessage());
    const std::string done = end == TRunEnd::Done && summary ? summary() : std::string();
    worker.reset();
    EndRun();
    ShowResult(ResultText(end, done, seconds));
    if (!message.isEmpty())
        Warn(message);
    if (closeAfterRun_) {
        closeAfterRun_ = false;
        close();
    }
    return end;
}

QString TForm1::DedupSourceRefusal() const {
    const int32_t type = DetectEncoding(NativePath(edsrc->text()));
    if (type == kEncAnsi || (dedupChoices.encoding == TTextEncoding::kUtf8 && type == kEncUtf8))
        return QString();
    // The old words first, then which list it was and what reads it.
    const QString why =
        type == kEncUtf8
            ? QStringLiteral("UTF-8 text with a byte-order mark; the encoding UTF-8 in Lists > "
                             "Duplicate Removal Options reads it")
            : QStringLiteral("UTF-16 text, which duplicate removal does not read");
    return QString::fromLatin1(kOnlyAnsi) +
           QStringLiteral("\n\"%1\" is %2").arg(edsrc->text(), why);
}

void TForm1::btnurlClick(TTagButton* Sender) {
    if (edsrc->text().isEmpty() || eddst->text().isEmpty()) {
        Warn(QString::fromLatin1(kSelectSourceAndTarget));
        return;
    }
    if (const QString refusal = DedupSourceRefusal(); !refusal.isEmpty()) {
        const QString failed = QString::fromLatin1(StatusText(kStatusFailed));
        lblstatus->setText(failed);
        ShowResult(failed);
        Warn(refusal);
        return;
    }
    if (!MayReplace({eddst->text(), dedupChoices.removed}))
        return;
    BeginRun();
    std::unique_ptr<TRemDupThread> worker = CreateRemDupThread();
    dedupChoices.ApplyTo(worker->options, Sender->tag == 0);
    worker->options.src = NativePath(edsrc->text());
    worker->options.dst = NativePath(eddst->text());
    // The phase, and once its size is known, how far it is; "Done" and
    // "Failed" stand alone. A stop asked for holds the status until the
    // run has ended.
    int32_t phase = 0;
    TRemDupThread* job = worker.get();
    worker->onstatus = [this, &phase, job](int32_t code) {
        phase = code;
        if (!job->CancelAsked())
            lblstatus->setText(QString::fromLatin1(StatusText(code)));
        emit phaseReported(code);
    };
    const TRunEnd end = RunWorker(
        std::move(worker),
        [this, &phase, job] {
            if (phase < kStatusReading || phase > kStatusWriting || job->CancelAsked())
                return;
            const QString text =
                PhaseWithPercent(QString::fromLatin1(StatusText(phase)), job->progress);
            if (lblstatus->text() != text)
                lblstatus->setText(text);
        },
        [job] { return RemovedSummary(job->Results().linesRead, job->Results().linesWritten); });
    if (end == TRunEnd::Cancelled)
        lblstatus->setText(QStringLiteral("Cancelled"));
}

void TForm1::btnmergesrcClick() {
    od.title = QStringLiteral("Select multiple lists to merge...");
    od.filter = QString::fromLatin1(kTextFilter);
    if (!od.Execute(this))
        return;
    SetMergeFiles(od.files);
}

void TForm1::btnmergeexecuteClick() {
    if (mergelist.empty() || edmergedst->text().isEmpty()) {
        Warn(QString::fromLatin1(kSelectSourceAndTarget));
        return;
    }
    if (!MayReplace({edmergedst->text()}))
        return;
    BeginRun();
    std::unique_ptr<TMergeThread> worker = CreateMergeThread();
    worker->options.sources = mergelist;
    worker->options.dst = NativePath(edmergedst->text());
    TMergeThread* job = worker.get();
    RunWorker(
        std::move(worker),
        [this, job] { ShowResult(PhaseWithPercent(QStringLiteral("Merging..."), job->progress)); },
        [job] { return MergeSummary(job->Results().sourcesMerged, job->Results().linesWritten); });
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
    // The parts of an earlier split of the source are replaced only when the
    // user agrees; nobody chose their names in a save dialog.
    const QStringList parts = SplitPartsThere(edSplitSource->text());
    if (!MayReplace(parts))
        return;
    BeginRun();
    std::unique_ptr<TSplitThread> worker = CreateSplitThread();
    worker->options.src = NativePath(edSplitSource->text());
    worker->options.lines = lines;
    TSplitThread* job = worker.get();
    RunWorker(
        std::move(worker),
        [this, job] {
            ShowResult(PhaseWithPercent(QStringLiteral("Splitting..."), job->progress));
        },
        [job] { return SplitSummary(job->Results().partsWritten, job->Results().linesWritten); });
}

} // namespace tessily
