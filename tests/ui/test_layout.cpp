// The window as laid out: controls, fonts, caption, placement, tab order,
// the credit link and closing when idle.
#include "tessily_version.h"
#include "uitest.h"

#include <QDesktopServices>
#include <QFontInfo>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>

using namespace tessily;
using namespace tessily::test;

namespace {

// The casts are tried in turn and the first match decides. A rich text label is turned into plain
// text, so a row can give the words a user reads and not the markup. The fallback is a text no row
// expects, so a widget of another type fails the comparison in controls().
QString TextOf(QWidget* w) {
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    if (auto* b = qobject_cast<QPushButton*>(w))
        return b->text();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->textFormat() == Qt::RichText
                   ? QTextDocumentFragment::fromHtml(l->text()).toPlainText()
                   : l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    return QStringLiteral("<no text>");
}

QString KindOf(QWidget* w) {
    // A file field is a QLineEdit as well, which is how TextOf() reads it, so this test has to
    // come before the plain one. The other way round both file kinds would be reported as "edit".
    if (auto* f = qobject_cast<TFileNameEdit*>(w))
        return f->kind() == TFileDialogKind::Open ? "fileopen" : "filesave";
    if (qobject_cast<QLineEdit*>(w))
        return "edit";
    if (qobject_cast<QGroupBox*>(w))
        return "group";
    // Asks for TTagButton and not QPushButton, so a plain push button would come out as "other"
    // and fail its row.
    if (qobject_cast<TTagButton*>(w))
        return "button";
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->textFormat() == Qt::RichText ? "link" : "label";
    return "other";
}

// Collects the addresses the desktop would have been asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Addresses are kept in order of arrival, repeats included, so comparing the list also checks
    // how many were opened.
    QList<QUrl> urls;
public slots:
    // Has to be a slot taking one QUrl, because QDesktopServices calls it by its name.
    void open(const QUrl& url) { urls << url; }
};

} // namespace

// Qt Test runs the private slots, and a function with a _data partner runs once for each row made
// there. The test functions build their own TScriptedDialogs and TForm1, so no state passes
// between them. The dialogs are declared first and so outlive the form that was given them.
class Layout : public QObject {
    Q_OBJECT
private slots:
    void controls_data();
    void controls();
    void groupCaptionOnTheFrameLine();
    void windowSettings();
    void caption();
    void initialState();
    void centring_data();
    void centring();
    void formCreateCentresOnScreen();
    void tabOrder();
    void creditLinkOpensMakerSite();
    void exitClosesWhenIdle();
};

// A row's name is the control's object name, which controls() uses to find it. Geometry is
// relative to the parent. For children of Form1 it leaves out the menu bar: btnexit is listed at
// y=534 and expected at 534 plus the menu height, while controls inside a group box are compared
// as listed.
void Layout::controls_data() {
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("hand");
    QTest::addColumn<int>("tag");

    // The box numbers do not follow the order on screen: GroupBox2 stands at the top (y=8),
    // GroupBox1 below it (y=175), then GroupBox3 (y=383).
    const QString form = "Form1", dup = "GroupBox1", merge = "GroupBox2", split = "GroupBox3";
    // The tag is compared for TTagButton controls alone, so -1 merely fills the column for the
    // others. A row of kind "button" has to pass its real tag.
    auto row = [](const char* name, const QString& parent, const char* kind, QRect geometry,
                  const char* text, bool bold, bool hand, int tag = -1) {
        QTest::newRow(name) << parent << QString(kind) << geometry << QString(text) << bold << hand
                            << tag;
    };
    row("HTMLabel1", form, "link", {11, 539, 458, 17},
        "This product is brought to you by the Morvane team.", false, false);
    row("btnexit", form, "button", {517, 534, 75, 25}, "Exit", false, true, 0);
    row("GroupBox2", form, "group", {8, 8, 581, 161}, "Merge Lists", true, false);
    row("btnmergesrc", merge, "button", {24, 31, 225, 25}, "Select source files to merge", false,
        true, 0);
    row("lblfiles", merge, "label", {264, 36, 83, 15}, "0 files selected", false, false);
    row("Label4", merge, "label", {24, 65, 90, 15}, "Select target file:", false, false);
    row("edmergedst", merge, "filesave", {24, 86, 533, 23}, "", false, true);
    row("btnmergeexecute", merge, "button", {404, 119, 153, 25}, "Merge files", false, true, 0);
    row("GroupBox1", form, "group", {8, 175, 581, 202}, "Remove Duplicate Url's or Domains", true,
        false);
    row("Label1", dup, "label", {24, 26, 97, 15}, "Select source file:", false, false);
    row("edsrc", dup, "fileopen", {24, 47, 533, 23}, "", false, true);
    row("Label2", dup, "label", {24, 80, 90, 15}, "Select target file:", false, false);
    row("eddst", dup, "filesave", {24, 101, 533, 23}, "", false, true);
    row("Label3", dup, "label", {24, 139, 38, 15}, "Status:", false, false);
    row("lblstatus", dup, "label", {80, 139, 477, 15}, "", false, false);
    row("btnurl", dup, "button", {245, 160, 153, 25}, "Remove Dup Urls", false, true, 0);
    // The two duplicate buttons are told apart by tag as well: 0 for urls, 1 for domains.
    row("btndomain", dup, "button", {404, 160, 153, 25}, "Remove Dup Domains", false, true, 1);
    row("GroupBox3", form, "group", {8, 383, 581, 145}, "Split a large file into smaller files",
        true, false);
    row("Label5", split, "label", {24, 26, 97, 15}, "Select source file:", false, false);
    row("edSplitSource", split, "fileopen", {24, 47, 533, 23}, "", false, true);
    row("Label6", split, "label", {24, 76, 474, 15},
        "(Target filenames will be source_filename_split_x.txt, where x is a number starting at "
        "1)",
        false, false);
    row("Label7", split, "label", {24, 109, 74, 15}, "Lines per file:", false, false);
    row("edLines", split, "edit", {104, 106, 73, 23}, "500000", false, false);
    row("btnSplit", split, "button", {404, 104, 153, 25}, "Split File", false, true, 0);
}

