// SPDX-License-Identifier: MIT
#include "portview/port_watcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace portview {

PortWatcher::PortWatcher(const QString& file, int port, int fallbackPollMs, QObject* parent)
    : QObject(parent)
    , file_(QFileInfo(file).absoluteFilePath())
    , port_(port)
{
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &PortWatcher::refresh);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &PortWatcher::refresh);
    if (fallbackPollMs > 0) {
        connect(&poll_, &QTimer::timeout, this, &PortWatcher::refresh);
        poll_.start(fallbackPollMs);
    }
    rewatch();
    const auto byte = readPort(file_, port_);
    value_ = byte ? int(*byte) : -1;
}

QStringList PortWatcher::watchedPaths() const
{
    return watcher_.files() + watcher_.directories();
}

void PortWatcher::rewatch()
{
    // The file itself, as long as the watched one is still the one the
    // name stands for.
    struct stat st { };
    const bool exists = ::stat(QFile::encodeName(file_).constData(), &st) == 0;
    // A deleted or replaced file's watch may already be gone on Qt's side.
    bool watched = watcher_.files().contains(file_);
    const bool same = exists && watched && st.st_dev == fileDev_ && st.st_ino == fileIno_;
    if (watched && !same) {
        watcher_.removePath(file_);
        watched = false;
    }
    if (exists && !watched) {
        watcher_.addPath(file_);
        fileDev_ = st.st_dev;
        fileIno_ = st.st_ino;
    }

    // The deepest existing folder on the way: it sees the file (or the
    // library's folder) appear, vanish and be replaced.
    QString folder = QFileInfo(file_).absolutePath();
    while (!QFileInfo(folder).isDir() && folder != QDir::rootPath())
        folder = QFileInfo(folder).absolutePath();
    if (folder != watchedFolder_ || !watcher_.directories().contains(folder)) {
        if (!watchedFolder_.isEmpty())
            watcher_.removePath(watchedFolder_);
        watchedFolder_ = watcher_.addPath(folder) ? folder : QString();
    }
}

void PortWatcher::refresh()
{
    rewatch();
    const auto byte = readPort(file_, port_);
    const int v = byte ? int(*byte) : -1;
    if (v == value_)
        return;
    value_ = v;
    emit valueChanged(v);
}

} // namespace portview
