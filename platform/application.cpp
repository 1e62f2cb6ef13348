#include "application.h"

#include "error_report.h"

#include <QMessageBox>
#include <QTimer>

namespace platform {

Application::Application(int& argc, char** argv)
    : QApplication(argc, argv), title_(defaultTitleFor(QApplication::applicationFilePath()))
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
    if (mainForm_)
        mainForm_->show();
    return exec();
}

void Application::handleEvent(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (...) {
        reportException(std::current_exception());
        return;
    }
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
    } catch (const std::exception& e) {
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
    if (creatingForm_)
        openReport(message);
    else
        QTimer::singleShot(0, this, [this, message] { openReport(message); });
}

void Application::openReport(const QString& message)
{
    QMessageBox box(QMessageBox::Critical, title_, withClosingFullStop(message), QMessageBox::Ok,
                    mainForm_ && mainForm_->isVisible() ? mainForm_.get() : nullptr);
    emit errorReportOpened(message);
    box.exec();
    reportOpen_ = false;
    emit errorReportClosed();
}

} // namespace platform