void Layout::controls() {
    QFETCH(QString, parent);
    QFETCH(QString, kind);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, bold);
    QFETCH(bool, hand);
    QFETCH(int, tag);

    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    // findChild() searches the whole tree below the form, so finding the control says nothing
    // about where it sits. The parent's name is therefore compared separately.
    auto* w = form.findChild<QWidget*>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(w);
    QCOMPARE(w->parentWidget()->objectName(), parent);
    // The form's own controls stand below the menu bar.
    if (parent == "Form1")
        geometry.translate(0, form.MenuHeight());
    QCOMPARE(KindOf(w), kind);
    QCOMPARE(w->geometry(), geometry);
    QCOMPARE(TextOf(w), text);
    QVERIFY(w->isEnabled());

    // QFontInfo describes the font really in use, not the one asked for. Where Arial is not
    // installed, Liberation Sans, which has the same character widths, may stand in for it.
    const QFontInfo font(w->font());
    QVERIFY2(font.family() == "Arial" || font.family() == "Liberation Sans",
             qPrintable(font.family()));
    QCOMPARE(font.pixelSize(), 12);
    QCOMPARE(font.bold(), bold);
    QVERIFY(!font.italic());
    QCOMPARE(w->cursor().shape() == Qt::PointingHandCursor, hand);
    if (auto* b = qobject_cast<TTagButton*>(w))
        QCOMPARE(b->tag, tag);
}

