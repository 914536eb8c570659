// The faults a user meets during a run, seen from the window: one warning
// box naming the file and the reason, the window idle again, nothing lost,
// and the next run in the same window working once the fault is gone.
#include "keys/hash.h"
#include "linestore/sysio.h"
#include "sysfaults.h"
#include "tempdir.h"
#include "uitest.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessily;
using namespace tessily::test;

namespace {

enum class Fault {
    DiskFull,          // every write to the target: ENOSPC
    RenameFails,       // the temporary file cannot replace the target
    TargetIsDirectory, // dedup and merge target, or the first split part
    TargetIsFifo,      // the same path is a named pipe
    SourceIsDirectory, // the merge list then holds only that folder
    SourceShrinks,     // another process empties the source while it is read
    AllSourcesMissing, // merge only: the two selected files are gone
};

const std::string kEarlier = "earlier\r\n";
const char kLinesPerPart[] = "70000";
const int kLinesPerPartValue = 70000;

// 100000 lines, 20000 of them repeats, about 3.3 MB: more than the
// writer's 1 MiB buffer, so every command writes to its target while the
// source is still being read, a split before its first part is complete.
std::vector<std::string> UserLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 100000; ++i) {
        const int k = i % 80000;
        lines.push_back("http://site" + std::to_string(k % 37) + ".example/page/" +
                        std::to_string(k));
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; ++i)
        text += lines[i] + "\r\n";
    return text;
}

// Each distinct line once in ascending hash order; empty when two distinct
// lines share a hash, since their order would then be open.
std::string Deduplicated(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    std::vector<std::pair<uint32_t, std::string>> keyed;
    for (std::string& line : lines)
        keyed.emplace_back(HashAnsi(line), std::move(line));
    std::sort(keyed.begin(), keyed.end());
    std::string text;
    for (size_t i = 0; i < keyed.size(); ++i) {
        if (i > 0 && keyed[i - 1].first == keyed[i].first)
            return std::string();
        text += keyed[i].second + "\r\n";
    }
    return text;
}

// "file", "folder", "fifo", "missing" or "other", without following a link
// and without opening anything: a pipe must not be read.
QString KindOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    if (S_ISREG(st.st_mode))
        return "file";
    if (S_ISDIR(st.st_mode))
        return "folder";
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    return "other";
}

// The folder's entries, hidden ones (a temporary target) included.
QString Listing(const TempDir& dir) {
    QStringList names;
    for (const std::string& name : dir.List())
        names << Q(name);
    return names.join(", ");
}

QString Reason(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class Failures : public QObject {
    Q_OBJECT
private slots:
    void failedRunThenNextRun_data();
    void failedRunThenNextRun();
};

void Failures::failedRunThenNextRun_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QStringList>("named"); // the paths the message names
    QTest::addColumn<QString>("reason");    // said right after each of them
    QTest::addColumn<QString>("written");   // what it says was written, "@" for the folder
    auto row = [](const char* name, QString button, Fault fault, QStringList named, QString reason,
                  QString written = QString()) {
        QTest::newRow(name) << button << fault << named << reason << written;
    };
    const QString dedup = "btnurl";
    const QString merge = "btnmergeexecute";
    const QString split = "btnSplit";
    const QString notRegular = "not a regular file";
    const QString shrank = "the file shrank while it was being read";
    const QString notWritten = "\"@m.txt\" was not written";
    const QString unchanged = "\"@m.txt\" was left unchanged";
    const QString noPart = "No part was written";

    row("dedup, disk full", dedup, Fault::DiskFull, {"d.txt"}, Reason(ENOSPC));
    row("dedup, rename fails", dedup, Fault::RenameFails, {"d.txt"}, Reason(EXDEV));
    row("dedup, target is a folder", dedup, Fault::TargetIsDirectory, {"d.txt"}, Reason(EISDIR));
    row("dedup, target is a fifo", dedup, Fault::TargetIsFifo, {"d.txt"}, notRegular);
    row("dedup, source is a folder", dedup, Fault::SourceIsDirectory, {"s.txt"}, Reason(EISDIR));
    row("dedup, source shrinks", dedup, Fault::SourceShrinks, {"s.txt"}, shrank);

    row("merge, disk full", merge, Fault::DiskFull, {"m.txt"}, Reason(ENOSPC), notWritten);
    row("merge, rename fails", merge, Fault::RenameFails, {"m.txt"}, Reason(EXDEV), notWritten);
    row("merge, target is a folder", merge, Fault::TargetIsDirectory, {"m.txt"}, Reason(EISDIR));
    row("merge, target is a fifo", merge, Fault::TargetIsFifo, {"m.txt"}, notRegular);
    row("merge, source is a folder", merge, Fault::SourceIsDirectory, {"s.txt"}, Reason(EISDIR),
        unchanged);
    row("merge, source shrinks", merge, Fault::SourceShrinks, {"s.txt"}, shrank, notWritten);
    row("merge, every source missing", merge, Fault::AllSourcesMissing, {"gone1.txt", "gone2.txt"},
        Reason(ENOENT), unchanged);

    row("split, disk full", split, Fault::DiskFull, {"s_split_1.txt"}, Reason(ENOSPC), noPart);
    row("split, rename fails", split, Fault::RenameFails, {"s_split_1.txt"}, Reason(EXDEV), noPart);
    row("split, part is a folder", split, Fault::TargetIsDirectory, {"s_split_1.txt"},
        Reason(EISDIR), noPart);
    row("split, part is a fifo", split, Fault::TargetIsFifo, {"s_split_1.txt"}, notRegular, noPart);
    row("split, source is a folder", split, Fault::SourceIsDirectory, {"s.txt"}, Reason(EISDIR),
        noPart);
    row("split, source shrinks", split, Fault::SourceShrinks, {"s.txt"}, shrank, noPart);
}

