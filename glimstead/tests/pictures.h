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

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

// Texts of a window's labels, buttons and line edits that their widgets do
// not show whole as they stand (the widget narrower, or for wrapped labels
// lower, than its text needs).
inline QStringList cutWidgetTexts(QWidget *window)
{
    QStringList cut;
    for (QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty())
            continue;
        const bool whole = label->wordWrap() ? label->heightForWidth(label->width()) <= label->height()
                                             : label->sizeHint().width() <= label->width();
        if (!whole)
            cut << QStringLiteral("label: ") + label->text();
    }
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (button->isVisibleTo(window) && !button->text().isEmpty() && button->sizeHint().width() > button->width())
            cut << QStringLiteral("button: ") + button->text();
    }
    for (QLineEdit *edit : window->findChildren<QLineEdit *>()) {
        // The frame and the edit's own margin of 2 pixels a side.
        const int frame = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit) : 0;
        const QMargins margins = edit->textMargins();
        const int room = edit->width() - 2 * frame - 4 - margins.left() - margins.right();
        if (edit->isVisibleTo(window) && edit->fontMetrics().horizontalAdvance(edit->text()) > room)
            cut << QStringLiteral("line edit: ") + edit->text();
    }
    return cut;
}