// Draws each group box into an image and finds the frame line and the caption by the lightness of
// the pixels, since where a style paints them cannot be read from the widget's properties.
void Layout::groupCaptionOnTheFrameLine() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (QGroupBox* box : {form.GroupBox1, form.GroupBox2, form.GroupBox3}) {
        // grab() takes a rectangle in the form's coordinates. The boxes are direct children of the
        // form, so their geometry fits as it is, and (0, 0) in the image is the box's top left
        // corner.
        const QImage image = form.grab(box->geometry()).toImage();
        // The caption's band: nothing else is that high up in the box.
        const int band = QFontMetrics(box->font()).height() + 2;
        // The window's own background, at the top right corner.
        const QColor background = image.pixelColor(image.width() - 12, 0);
        // The difference is taken without its sign, so a frame line may be darker or lighter than
        // the background. Steps of up to 30 on the scale of 0 to 255 are ignored.
        auto differs = [&](int x, int y) {
            return std::abs(image.pixelColor(x, y).lightness() - background.lightness()) > 30;
        };
        // The frame's top line, right of the caption.
        const int x = image.width() - 12;
        // Stays -1 if no row in the band differs. Otherwise the scan stops at the first such row
        // from the top.
        int line = -1;
        for (int y = 0; y < band && line < 0; ++y)
            if (differs(x, y))
                line = y;
        // The caption's ink, left of that.
        const int captionEnd = QFontMetrics(box->font()).horizontalAdvance(box->title()) + 30;
        // The range starts out empty, with top below bottom, and each dark pixel widens it. If
        // none is found, bottom stays -1 and the check below reports it.
        int top = image.height(), bottom = -1;
        for (int y = 0; y < band; ++y)
            for (int cx = 0; cx < captionEnd; ++cx)
                if (image.pixelColor(cx, y).lightness() < 80) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        // Built before the checks so that a failure on any of them shows all the measured
        // positions.
        const QString seen = QString("%1: line at y=%2, caption from y=%3 to %4")
                                 .arg(box->objectName())
                                 .arg(line)
                                 .arg(top)
                                 .arg(bottom);
        QVERIFY2(line >= 0 && bottom >= 0, qPrintable(seen));
        // Through the caption's middle, not above or below it.
        QVERIFY2(top < line && line < bottom, qPrintable(seen));
        // Both sides are doubled to avoid half pixels, so 4 here means two pixels off the middle.
        // With ink from y=3 to 12 the sum is 15: a line at 7 gives 1 and passes, a line at 5 gives
        // 5 and fails.
        QVERIFY2(std::abs(2 * line - (top + bottom)) <= 4, qPrintable(seen));
        // The caption starts a little in from the frame's left end.
        int inkLeft = -1;
        // Goes column by column from the left. The break leaves only the inner loop; the outer one
        // ends because inkLeft is no longer negative. Dark pixels are known to exist by now, since
        // bottom was checked above.
        for (int cx = 0; cx < captionEnd && inkLeft < 0; ++cx)
            for (int y = top; y <= bottom; ++y)
                if (image.pixelColor(cx, y).lightness() < 80) {
                    inkLeft = cx;
                    break;
                }
        QVERIFY2(inkLeft >= 6, qPrintable(seen + QString(", caption ink from x=%1").arg(inkLeft)));
    }
}

void Layout::windowSettings() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    QCOMPARE(form.objectName(), QString("Form1"));
    // The menu bar is all the window grows by.
    QVERIFY(form.MenuHeight() > 0 && form.MenuHeight() < 40);
    // Size, minimum and maximum are all the same, which is what keeps the user from resizing the
    // window.
    const QSize size(600, 567 + form.MenuHeight());
    QCOMPARE(form.size(), size);
    QCOMPARE(form.minimumSize(), size);
    QCOMPARE(form.maximumSize(), size);
    const Qt::WindowFlags flags = form.windowFlags();
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QCOMPARE(QFontInfo(form.font()).pixelSize(), 12);
    QVERIFY(!form.busy);
    // The two invisible parts exist as well.
    QCOMPARE(form.ver.StringValue("ProductName"), QString("Morvane Tessily"));
    QVERIFY(form.od.files.isEmpty());
}

void Layout::caption() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    QCOMPARE(form.windowTitle(),
             QString("Morvane Tessily V" TESSILY_FILE_VERSION ", Copyright (c) 2026 Morvane"));
    // Three dots mean a version of four parts.
    QCOMPARE(QString(TESSILY_FILE_VERSION).count('.'), 3);
    QCOMPARE(CaptionFrom(TVersionInfo(QMap<QString, QString>{})), QString(" V, "));
    QCOMPARE(form.ver.StringValue("Comments"), QString());
}

void Layout::initialState() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    QVERIFY(form.mergelist.empty());
    QCOMPARE(form.edLines->text(), QString("500000"));
    QCOMPARE(form.lblfiles->text(), QString("0 files selected"));
    // A null QString equals an empty one, so either passes here.
    QCOMPARE(form.lblstatus->text(), QString());
    for (const QString& name : RunSetNames())
        QVERIFY2(form.findChild<QWidget*>(name)->isEnabled(), qPrintable(name));
}

