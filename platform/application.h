// SPDX-License-Identifier: MIT
// The application object: title, main form, message loop and the one
// default error report for everything that escapes an event handler.
#pragma once

#include "platform/form.h"

#include <QApplication>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

namespace platform {

class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    ~Application() override;

    static Application* instance();

    // Kept for the start-up sequence programs follow; Qt needs nothing here.
    void initialize() { }

    QString title() const { return title_; }
    void setTitle(const QString& title);

    // Creates the main form, then runs its OnCreate handler through the
    // error report.
    template <class TForm> TForm* createForm()
    {
        auto form = std::make_unique<TForm>();
        TForm* created = form.get();
        mainForm_ = std::move(form);
        if (created->OnCreate) {
            creatingForm_ = true;
            handleEvent(created->OnCreate);
            creatingForm_ = false;
        }
        return created;
    }

    // Shows the main form and runs the message loop until it is closed.
    int run();

    // Runs one event handler; an exception that escapes it is reported.
    // A template, so that a timer's handler is called without building a
    // std::function (and its heap copy) twenty times a second.
    template <class Handler> void handleEvent(Handler&& handler)
    {
        try {
            handler();
        } catch (...) {
            reportException(std::current_exception());
            return;
        }
        handlerCompleted();
    }

    // Shows message in the default error report: a modal box with the stop
    // icon and one OK button, captioned with the title. While a report is
    // open, further reports are dropped. A failure while the form is created
    // is answered before the window shows; any other box is modal without
    // blocking the caller, so a timer whose handler failed keeps running
    // while the box is open.
    void showErrorReport(const QString& message);

    // A failure that repeats event after event is reported once: after the
    // report is dismissed, the same message is not reported again until a
    // handler has completed without error.
    void setRepeatedErrorsReportedOnce(bool once) { repeatedErrorsReportedOnce_ = once; }

    // A file found locked by another program (platform::FileBusy) is most
    // often a save of a moment: with a delay set, it is not reported until
    // it has lasted that long, handler after handler, with none completing
    // in between. Until then the handler that met it just ends.
    void setBusyFilesReportedAfter(std::chrono::milliseconds delay) { busyReportDelay_ = delay; }

    bool isReportOpen() const { return reportOpen_; }

signals:
    // Emitted when a report opens.
    void errorReportOpened(const QString& message);

protected:
    // A safety net for events that do not come through handleEvent.
    bool notify(QObject* receiver, QEvent* event) override;

private:
    Application(int& argc, char** argv, std::jthread fontLoader);

    void handlerCompleted();
    void reportException(std::exception_ptr error);

    // Loads the font configuration while Qt connects to the window system.
    std::jthread fontLoader_;
    QString title_;
    std::unique_ptr<Form> mainForm_;
    bool creatingForm_ = false;
    bool reportOpen_ = false;
    bool repeatedErrorsReportedOnce_ = false;
    QString lastReported_;
    std::chrono::milliseconds busyReportDelay_ { 0 };
    std::optional<std::chrono::steady_clock::time_point> busySince_;
};

// Connects a control's signal to a form's event handler through the
// application's error report.
template <class Sender, class Signal, class TForm>
void connectEvent(Sender* sender, Signal signal, TForm* form, void (TForm::*handler)())
{
    QObject::connect(sender, signal, form,
        [form, handler] { Application::instance()->handleEvent([form, handler] { (form->*handler)(); }); });
}

} // namespace platform
