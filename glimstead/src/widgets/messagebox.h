#pragma once

#include <QMessageBox>

// A modal box with the single button Ok (critical for failures,
// information for successes).
void showMessageBox(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text);
