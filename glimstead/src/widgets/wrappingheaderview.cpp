#include "wrappingheaderview.h"

#include <QAbstractItemView>
#include <QStyleOptionHeader>

WrappingHeaderView::WrappingHeaderView(QWidget *parent)
    : QHeaderView(Qt::Horizontal, parent)
{
    // As a table view's own header, with titles wrapped where they are drawn.
    setSectionsClickable(true);
    setHighlightSections(true);
    setDefaultAlignment(Qt::Alignment(QFlag(int(Qt::AlignCenter) | int(Qt::TextWordWrap))));
}

QSize WrappingHeaderView::sectionSizeFromContents(int logicalIndex) const
{
    const QSize oneLine = QHeaderView::sectionSizeFromContents(logicalIndex);
    const auto *view = qobject_cast<const QAbstractItemView *>(parentWidget());
    if (!model() || !view || oneLine.width() <= view->sizeHintForColumn(logicalIndex))
        return oneLine;
    const QString title = model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString();
    // Titles are measured in bold, as a highlighted section draws them.
    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    int best = -1;
    int bestWidth = metrics.horizontalAdvance(title);
    for (int space = title.indexOf(QLatin1Char(' ')); space >= 0; space = title.indexOf(QLatin1Char(' '), space + 1)) {
        const int width =
            qMax(metrics.horizontalAdvance(title.left(space)), metrics.horizontalAdvance(title.mid(space + 1)));
        if (width < bestWidth) {
            best = space;
            bestWidth = width;
        }
    }
    if (best < 0)
        return oneLine;
    // The style's size for the title broken there: two lines, the longer
    // one's width.
    QStyleOptionHeader option;
    initStyleOption(&option);
    option.section = logicalIndex;
    option.fontMetrics = metrics;
    option.text = title.left(best) + QLatin1Char('\n') + title.mid(best + 1);
    const QSize twoLines = style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), this);
    return QSize(qMin(oneLine.width(), twoLines.width()), qMax(oneLine.height(), twoLines.height()));
}
