#pragma once

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>

#include <functional>

#include "app/ContentView.h"
#include "coordination/DiskManager.h"

// Drives the real window the way a user does, for the tests and the screenshot tool.
namespace tarnwell::testing {

// Serves the event loop until `condition` holds or `timeoutMs` passes; true when it held.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Chooses the row of a picker whose text starts with `prefix`, as a click in its list would.
inline bool choose(QWidget* root, const char* picker, const QString& prefix)
{
    auto* combo = root->findChild<QComboBox*>(picker);
    if (combo == nullptr) {
        return false;
    }
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i).startsWith(prefix)) {
            combo->setCurrentIndex(i);
            emit combo->activated(i);
            return true;
        }
    }
    return false;
}

// Replaces a line edit's text as typing would.
inline void type(QLineEdit* edit, const QString& text)
{
    edit->setText(text);
    emit edit->textEdited(text);
}

}  // namespace tarnwell::testing
