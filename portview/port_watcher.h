// SPDX-License-Identifier: MIT
// Follows the byte of one port in the virtual port file. The port library
// writes that byte in place (one pwrite), creates the file at its first
// write and anyone may replace it, so both the file and the deepest folder
// on its path that exists are watched, and the file's watch is renewed
// whenever the name comes to stand for another file.
#pragma once

#include "portview/port_file.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <sys/types.h>

namespace portview {

class PortWatcher : public QObject {
    Q_OBJECT
public:
    // fallbackPollMs: a slow re-read on top of the watch, for file systems
    // that report no changes (network mounts) and for a watch that could not
    // be set (inotify limits); 0 turns it off.
    explicit PortWatcher(
        const QString& file, int port = kLampPort, int fallbackPollMs = 1000, QObject* parent = nullptr);

    QString file() const { return file_; }
    // The port's byte, or -1 while the file is missing or too short.
    int value() const { return value_; }
    QStringList watchedPaths() const;

public slots:
    // Re-reads the byte now (after a write of our own, say).
    void refresh();

signals:
    void valueChanged(int value);

private:
    void rewatch();

    QString file_;
    int port_;
    int value_ = -1;
    QFileSystemWatcher watcher_;
    QTimer poll_;
    QString watchedFolder_;
    dev_t fileDev_ = 0;
    ino_t fileIno_ = 0;
};

} // namespace portview
