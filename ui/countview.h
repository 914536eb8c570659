// What a count by key shows in the window: the first rows of the file it
// wrote, read back from that file, as a table that sorts by any column
// (key, count, share of the lines read) and a bar chart of the first keys.
// The numbers are the file's own, so the window and the file never differ.
#pragma once

#include <QString>
#include <QVector>
#include <QWidget>

#include <cstdint>

class QLabel;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;

namespace tessily {

struct TCountRow {
    QString key;
    uint64_t count = 0;
    bool operator==(const TCountRow&) const = default;
};

// The first rows of a count's target, at most `most` of them. `lf`: its
// lines end in LF (else CR LF, and only CR LF ends a row: a key may hold
// LF bytes); `utf8`: its keys are UTF-8 (a key that is not reads as
// Windows-1252, as the count keyed it), else Windows-1252.
struct TCountFile {
    QVector<TCountRow> rows;
    bool more = false; // rows follow the ones read
    QString error;     // why the file could not be read; empty when it was
};
TCountFile ReadCountFile(const QString& path, int most, bool lf, bool utf8);

// Horizontal bars, one per row, the longest for the largest count, each
// with its key and its count.
class TKeyBarChart : public QWidget {
    Q_OBJECT
public:
    // The chart shows this many keys at most, the first of the rows given.
    static constexpr int kBars = 10;

    explicit TKeyBarChart(QWidget* parent = nullptr);

    void SetRows(const QVector<TCountRow>& rows);
    // The keys and counts drawn, in their order from the top.
    const QVector<TCountRow>& Bars() const { return bars_; }
    // Where the bar of `i` is drawn (its length tells its count).
    QRect BarRect(int i) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Left of the bars: the keys' column; right of them: the counts'.
    int KeyWidth() const;
    int CountWidth() const;
    int RowHeight() const;

    QVector<TCountRow> bars_;
};

class TCountView : public QWidget {
    Q_OBJECT
public:
    // Rows read back into the table: enough to look at, few enough to read
    // at once from a count of millions of keys.
    static constexpr int kTableRows = 1000;

    explicit TCountView(QWidget* parent = nullptr);

    // After a count that wrote `rowsWritten` rows to `path` from
    // `linesRead` lines.
    void ShowFile(const QString& path, bool lf, bool utf8, uint64_t linesRead,
                  uint64_t rowsWritten);
    void Clear();
    bool HasRows() const;

    // The table's rows as shown, top to bottom: key, count, share.
    QStringList RowTexts(int row) const;

    QLabel* lblcounts;
    QTableView* tblcounts;
    TKeyBarChart* chart;

private:
    QStandardItemModel* model_;
    QSortFilterProxyModel* sorted_;
};

} // namespace tessily
