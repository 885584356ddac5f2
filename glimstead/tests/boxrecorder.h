/*
 * Polls the top-level windows from a timer, because a modal box holds up the code that opened it
 * while its event loop still fires timers. A box found is copied to the list and then dismissed,
 * which lets that code go on.
 */
#pragma once

// Records every modal message box (icon, title, text) that appears while it
// lives and presses its Ok button.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

struct RecordedBox
{
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

class BoxRecorder
{
public:
    BoxRecorder()
    {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const auto widgets = QApplication::topLevelWidgets();
            for (QWidget *widget : widgets) {
                auto *box = qobject_cast<QMessageBox *>(widget);
                if (!box || !box->isVisible() || box->property("recorded").toBool())
                    continue;
                // Marked before it is dismissed, so a box still visible at a later tick is not
                // recorded twice.
                box->setProperty("recorded", true);
                boxes << RecordedBox {box->icon(), box->windowTitle(), box->text()};
                if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                    ok->click();
                else
                    box->reject();
            }
        });
        timer.start();
    }

    QList<RecordedBox> boxes;

private:
    QTimer timer;
};
