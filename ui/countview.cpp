/*
 * Reads a count's output file back and shows it as a sortable table, a bar chart and a line of
 * text. ShowFile drives it: ReadCountFile splits the file into rows, ParseRow and KeyText turn
 * each into a count and a key, and the rows then fill the item model and the chart. The table sees
 * the item model through TFileOrderSort, which compares the values stored under kSortRole instead
 * of the texts shown. When reading fails, the rows are dropped and the label holds the message.
 * The chart keeps its own copy of the first rows, so sorting the table does not move the bars.
 */
#include "countview.h"

#include "linestore/textcodec.h"

#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QStringDecoder>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace tessily {

namespace {

// Read in blocks of this many bytes until the rows wanted are there.
constexpr qint64 kReadBlock = 64 * 1024;

// Where the sort of each column looks.
constexpr int kSortRole = Qt::UserRole;

QString KeyText(const QByteArray& bytes, bool utf8) {
    if (utf8) {
        // Stateless makes a sequence cut off at the end of the key count as an error instead of
        // being held back for more input. The decoding happens on conversion to QString, so
        // hasError means something only after the next line.
        QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decode(bytes);
        if (!decode.hasError())
            return text;
    }
    return QString::fromStdU16String(
        DecodeAnsi(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))));
}

// "COUNT<TAB>KEY"; false for anything else.
bool ParseRow(const QByteArray& line, bool utf8, TCountRow& row) {
    // Only the first tab separates, so a key may hold tabs itself or be empty. No tab (-1) and an
    // empty count (0) are both refused.
    const qsizetype tab = line.indexOf('\t');
    if (tab <= 0)
        return false;
    bool ok = false;
    row.count = line.left(tab).toULongLong(&ok, 10);
    // toULongLong reports a value too large for 64 bits, but it would accept "+5" or " 5"; the
    // digit check refuses those.
    if (!ok ||
        !std::all_of(line.begin(), line.begin() + tab, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    row.key = KeyText(line.mid(tab + 1), utf8);
    return true;
}

// Rows of one value keep the file's order, whichever way a column sorts.
class TFileOrderSort : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    // Equal values are ordered by source row. Take equal rows 3 and 7 in a descending sort: to
    // learn whether 3 goes first, the proxy asks lessThan(7, 3), and 7 > 3 answers yes. With the
    // ascending test the file's order would come out reversed.
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
        const QVariant a = left.data(sortRole());
        const QVariant b = right.data(sortRole());
        const QPartialOrdering order = QVariant::compare(a, b);
        if (order == QPartialOrdering::Less || order == QPartialOrdering::Greater)
            return order == QPartialOrdering::Less;
        // A descending sort asks with its rows swapped.
        return sortOrder() == Qt::AscendingOrder ? left.row() < right.row()
                                                 : left.row() > right.row();
    }
};

// One line of three gives "33.33%"; with no lines read the share is "0.00%" instead of a division
// by zero.
QString ShareText(uint64_t count, uint64_t lines) {
    const double share =
        lines == 0 ? 0 : 100.0 * static_cast<double>(count) / static_cast<double>(lines);
    return QStringLiteral("%1%").arg(share, 0, 'f', 2);
}

} // namespace

TCountFile ReadCountFile(const QString& path, int most, bool lf, bool utf8) {
    TCountFile read;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        read.error = QStringLiteral("Cannot read \"%1\": %2").arg(path, file.errorString());
        return read;
    }
    const QByteArray end = lf ? QByteArrayLiteral("\n") : QByteArrayLiteral("\r\n");
    QByteArray pending;
    qsizetype at = 0; // where the next row starts in `pending`
    bool atEnd = false;
    for (;;) {
        const qsizetype found = pending.indexOf(end, at);
        if (found < 0) {
            if (atEnd) {
                // A last row without its line end: another program cut it.
                if (at < pending.size())
                    read.error = QStringLiteral("\"%1\" ends in a cut row").arg(path);
                break;
            }
            // Drops the rows already parsed and keeps the unfinished one. The next search starts
            // at 0 again, so a CR LF split between two blocks is still found once its LF arrives.
            pending.remove(0, at);
            at = 0;
            const QByteArray block = file.read(kReadBlock);
            // An empty block means the end of the file or a read error; the check after the loop
            // tells them apart.
            atEnd = block.isEmpty();
            pending += block;
            continue;
        }
        // Tested only once another complete row has been found, so `more` stays false for a file
        // of exactly `most` rows.
        if (read.rows.size() >= most) {
            read.more = true;
            break;
        }
        TCountRow row;
        if (!ParseRow(pending.mid(at, found - at), utf8, row)) {
            read.error =
                QStringLiteral("Row %1 of \"%2\" is no count").arg(read.rows.size() + 1).arg(path);
            break;
        }
        read.rows << row;
        at = found + end.size();
    }
    // An error already set is kept, as it names the row or the cut at which reading stopped.
    if (read.error.isEmpty() && file.error() != QFileDevice::NoError)
        read.error = QStringLiteral("Cannot read \"%1\": %2").arg(path, file.errorString());
    return read;
}