// The rule applies to each axis by itself: the work area's start plus half the spare room if the
// window fits, otherwise 0.
void Layout::centring_data() {
    QTest::addColumn<QRect>("workArea");
    QTest::addColumn<QPoint>("expected");
    // The window's height below the menu bar is 567.
    TScriptedDialogs dialogs;
    // The menu bar's height is known only once a form exists, so a temporary one is built just to
    // ask for it.
    const int h = 567 + TForm1(dialogs).MenuHeight();
    // Across: (1920 - 600) / 2 = 660.
    QTest::newRow("large") << QRect(0, 0, 1920, 1080) << QPoint(660, (1080 - h) / 2);
    // The area's own start is added: 100 + (1000 - 600) / 2 = 300.
    QTest::newRow("offset work area")
        << QRect(100, 40, 1000, 700) << QPoint(300, 40 + (700 - h) / 2);
    // No spare room still counts as fitting, so the position is the area's corner and not 0.
    QTest::newRow("exact fit keeps the offset") << QRect(5, 5, 600, h) << QPoint(5, 5);
    // One pixel short of 600, so x drops to 0 and not to the area's 30, while y is still centred.
    QTest::newRow("too narrow") << QRect(30, 0, 599, 1000) << QPoint(0, (1000 - h) / 2);
    // The same limit for the height: y becomes 0, not 20, and x stays centred at 50 + (1200 - 600)
    // / 2 = 350.
    QTest::newRow("too short") << QRect(50, 20, 1200, h - 1) << QPoint(350, 0);
    QTest::newRow("too small both ways") << QRect(10, 10, 400, 300) << QPoint(0, 0);
}

void Layout::centring() {
    QFETCH(QRect, workArea);
    QFETCH(QPoint, expected);
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    // The area is passed in, so the rows do not depend on the screen the test runs on.
    form.PlaceOnWorkArea(workArea);
    QCOMPARE(form.pos(), expected);
}

void Layout::formCreateCentresOnScreen() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const int h = 567 + form.MenuHeight();
    // On a smaller screen the centring formula below would not apply, so the test needs this much
    // room. The form is never shown or placed here: its position comes from construction alone.
    QVERIFY(area.width() >= 600 && area.height() >= h);
    QCOMPARE(form.pos(),
             QPoint(area.left() + (area.width() - 600) / 2, area.top() + (area.height() - h) / 2));
}

void Layout::tabOrder() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    // Being exposed is not enough here. Keyboard focus belongs to the active window, and without
    // it focusWidget() would not give the form's control.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.btnexit->setFocus();
    QCOMPARE(QApplication::focusWidget(), form.btnexit);

    QStringList visited;
    // Seven presses are one full round: the last brings focus back to btnexit, which shows that
    // the chain holds no further stops.
    for (int i = 0; i < 7; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    // The order is not the one on screen, and the file name fields do not appear in it.
    QCOMPARE(visited, QStringList({"btnurl", "btndomain", "btnmergeexecute", "btnmergesrc",
                                   "btnSplit", "edLines", "btnexit"}));
}

void Layout::creditLinkOpensMakerSite() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    const QUrl maker(QString(TESSILY_MAKER_URL));
    UrlCatcher catcher;
    // From here on addresses with this scheme go to the catcher and no browser is started.
    QDesktopServices::setUrlHandler(maker.scheme(), &catcher, "open");
    // A click on the word "Morvane" itself.
    const QFontMetrics metrics(form.HTMLabel1->font());
    // The point is measured in the label's own font: the width of the words before the link plus
    // "Mor", which lands inside the maker's name.
    const int x = metrics.horizontalAdvance("This product is brought to you by the ") +
                  metrics.horizontalAdvance("Mor");
    const QPoint at(x, form.HTMLabel1->height() / 2);
    QTest::mouseClick(form.HTMLabel1, Qt::LeftButton, Qt::NoModifier, at);
    // The text before the link is no link.
    QTest::mouseClick(form.HTMLabel1, Qt::LeftButton, Qt::NoModifier,
                      QPoint(metrics.horizontalAdvance("This "), at.y()));
    // Has to come before the comparison. QCOMPARE returns from the function on failure, and the
    // handler would then still point to a catcher that no longer exists.
    QDesktopServices::unsetUrlHandler(maker.scheme());
    // Exactly one address: the first click opened it and the second opened nothing.
    QCOMPARE(catcher.urls, QList<QUrl>{maker});
}

void Layout::exitClosesWhenIdle() {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Filled so that the empty list checked below must be the work of closing.
    form.mergelist = {"a.txt"};
    QTest::mouseClick(form.btnexit, Qt::LeftButton);
    // The form lives on the stack, so it can still be examined after it has closed.
    QVERIFY(!form.isVisible());
    QVERIFY(form.mergelist.empty());
    QVERIFY(dialogs.warnings.empty());
}

TESSILY_UI_TEST(Layout);

#include "test_layout.moc"
