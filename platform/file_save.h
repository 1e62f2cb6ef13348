// SPDX-License-Identifier: MIT
// The save engine behind writeFileExclusive and FileUpdate::write, in its
// three steps. Tests run the steps one by one to act between them as
// another program would.
#pragma once

#include "platform/file_fault.h"
#include "platform/file_path.h"
#include "platform/shared_file.h"
#include "platform/temp_file.h"

#include "posix/unique_fd.h"

#include <QByteArray>

#include <memory>
#include <string>

#include <sys/stat.h>

namespace platform {

// The existing file, opened for writing: the kernel's own check that this
// process may write it (mode bits for users, the immutable flag and
// read-only mounts for root too). missing when there is none.
struct Target {
    posix::UniqueFd file;
    struct stat st { };
    bool missing = false;
};

class Save {
public:
    // A save of bytes to name. basedOn, when given, is what was read there:
    // the file is replaced only while it still holds it. locked, when
    // given, is the status of the file that the caller has held locked
    // since that read; the save then takes no lock of its own.
    Save(const std::string& name, const QByteArray& bytes, const FileRules& rules,
        const FileContent* basedOn = nullptr, const struct stat* locked = nullptr);

    // Opens the file and writes the new content to a temporary file, given
    // all that the file carries, or decides to write in place.
    Fault prepare();
    // Locks the file now at the name, following a file another saver put
    // there meanwhile, and checks it still holds what basedOn says.
    Fault lockAndCheck();
    // Puts the new content in place: renames the temporary file over the
    // file, or rewrites the file in place.
    Fault switchOver();

    // The three steps.
    Fault run();

private:
    Fault lockCurrentFile();
    Fault replaceWithTempFile();

    const std::string& name_;
    const QByteArray& bytes_;
    const FileRules& rules_;
    const FileContent* basedOn_;
    const struct stat* locked_;
    Place place_; // where the file lies, its symbolic links followed
    Target target_; // declared before temp_, closed after it
    std::unique_ptr<TempFile> temp_; // none when the save goes in place
    Fault folderFault_; // why the folder took no temporary file
};

} // namespace platform
