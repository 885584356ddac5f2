#pragma once

#include <QHeaderView>

// A horizontal table header whose titles may take two lines: a title wider
// than the cells of its column breaks at the space that leaves its longer
// line shortest, so that a column does not widen for its title alone.
class WrappingHeaderView : public QHeaderView
{
    Q_OBJECT
public:
    explicit WrappingHeaderView(QWidget *parent);

protected:
    QSize sectionSizeFromContents(int logicalIndex) const override;
};