void Failures::failedRunThenNextRun() {
    QFETCH(QString, button);
    QFETCH(Fault, fault);
    QFETCH(QStringList, named);
    QFETCH(QString, reason);
    QFETCH(QString, written);
    const bool merge = button == "btnmergeexecute";
    const bool split = button == "btnSplit";
    const bool dedup = !merge && !split;

    TempDir dir;
    const QString base = Q(dir.path()) + "/";
    const std::string source = dir / "s.txt";
    // For a split, the first part of an earlier split of the same source.
    const std::string target = dir / (merge ? "m.txt" : split ? "s_split_1.txt" : "d.txt");
    const std::vector<std::string> gone = {dir / "gone1.txt", dir / "gone2.txt"};
    const std::string tail = "tail\r\nlast";
    const std::vector<std::string> lines = UserLines();
    const std::string list = Joined(lines, 0, lines.size());

    if (fault == Fault::SourceIsDirectory)
        QCOMPARE(::mkdir(source.c_str(), 0755), 0);
    else if (fault != Fault::AllSourcesMissing)
        WriteFile(source, list);
    if (fault == Fault::TargetIsDirectory)
        QCOMPARE(::mkdir(target.c_str(), 0755), 0);
    else if (fault == Fault::TargetIsFifo)
        QCOMPARE(::mkfifo(target.c_str(), 0644), 0);
    else
        WriteFile(target, kEarlier);
    const QString targetKind = KindOf(target);
    const QString sourceKind = KindOf(source);
    const QString before = Listing(dir);

    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Left by an earlier duplicate removal.
    form.lblstatus->setText("Done");
    if (merge) {
        QStringList selection;
        if (fault == Fault::AllSourcesMissing)
            selection = QStringList{Q(gone[0]), Q(gone[1])};
        else
            selection = QStringList{Q(source)};
        SelectMergeFiles(dialogs, form, selection);
        Choose(dialogs, form.edmergedst, Q(target));
    } else if (split) {
        Choose(dialogs, form.edSplitSource, Q(source));
        form.edLines->setText(kLinesPerPart);
    } else {
        Choose(dialogs, form.edsrc, Q(source));
        Choose(dialogs, form.eddst, Q(target));
    }
    QAbstractButton* run = form.findChild<QAbstractButton*>(button);
    // Nobody chose the parts of the earlier split in a save dialog: the
    // split asks before it replaces them, and the answer holds for them as
    // they stand.
    if (split)
        dialogs.questionAnswers = {true};

    {
        ScopedSysOverride restore;
        if (fault == Fault::DiskFull)
            FullDisk(Sys());
        if (fault == Fault::RenameFails)
            Sys().renameat = &CrossDeviceRename;
        if (fault == Fault::SourceShrinks) {
            ShrinkPath() = source;
            // A duplicate removal has read all of a list this size before
            // it writes a byte: it is cut while it is being read instead.
            if (dedup)
                Sys().mmap = &ShrinkAfterMap;
            else
                ShrinkOnFirstOutput(Sys());
        }
        Click(run);
        ShrinkPath().clear();
    }

    QCOMPARE(dialogs.questions.size(), size_t(split ? 1 : 0));
    if (split)
        QCOMPARE(dialogs.questions[0].text, "\"" + Q(target) + "\" already exists.\nReplace it?");
    QCOMPARE(dialogs.warnings.size(), size_t(1));
    const WarningCall& w = dialogs.warnings[0];
    QCOMPARE(w.caption, kProduct);
    QCOMPARE(w.owner, &form);
    for (const QString& name : named) {
        const QString said = "\"" + base + name + "\": " + reason;
        QVERIFY2(w.text.contains(said), qPrintable(w.text + "\nlacks: " + said));
    }
    written.replace("@", base);
    QVERIFY2(w.text.contains(written), qPrintable(w.text + "\nlacks: " + written));
    QCOMPARE(form.lblstatus->text(), QString(dedup ? "Failed" : "Done"));
    QString problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // Nothing new in the folder: no temporary target, no part.
    QCOMPARE(Listing(dir), before);
    QCOMPARE(KindOf(target), targetKind);
    if (targetKind == "file")
        QCOMPARE(ReadFile(target), kEarlier);
    if (targetKind == "folder")
        QVERIFY(std::filesystem::is_empty(target));
    QCOMPARE(KindOf(source), sourceKind);
    if (fault == Fault::SourceShrinks)
        QCOMPARE(ReadFile(source), std::string()); // as the other process left it
    else if (sourceKind == "file")
        QVERIFY(ReadFile(source) == list);
    else if (sourceKind == "folder")
        QVERIFY(std::filesystem::is_empty(source));

    // The fault goes away; the same command, fields untouched, runs again.
    if (fault == Fault::TargetIsDirectory || fault == Fault::TargetIsFifo)
        QCOMPARE(::remove(target.c_str()), 0);
    if (fault == Fault::SourceIsDirectory)
        QCOMPARE(::rmdir(source.c_str()), 0);
    if (fault == Fault::SourceIsDirectory || fault == Fault::SourceShrinks)
        WriteFile(source, list);
    if (fault == Fault::AllSourcesMissing) {
        WriteFile(gone[0], list);
        WriteFile(gone[1], tail);
    }

    Click(run);

    QCOMPARE(dialogs.questions.size(), size_t(split ? 1 : 0));
    QCOMPARE(dialogs.warnings.size(), size_t(1));
    QCOMPARE(form.lblstatus->text(), QString("Done"));
    problem = IdleProblem(form);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QStringList after;
    if (merge) {
        QVERIFY(ReadFile(target) ==
                (fault == Fault::AllSourcesMissing ? list + tail + "\r\n" : list));
        after = fault == Fault::AllSourcesMissing ? QStringList{"gone1.txt", "gone2.txt", "m.txt"}
                                                  : QStringList{"m.txt", "s.txt"};
    } else if (split) {
        QVERIFY(ReadFile(target) == Joined(lines, 0, kLinesPerPartValue));
        QVERIFY(ReadFile(dir / "s_split_2.txt") == Joined(lines, kLinesPerPartValue, lines.size()));
        after = QStringList{"s.txt", "s_split_1.txt", "s_split_2.txt"};
    } else {
        const std::string expected = Deduplicated(lines);
        QVERIFY2(!expected.empty(), "two distinct lines share a hash: pick other lines");
        QVERIFY(ReadFile(target) == expected);
        after = QStringList{"d.txt", "s.txt"};
    }
    QCOMPARE(Listing(dir), after.join(", "));
    if (fault != Fault::AllSourcesMissing)
        QVERIFY(ReadFile(source) == list);
    QCOMPARE(dialogs.unexpected, 0);
}

TESSILY_UI_TEST(Failures);

#include "test_failures.moc"