TKeyBarChart::TKeyBarChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chart"));
    setMinimumHeight(120);
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
}

void TKeyBarChart::SetRows(const QVector<TCountRow>& rows) {
    bars_ = rows.mid(0, kBars);
    setToolTip(bars_.isEmpty()
                   ? QString()
                   : QStringLiteral("The first %1 keys of the count").arg(bars_.size()));
    update();
}

int TKeyBarChart::RowHeight() const {
    return fontMetrics().height() + 6;
}

// The 8 pixels are the gap before the bars, which paintEvent takes off again for the text box. In
// a chart 400 wide the keys get at most 160, so this returns at most 168.
int TKeyBarChart::KeyWidth() const {
    int widest = 0;
    for (const TCountRow& row : bars_)
        widest = std::max(widest, fontMetrics().horizontalAdvance(row.key));
    // Long keys are cut in the middle: the bars keep most of the width.
    return std::min(widest, width() * 2 / 5) + 8;
}

int TKeyBarChart::CountWidth() const {
    int widest = 0;
    for (const TCountRow& row : bars_)
        widest = std::max(widest, fontMetrics().horizontalAdvance(QString::number(row.count)));
    return widest + 8;
}

QRect TKeyBarChart::BarRect(int i) const {
    // Past this check the first count is above zero, so `largest` is too and the division below is
    // sound.
    if (i < 0 || i >= bars_.size() || bars_.first().count == 0)
        return QRect();
    const int left = 4 + KeyWidth();
    // At least 1, so a very narrow chart never gives a negative length.
    const int room = std::max(1, width() - left - CountWidth() - 4);
    uint64_t largest = 0;
    for (const TCountRow& row : bars_)
        largest = std::max(largest, row.count);
    // Scaled in floating point, as room times a 64-bit count could overflow. With room 194 and a
    // largest count of 10, a count of 5 gets 97 pixels.
    const int length =
        static_cast<int>(static_cast<double>(room) * static_cast<double>(bars_[i].count) /
                         static_cast<double>(largest));
    const int top = 4 + i * RowHeight();
    // At least one pixel wide, so a count tiny beside the largest still shows. The bar is inset by
    // 2 pixels above and below, which separates neighbouring rows.
    return QRect(left, top + 2, std::max(1, length), RowHeight() - 4);
}

// The 8 covers the 4-pixel margins above and below. The height is that of a full chart, so the
// layout does not shift with the number of keys.
QSize TKeyBarChart::sizeHint() const {
    return QSize(320, 8 + kBars * RowHeight());
}

void TKeyBarChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFontMetrics metrics = fontMetrics();
    const int keyWidth = KeyWidth();
    for (int i = 0; i < bars_.size(); ++i) {
        const QRect bar = BarRect(i);
        const int top = 4 + i * RowHeight();
        // The row top must be computed as in BarRect, or keys and counts would drift away from
        // their bars.
        const QRect keyBox(4, top, keyWidth - 8, RowHeight());
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(keyBox, Qt::AlignRight | Qt::AlignVCenter,
                         metrics.elidedText(bars_[i].key, Qt::ElideMiddle, keyBox.width()));
        painter.fillRect(bar, palette().color(QPalette::Highlight));
        painter.drawText(QRect(bar.right() + 5, top, width() - bar.right() - 5, RowHeight()),
                         Qt::AlignLeft | Qt::AlignVCenter, QString::number(bars_[i].count));
    }
}

