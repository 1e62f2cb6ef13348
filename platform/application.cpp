#include "application.h"

#include "error_report.h"

#include <QMessageBox>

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

    auto* box = new QMessageBox(QMessageBox::Critical, title_, withClosingFullStop(message), QMessageBox::Ok,
                                mainForm_ && mainForm_->isVisible() ? mainForm_.get() : nullptr);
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
