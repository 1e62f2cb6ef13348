// SPDX-License-Identifier: MIT
// The status bar's panels as they stand on the screen: a panel repaints only
// the inside of its frame when its text changes, so what the window shows
// after a run of changes must be what a full repaint of it draws.
#include "platform/status_bar.h"

#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QScreen>
#include <QTest>
#include <QWidget>

class StatusBarTest : public QObject {
    Q_OBJECT
private slots:
    void changedTextsStandAsAFullRepaintDrawsThem_data();
    void changedTextsStandAsAFullRepaintDrawsThem();
};

void StatusBarTest::changedTextsStandAsAFullRepaintDrawsThem_data()
{
    QTest::addColumn<QStringList>("times"); // set one after another in the second panel
    QTest::newRow("same length") << QStringList { "08.15.10", "08.15.11" };
    QTest::newRow("shorter") << QStringList { "08.15.10", "8.1" };
    QTest::newRow("longer") << QStringList { "1", "08.15.10" };
    QTest::newRow("longer than the panel") << QStringList { "08.15.10", QString(40, QChar(u'W')) };
    QTest::newRow("emptied") << QStringList { "08.15.10", "" };
}

void StatusBarTest::changedTextsStandAsAFullRepaintDrawsThem()
{
    QFETCH(QStringList, times);
    QWidget window;
    window.setFixedSize(314, 87);
    platform::StatusBar bar(&window);
    bar.setGeometry(48, 11, 217, 27);
    QPalette colours = bar.palette();
    colours.setColor(QPalette::Window, colours.color(QPalette::Base));
    bar.setPalette(colours);
    bar.addPanel(100);
    bar.addPanel(100);
    bar.setPanelText(0, QStringLiteral("22.12.2026"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    for (const QString& time : times) {
        bar.setPanelText(1, time);
        QCoreApplication::processEvents();
    }
    QCOMPARE(bar.panelText(1), times.last());
    const QImage shown = window.screen()
                             ->grabWindow(window.winId())
                             .toImage()
                             .copy(bar.geometry())
                             .convertToFormat(QImage::Format_RGB32);
    const QImage full = bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown.size(), full.size());
    QVERIFY(shown == full);
}

QTEST_MAIN(StatusBarTest)
#include "tst_status_bar.moc"
