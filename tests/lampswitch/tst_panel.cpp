// The switch panel's window, driven through its real form: the state it
// starts in, what each click writes to the port and to the state file, and
// what a failed save leaves behind.
#include "application.h"
#include "form1.h"
#include "shared_file.h"
#include "test_support.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

using namespace testsupport;

namespace {

// "on", "off" or "undecided", by which buttons the user can see.
QString shownState(TForm1* form)
{
    const bool on = form->BitBtn1->isVisible();
    const bool off = form->BitBtn2->isVisible();
    if (on && off)
        return "undecided";
    if (off)
        return "on";
    if (on)
        return "off";
    return "no button";
}

// Clicks whatever button lies on top where both buttons sit.
void clickShownButton(TForm1* form)
{
    QWidget* top = form->childAt(form->BitBtn1->geometry().center());
    QVERIFY(top == form->BitBtn1 || top == form->BitBtn2);
    QTest::mouseClick(top, Qt::LeftButton);
}

} // namespace

class PanelTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void startState_data();
    void startState();
    void clicks_data();
    void clicks();
    void failedSaveSwitchesPortButKeepsButtonsAndFile();

private:
    TForm1* startPanel();

    std::unique_ptr<QTemporaryDir> folder_;
    std::unique_ptr<ReportCatcher> catcher_;
};

void PanelTest::init()
{
    folder_ = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(folder_->path()));
    catcher_ = std::make_unique<ReportCatcher>();
}

void PanelTest::cleanup()
{
    catcher_.reset();
}

TForm1* PanelTest::startPanel()
{
    TForm1* form = platform::Application::instance()->createForm<TForm1>();
    form->show();
    if (!QTest::qWaitForWindowExposed(form))
        return nullptr;
    return form;
}

void PanelTest::startState_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("report");
    QTest::newRow("no file") << false << QByteArray() << "undecided"
                             << "Cannot open file \"%1/config.lamp\". No such file or directory";
    QTest::newRow("0") << true << QByteArray("0") << "off" << "";
    QTest::newRow("1 and a second line") << true << QByteArray("1\r\nsecond") << "on" << "";
    QTest::newRow("1 LF") << true << QByteArray("1\n") << "on" << "";
    QTest::newRow("word on") << true << QByteArray("on") << "undecided" << "";
    QTest::newRow("1 and a blank") << true << QByteArray("1 ") << "undecided" << "";
    QTest::newRow("zero bytes") << true << QByteArray() << "undecided" << "";
    const qsizetype limit = platform::kMaxReadSize;
    QTest::newRow("1, one byte over the size limit")
        << true << "1\r\n" + QByteArray(limit - 2, 'x') << "undecided"
        << QStringLiteral("Cannot open file \"%1/config.lamp\". ") + QString::fromLocal8Bit(std::strerror(EFBIG)) +
               ": " + QString::number(limit + 1) + " bytes, more than the " + QString::number(limit) +
               " bytes a state file may hold; shorten the file";
}

void PanelTest::startState()
{
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, file);
    QFETCH(QString, state);
    QFETCH(QString, report);
    if (fileExists)
        writeBytes("config.lamp", file);
    PortTrace trace;

    TForm1* form = startPanel();
    QVERIFY(form);
    QCOMPARE(shownState(form), state);
    QCOMPARE(form->windowTitle(), QStringLiteral("Лампа 1.0"));
    QVERIFY(!form->Memo1->isVisible());

    if (report.isEmpty()) {
        QCOMPARE(catcher_->reports.size(), 0);
    } else {
        QCOMPARE(catcher_->reports.size(), 1);
        const ReportCatcher::Report& shown = catcher_->reports.first();
        QCOMPARE(shown.text, report.arg(QDir::currentPath()) + ".");
        QCOMPARE(shown.title, QStringLiteral("tst_panel"));
        QVERIFY(shown.stopIcon);
        QVERIFY(shown.onlyOk);
    }
    // Starting writes neither the port nor the file.
    QCOMPARE(trace.lampWrites(), QList<int>());
    QCOMPARE(QFile::exists("config.lamp"), fileExists);
    if (fileExists)
        QCOMPARE(readBytes("config.lamp"), file);
}

void PanelTest::clicks_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("file");
    // After each click: the port value, the file, the state shown.
    QTest::addColumn<QList<int>>("ports");
    QTest::addColumn<QList<QByteArray>>("files");
    QTest::addColumn<QStringList>("states");
    QTest::newRow("no file: off creates 0") << false << QByteArray() << QList<int>{0, 1}
                                           << QList<QByteArray>{"0", "1"} << QStringList{"off", "on"};
    QTest::newRow("on with second line") << true << QByteArray("1\r\nsecond") << QList<int>{0, 1, 0}
                                         << QList<QByteArray>{"0\r\nsecond", "1\r\nsecond", "0\r\nsecond"}
                                         << QStringList{"off", "on", "off"};
    QTest::newRow("LF file saved with CR LF") << true << QByteArray("0\nx\n") << QList<int>{1}
                                              << QList<QByteArray>{"1\r\nx\r\n"} << QStringList{"on"};
    QTest::newRow("undecided word") << true << QByteArray("on\r\nrest") << QList<int>{0, 1}
                                    << QList<QByteArray>{"0\r\nrest", "1\r\nrest"} << QStringList{"off", "on"};
}

void PanelTest::clicks()
{
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, file);
    QFETCH(QList<int>, ports);
    QFETCH(QList<QByteArray>, files);
    QFETCH(QStringList, states);
    if (fileExists)
        writeBytes("config.lamp", file);
    TForm1* form = startPanel();
    QVERIFY(form);
    QCOMPARE(catcher_->reports.size(), fileExists ? 0 : 1);

    for (qsizetype i = 0; i < ports.size(); ++i) {
        PortTrace trace;
        clickShownButton(form);
        // Each click writes the port exactly once and rewrites the file.
        QCOMPARE(trace.lampWrites(), QList<int>{ports[i]});
        QCOMPARE(virtualPortValue(), ports[i]);
        QCOMPARE(readBytes("config.lamp"), files[i]);
        QCOMPARE(shownState(form), states[i]);
    }
    QCOMPARE(catcher_->reports.size(), fileExists ? 0 : 1);
}

void PanelTest::failedSaveSwitchesPortButKeepsButtonsAndFile()
{
    writeBytes("config.lamp", "0\r\nkept");
    TForm1* form = startPanel();
    QVERIFY(form);
    QCOMPARE(shownState(form), QStringLiteral("off"));
    Unwritable readOnly("config.lamp");
    if (!readOnly.ok())
        QSKIP("cannot make a file read-only here");

    for (int click = 1; click <= 2; ++click) {
        PortTrace trace;
        clickShownButton(form);
        QCOMPARE(trace.lampWrites(), QList<int>{1});
        QCOMPARE(virtualPortValue(), 1);
        QCOMPARE(form->Memo1->bytes(), QByteArray("1\r\nkept"));
        // Every failing click reports.
        QTRY_COMPARE(catcher_->reports.size(), click);
        QCOMPARE(catcher_->reports.last().text,
                 QStringLiteral("Cannot create file \"%1/config.lamp\". %2.")
                     .arg(QDir::currentPath(), Unwritable::refusalText()));
        QCOMPARE(shownState(form), QStringLiteral("off"));
        QCOMPARE(readBytes("config.lamp"), QByteArray("0\r\nkept"));
    }
}

int main(int argc, char* argv[])
{
    QTemporaryDir ports;
    usePortFilesIn(ports.path());
    platform::Application application(argc, argv);
    PanelTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_panel.moc"
