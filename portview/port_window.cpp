// SPDX-License-Identifier: MIT
#include "portview/port_window.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace portview {

namespace {
// Shows the watched byte in the title, the status line and the panel, and writes a changed byte
// when a line is clicked. A click does not touch the display directly: the byte goes to the port
// file, the watcher reads it back, and its change signal updates the display. A failed write
// therefore shows its message while the display keeps to what the file holds.
QString byteText(int value)
{
    return QStringLiteral("0x%1").arg(value, 2, 16, QLatin1Char('0'));
}
} // namespace

PortWindow::PortWindow(const PortFileLocation& where, QWidget* parent)
    : QWidget(parent)
    , where_(where)
    , watcher_(where.file)
    , panel_(new PortPanel)
    , status_(new QLabel)
    , problem_(new QLabel)
    , path_(new QLineEdit)
{
    path_->setReadOnly(true);
    path_->setText(watcher_.file());
    path_->setToolTip(tr("The virtual port file of the port library"));
    problem_->setStyleSheet(QStringLiteral("color: #b00000"));
    problem_->setWordWrap(true);
    problem_->hide();

    auto* file = new QHBoxLayout;
    file->addWidget(new QLabel(tr("Watching:")));
    file->addWidget(path_, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(6);
    // Keeps the window at its layout's size hint, so it grows when the problem label appears and
    // cannot be resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The widgets were made without a parent; adding them to this window's layout makes the window
    // their owner.
    layout->addWidget(panel_);
    layout->addWidget(status_);
    layout->addLayout(file);
    layout->addWidget(problem_);

    connect(&watcher_, &PortWatcher::valueChanged, this, &PortWindow::showValue);
    connect(panel_, &PortPanel::lineClicked, this, &PortWindow::toggle);
    // The watcher read its first value in its constructor, before the connection above, so no
    // signal brings it here.
    showValue(watcher_.value());
}

void PortWindow::showValue(int value)
{
    panel_->setValue(value);
    const QString port = QStringLiteral("Port 0x%1").arg(kLampPort, 0, 16);
    if (value < 0) {
        setWindowTitle(port + tr(": no port file"));
        status_->setText(tr("No port file yet: it appears at the first write of a lamp program."));
        return;
    }
    setWindowTitle(port + QStringLiteral(" = ") + byteText(value));
    status_->setText(tr("Data %1 = %2 b, lamp (D0) %3")
                         .arg(byteText(value))
                         .arg(value, 8, 2, QLatin1Char('0'))
                         .arg((value & 1) ? tr("on") : tr("off")));
}

void PortWindow::toggle(int line)
{
    // With no value yet all lines count as low, so a first click on D3 writes 8.
    const int current = watcher_.value() < 0 ? 0 : watcher_.value();
    const QString error = writePort(where_, quint8(current ^ (1 << line)));
    problem_->setText(error);
    problem_->setVisible(!error.isEmpty());
    watcher_.refresh();
}

} // namespace portview
