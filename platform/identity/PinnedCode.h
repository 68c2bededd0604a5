#pragma once

#include "platform/identity/StaticCode.h"

#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>

// Code held by an open folder rather than by its name. A check that goes by names can be fooled by
// whoever may rename the folders on the way: the bundle of a running program swapped with a signed
// copy while the check reads, and swapped back after it. Here the folder is opened once and every
// read goes through that descriptor, one component at a time and never through a link, so what is
// read is what was opened, whatever becomes of the names meanwhile. Nothing here needs the
// cryptography library.
namespace platform::identity {

class PinnedCode {
public:
    // Opens the code at `path`: a bundle folder (its executable unnamed), or a single executable, whose
    // folder is then the one held and the executable its file in it. nullopt (with the reason) when
    // it cannot be opened, or a link stands in its place.
    static std::optional<PinnedCode> open(const QString& path, CodeKind kind, QString* error = nullptr);
    // The bundle folder `bundlePath`, whose program is `executable` (a path relative to the folder).
    static std::optional<PinnedCode> openBundle(const QString& bundlePath, const QString& executable,
                                                QString* error = nullptr);
    // Takes over the open folder `folderFd` (a descriptor handed in by whoever opened it).
    static PinnedCode adopt(int folderFd, CodeKind kind, QString executable, QString name);

    int folder() const;
    CodeKind kind() const { return kind_; }
    // The program's path relative to the folder: "Contents/MacOS/<name>" in a bundle, the file's
    // name for a single executable; empty when not named.
    const QString& executable() const { return executable_; }
    // What the code was called when it was opened, for messages only.
    const QString& name() const { return name_; }

    // Opens `relative` beneath the folder, one component at a time, following no link and never
    // leaving the folder ("..", "." and empty components are refused); -1 with errno otherwise.
    int openBeneath(const QString& relative, int flags) const;
    // The identity of the file at `relative` beneath the folder now.
    std::optional<FileIdentity> identityOf(const QString& relative) const;
    std::optional<FileIdentity> folderIdentity() const;

    // Where the signature lies beneath the folder, and the folder its seal covers ("." for the
    // executable's own folder, of which only the executable is sealed).
    QString signatureFile() const;
    QString sealedRoot() const;

private:
    PinnedCode(std::shared_ptr<const int> folder, CodeKind kind, QString executable, QString name)
        : folder_(std::move(folder)), kind_(kind), executable_(std::move(executable)), name_(std::move(name)) {}

    std::shared_ptr<const int> folder_;
    CodeKind kind_;
    QString executable_;
    QString name_;
};

// What a walk of a folder may cost: a bundle's folders are chosen by whoever made it.
struct WalkLimits {
    // Folders below the root. The walk holds one descriptor per level, so this also bounds the
    // descriptors it takes, whatever the depth of the tree.
    int maxDepth = 24;
    // Entries of any kind, folders included.
    qint64 maxEntries = 20000;
};

// One entry met by the walk: its path relative to the walked root, the folder that holds it (open
// for the visit only) and its name there, and what lstat says of it.
struct WalkEntry {
    const QString& relative;
    int parent;
    const char* name;
    const struct stat& info;
};

enum class WalkEnd {
    Done,
    Stopped,    // the visitor said so
    TooDeep,    // a folder below maxDepth
    TooMany,    // more than maxEntries entries
    Unreadable, // a folder that cannot be opened or listed
};

// Visits every entry under the folder `root` (not the root itself), in the order the folders list
// them; a folder's entries follow it. No link is followed. `visit` returns whether to go on, and
// `descend` (when given) whether to enter a folder.
WalkEnd walkBeneath(int root, const WalkLimits& limits, const std::function<bool(const WalkEntry&)>& visit,
                    const std::function<bool(const WalkEntry&)>& descend = {});

} // namespace platform::identity
