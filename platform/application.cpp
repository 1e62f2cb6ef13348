// SPDX-License-Identifier: MIT
#include "platform/application.h"

#include "platform/error_report.h"
#include "platform/shared_file.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QtGui/qguiapplication_platform.h>

#include <clocale>
#include <cstdlib>

#include <fontconfig/fontconfig.h>
#include <xcb/xcb.h>

namespace platform {

namespace {

// The name a taskbar or an iconified window shows. Qt sets the window's
// _NET_WM_ICON_NAME from its icon text; window managers of the older
// standard read WM_ICON_NAME, which Qt leaves unset. Only under xcb with a
// connection: other platforms (offscreen, minimal, vnc, wayland) have no X
// window to set it on, though offscreen may offer the X interface anyway.
void setIconName(QWidget& window, const QString& name)
{
    window.setWindowIconText(name);
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    // STRING is Latin-1; other names go as UTF8_STRING, which current
    // window managers read.
    const bool latin1 = name == QString::fromLatin1(name.toLatin1());
    const QByteArray bytes = latin1 ? name.toLatin1() : name.toUtf8();
    xcb_atom_t type = XCB_ATOM_STRING;
    if (!latin1) {
        xcb_connection_t* connection = x11->connection();
        const char kUtf8[] = "UTF8_STRING";
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, sizeof kUtf8 - 1, kUtf8), nullptr);
        if (!reply)
            return;
        type = reply->atom;
        std::free(reply);
    }
    xcb_change_property(x11->connection(), XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()),
        XCB_ATOM_WM_ICON_NAME, type, 8, static_cast<uint32_t>(bytes.size()), bytes.constData());
    xcb_flush(x11->connection());
}

// Under X, Qt draws a window's image into memory it shares with the X
// server, and before each repaint waits for the server to be done with the
// last one: a round trip and a second thread woken every time the clock's
// time changes. The windows are a few hundred pixels wide, so sending
// their image over the connection instead costs less. Set before the
// window system is opened; a user's own setting of the variable stands.
void withoutSharedImages()
{
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
}

// The first text a window lays out waits for fontconfig to load its
// configuration, some 6 ms, which Qt does on its thread after it has
// connected to the window system. Loaded here on a thread of its own, it
// is ready by then: fontconfig loads its one configuration once and
// safely from any thread (a second caller meanwhile loads its own, and one
// of the two is dropped). The loader reads the environment and the locale,
// so the locale is set first, as Qt sets it first; and when Qt is to take
// a launcher's startup token out of the environment while it connects,
// nothing is loaded ahead.
std::jthread loadingFontConfiguration()
{
    if (qEnvironmentVariableIsSet("DESKTOP_STARTUP_ID") || qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN"))
        return {};
    std::setlocale(LC_ALL, "");
    return std::jthread([] { FcInit(); });
}

// Before QApplication: the environment Qt reads is set, then the loader
// that reads it too starts.
std::jthread beforeQt()
{
    withoutSharedImages();
    return loadingFontConfiguration();
}

} // namespace

Application::Application(int& argc, char** argv)
    : Application(argc, argv, beforeQt())
{
}

Application::Application(int& argc, char** argv, std::jthread fontLoader)
    : QApplication(argc, argv)
    , fontLoader_(std::move(fontLoader))
    , title_(defaultTitleFor(QApplication::applicationFilePath()))
{
    setApplicationName(title_);
}

Application::~Application()
{
    mainForm_.reset();
}

Application* Application::instance()
{
    return static_cast<Application*>(QCoreApplication::instance());
}

void Application::setTitle(const QString& title)
{
    title_ = title;
    setApplicationName(title);
}

int Application::run()
{
    if (mainForm_) {
        // The title names the taskbar entry; the caption stays the form's.
        setIconName(*mainForm_, title_);
        mainForm_->show();
    }
    return exec();
}

void Application::handlerCompleted()
{
    busySince_.reset();
    if (repeatedErrorsReportedOnce_)
        lastReported_.clear();
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        reportException(std::current_exception());
        return false;
    }
}

void Application::reportException(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FileBusy& e) {
        const auto now = std::chrono::steady_clock::now();
        if (!busySince_)
            busySince_ = now;
        if (now - *busySince_ < busyReportDelay_)
            return;
        showErrorReport(QString::fromLocal8Bit(e.what()));
    } catch (const std::exception& e) {
        busySince_.reset();
        showErrorReport(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showErrorReport(QStringLiteral("Unknown error"));
    }
}

void Application::showErrorReport(const QString& message)
{
    if (reportOpen_)
        return;
    if (repeatedErrorsReportedOnce_ && message == lastReported_)
        return;
    lastReported_ = message;
    reportOpen_ = true;

    auto* box = new QMessageBox(QMessageBox::Critical, title_, withClosingFullStop(message), QMessageBox::Ok,
        mainForm_ && mainForm_->isVisible() ? mainForm_.get() : nullptr);
    // A message names files and folders, which may hold markup: never rich text.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    connect(box, &QMessageBox::finished, this, [this] { reportOpen_ = false; });
    emit errorReportOpened(message);
    if (creatingForm_) {
        // The window is not shown yet: the user answers the report first.
        box->exec();
    } else {
        // Modal for the user, but no nested loop: the handler that failed
        // returns, and timers go on while the box is open.
        box->show();
    }
}

} // namespace platform
