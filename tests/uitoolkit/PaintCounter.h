#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTest>
#include <QWidget>

// Counts the paint events a widget gets from the moment it is watched. The
// widget's window is shown and painted first, so only later paints count.
struct TPaintCounter : QObject {
    explicit TPaintCounter(QWidget* Watched) {
        QWidget* Window = Watched->window();
        Window->show();
        Exposed = QTest::qWaitForWindowExposed(Window);
        QCoreApplication::processEvents();
        Watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* E) override {
        if (E->type() == QEvent::Paint)
            ++Count;
        return false;
    }
    // The paints so far, after the pending events have been handled.
    int Paints() {
        QCoreApplication::processEvents();
        return Count;
    }
    bool Exposed = false;
    int Count = 0;
};