TCountView::TCountView(QWidget* parent)
    : QWidget(parent), model_(new QStandardItemModel(0, 3, this)),
      sorted_(new TFileOrderSort(this)) {
    setObjectName(QStringLiteral("countView"));
    lblcounts = new QLabel(this);
    lblcounts->setObjectName(QStringLiteral("lblcounts"));
    lblcounts->setWordWrap(true);
    lblcounts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    model_->setHorizontalHeaderLabels(
        {QStringLiteral("Key"), QStringLiteral("Count"), QStringLiteral("Share of lines")});
    // A click on a count sorts the most first; on the key, from A.
    for (int column : {1, 2})
        model_->setHeaderData(column, Qt::Horizontal, Qt::DescendingOrder,
                              Qt::InitialSortOrderRole);
    sorted_->setSourceModel(model_);
    // Sorting on the display text would put "10" before "9"; this role holds the counts as
    // numbers.
    sorted_->setSortRole(kSortRole);
    tblcounts = new QTableView(this);
    tblcounts->setObjectName(QStringLiteral("tblcounts"));
    tblcounts->setModel(sorted_);
    tblcounts->setSortingEnabled(true);
    tblcounts->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tblcounts->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblcounts->setWordWrap(false);
    tblcounts->setTextElideMode(Qt::ElideMiddle);
    tblcounts->verticalHeader()->hide();
    tblcounts->verticalHeader()->setDefaultSectionSize(tblcounts->fontMetrics().height() + 6);
    QHeaderView* header = tblcounts->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    chart = new TKeyBarChart(this);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(tblcounts, 1);
    row->addWidget(chart, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lblcounts);
    layout->addLayout(row, 1);
    // The table's three columns and the chart's keys side by side.
    setMinimumSize(760, 240);
}

// Goes through the source model, and the proxy and table follow.
void TCountView::Clear() {
    model_->removeRows(0, model_->rowCount());
    chart->SetRows({});
    lblcounts->clear();
}

// Also true when only the label has text, as after a failed read or a file with no rows.
bool TCountView::HasRows() const {
    return model_->rowCount() > 0 || !lblcounts->text().isEmpty();
}

void TCountView::ShowFile(const QString& path, bool lf, bool utf8, uint64_t linesRead,
                          uint64_t rowsWritten) {
    Clear();
    const TCountFile file = ReadCountFile(path, kTableRows, lf, utf8);
    if (!file.error.isEmpty()) {
        lblcounts->setText(file.error);
        return;
    }
    // While sorting is off, moving the sort indicator below starts no sort; switching it on again
    // sorts once, by the indicator's column.
    tblcounts->setSortingEnabled(false);
    for (const TCountRow& row : file.rows) {
        auto* key = new QStandardItem(row.key);
        key->setData(row.key, kSortRole);
        key->setToolTip(row.key);
        auto* count = new QStandardItem(QString::number(row.count));
        count->setData(QVariant::fromValue<qulonglong>(row.count), kSortRole);
        count->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* share = new QStandardItem(ShareText(row.count, linesRead));
        // The share sorts by the count itself: all rows divide by the same number of lines, so the
        // order is the same, and two shares that round to one text still compare correctly.
        share->setData(QVariant::fromValue<qulonglong>(row.count), kSortRole);
        share->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The model takes ownership of the three items, and removeRows in Clear deletes them.
        model_->appendRow({key, count, share});
    }
    // Sorted by count, the most first, as the file is: keys of one count
    // keep the file's order (the sort is stable).
    tblcounts->horizontalHeader()->setSortIndicator(1, Qt::DescendingOrder);
    tblcounts->setSortingEnabled(true);
    chart->SetRows(file.rows);
    const QString name = QFileInfo(path).fileName();
    const int shown = static_cast<int>(file.rows.size());
    // The file name is filled in last, because a name holding "%1" or "%2" would otherwise have a
    // later arg() write into it.
    lblcounts->setText((file.more ? QStringLiteral("The first %1 of the %2 rows of \"%3\"")
                                        .arg(shown)
                                        .arg(rowsWritten)
                                        .arg(name)
                                  : QStringLiteral("The %1 rows of \"%2\"").arg(shown).arg(name)) +
                       (shown > 0 ? QStringLiteral("; the first %1 in the chart")
                                        .arg(std::min<int>(shown, TKeyBarChart::kBars))
                                  : QString()));
    lblcounts->setToolTip(path);
}

// Reads through the proxy, so `row` counts in the order the table is sorted now, not in the
// file's. A row out of range gives empty texts.
QStringList TCountView::RowTexts(int row) const {
    QStringList texts;
    for (int column = 0; column < sorted_->columnCount(); ++column)
        texts << sorted_->index(row, column).data().toString();
    return texts;
}

} // namespace tessily
