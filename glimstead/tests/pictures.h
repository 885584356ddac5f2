#pragma once

// Checks on window pictures the tests save.

#include <QImage>

// True when every sampled pixel has the colour of the first: nothing drawn.
inline bool isBlankPicture(const QImage &image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            if (image.pixel(x, y) != first)
                return false;
    return true;
}

#include <QHeaderView>
#include <QStyle>
#include <QTableView>

// Texts a table does not show whole as it stands: header sections narrower
// than their title, cells narrower than their text (or, where rows wrap,
// lower than the wrapped text), and cells beyond the viewport's right edge.
inline QStringList cutTexts(QTableView *view)
{
    QStringList cut;
    const QHeaderView *header = view->horizontalHeader();
    const QAbstractItemModel *model = view->model();
    for (int i = 0; i < header->count(); ++i) {
        if (header->sectionSize(i) < header->sectionSizeHint(i)
            || header->sectionViewportPosition(i) + header->sectionSize(i) > view->viewport()->width())
            cut << QStringLiteral("header: ") + model->headerData(i, Qt::Horizontal).toString();
    }
    const QFontMetrics metrics(view->font());
    const int margin = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
    for (int row = 0; row < model->rowCount(); ++row) {
        for (int column = 0; column < model->columnCount(); ++column) {
            const QModelIndex index = model->index(row, column);
            const QString text = index.data().toString();
            const QRect cell = view->visualRect(index);
            const int room = cell.width() - margin;
            bool whole = metrics.horizontalAdvance(text) <= room;
            if (!whole && view->wordWrap())
                whole = metrics.boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, text).height()
                    <= cell.height();
            if (!whole || cell.right() > view->viewport()->width())
                cut << QStringLiteral("%1,%2: %3").arg(row).arg(column).arg(text);
        }
    }
    return cut;
}
