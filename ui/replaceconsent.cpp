/*
 * Remembers which existing files the user agreed to have replaced, and asks about the others
 * before a job may write. Each agreement pairs an absolute path with a stamp of the file taken at
 * that time. MayReplace gets the names still to be asked about from Unagreed, puts them in one
 * question, and records them through Agreed on a yes.
 */
#include "replaceconsent.h"

#include "dialogs.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace tessily {

namespace {

// The name as the window keeps it, whatever the spelling it came in.
QString KeyOf(const QString& path) {
    return QFileInfo(path).absoluteFilePath();
}

// A question names this many files at most; the rest are counted.
constexpr int kNamedInQuestion = 5;

QString ReplaceQuestion(const QStringList& files) {
    if (files.size() == 1)
        return QStringLiteral("\"%1\" already exists.\nReplace it?").arg(files.first());
    QString text = QStringLiteral("These files already exist:");
    // Seven files give five names and "and 2 more".
    for (int i = 0; i < files.size() && i < kNamedInQuestion; ++i)
        text += QStringLiteral("\n\"%1\"").arg(files[i]);
    if (files.size() > kNamedInQuestion)
        text += QStringLiteral("\nand %1 more").arg(files.size() - kNamedInQuestion);
    return text + QStringLiteral("\nReplace them?");
}

} // namespace

TReplaceConsent::TStamp TReplaceConsent::StampOf(const QString& path) {
    // What the name leads to: a link is followed, as a job writes through it.
    struct stat st;
    TStamp stamp;
    // A failed stat, as for a missing file or a dangling link, returns the default stamp, which
    // Unagreed skips.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.dev = static_cast<uint64_t>(st.st_dev);
    stamp.ino = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<uint64_t>(st.st_size);
    // Seconds are widened to 64 bits before scaling to nanoseconds: 2 s and 5 ns become
    // 2000000005.
    stamp.mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    stamp.ctime = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

void TReplaceConsent::Agreed(const QString& path) {
    if (!path.isEmpty())
        agreed_.insert(KeyOf(path), StampOf(path));
}

bool TReplaceConsent::MayReplace(TDialogs& dialogs, QWidget* owner, const QString& caption,
                                 const QStringList& targets) {
    const QStringList asked = Unagreed(targets);
    if (asked.isEmpty())
        return true;
    // A no records nothing, so the same files are asked about next time.
    if (!dialogs.Question(owner, caption, ReplaceQuestion(asked)))
        return false;
    for (const QString& path : asked)
        Agreed(path);
    return true;
}

QStringList TReplaceConsent::Unagreed(const QStringList& paths) const {
    QStringList asked;
    for (const QString& path : paths) {
        if (path.isEmpty() || asked.contains(path))
            continue;
        const TStamp now = StampOf(path);
        if (!now.exists)
            continue;
        const auto agreed = agreed_.constFind(KeyOf(path));
        // An agreement holds only while the stamp matches; a file changed since then is asked
        // about again.
        if (agreed == agreed_.cend() || !(*agreed == now))
            asked << path;
    }
    return asked;
}

} // namespace tessily
