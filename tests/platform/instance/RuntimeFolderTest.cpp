/*
 * Tests which folder runtimeDir picks for the user when the environment names none. Each test
 * points TMPDIR and HOME at two new temporary folders, prepares the shared path, and then looks at
 * where the returned folder lies. ScopedVariable puts the environment back afterwards; it belongs
 * to the whole process, so these tests cannot share a process with threads that read it.
 */
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

// The user's runtime folder without XDG_RUNTIME_DIR: the shared temporary folder's
// "brenmoralix-<uid>" only while it is this user's own private folder, else one under the home.

namespace {

// Sets an environment variable (or unsets it) for the life of the object.
class ScopedVariable {
public:
    // Reads the old value before the body replaces it. The name is kept as a pointer, so it has to
    // outlive the object, as the string literals used here do.
    ScopedVariable(const char* name, const std::optional<QByteArray>& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedVariable() {
        // A variable that was set but empty is put back as empty, not removed.
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

mode_t modeOf(const QString& path) {
    struct stat info {};
    // lstat looks at a link itself, not its target. The mask keeps the setuid, setgid and sticky
    // bits, so 02700 does not equal 0700; a failed lstat gives 0, which fails the comparison too.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(RuntimeFolder, TheSharedFolderIsUsedOnlyWhenItIsTheUsersOwnPrivateFolder) {
    struct Case {
        const char* what;
        std::function<void(const QString& path)> prepare;
        bool used;
    };
    // mkdir's mode is cut down by the umask, so the open cases set theirs with chmod: under umask
    // 022, mkdir with 0777 would give 0755.
    const std::vector<Case> cases{
        {"absent (made now, 0700)", [](const QString&) {}, true},
        {"the user's own, 0700", [](const QString& path) { ::mkdir(QFile::encodeName(path).constData(), 0700); }, true},
        {"open to all (0777)",
         [](const QString& path) {
             ::mkdir(QFile::encodeName(path).constData(), 0700);
             ::chmod(QFile::encodeName(path).constData(), 0777);
         },
         false},
        {"readable by others (0755)",
         [](const QString& path) {
             ::mkdir(QFile::encodeName(path).constData(), 0700);
             ::chmod(QFile::encodeName(path).constData(), 0755);
         },
         false},
        {"a link to a private folder",
         [](const QString& path) {
             // The target is itself a private folder of this user, so the case is refused only if
             // the link is noticed.
             const QString target = path + QStringLiteral("-target");
             ::mkdir(QFile::encodeName(target).constData(), 0700);
             QFile::link(target, path);
         },
         false},
        {"a file", [](const QString& path) { QFile(path).open(QIODevice::WriteOnly); }, false},
    };
    for (const Case& c : cases) {
        QTemporaryDir temporary;
        QTemporaryDir home;
        ScopedVariable root("BRX_ROOT", std::nullopt);
        ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
        ScopedVariable state("XDG_STATE_HOME", std::nullopt);
        ScopedVariable tmp("TMPDIR", temporary.path().toUtf8());
        ScopedVariable homeVariable("HOME", home.path().toUtf8());
        const QString shared = temporary.filePath(QStringLiteral("brenmoralix-%1").arg(::getuid()));
        c.prepare(shared);

        const QString folder = platform::paths::runtimeDir(platform::paths::Domain::User);
        if (c.used) {
            EXPECT_EQ(folder, shared) << c.what;
        } else {
            // The added slash keeps a sibling out: /tmp/ab starts with /tmp/a but not with
            // /tmp/a/.
            EXPECT_TRUE(folder.startsWith(home.path() + QLatin1Char('/'))) << c.what << ": " << folder.toStdString();
        }
        EXPECT_TRUE(QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink()) << c.what;
        EXPECT_EQ(modeOf(folder), mode_t(0700)) << c.what;
        EXPECT_EQ(platform::paths::runtimeDir(platform::paths::Domain::User), folder) << c.what << ": asked again";
    }
}

TEST(RuntimeFolder, AFolderOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a folder of another user needs root";
    QTemporaryDir temporary;
    QTemporaryDir home;
    ScopedVariable root("BRX_ROOT", std::nullopt);
    ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedVariable state("XDG_STATE_HOME", std::nullopt);
    ScopedVariable tmp("TMPDIR", temporary.path().toUtf8());
    ScopedVariable homeVariable("HOME", home.path().toUtf8());
    const QString shared = temporary.filePath(QStringLiteral("brenmoralix-%1").arg(::getuid()));
    ASSERT_EQ(::mkdir(QFile::encodeName(shared).constData(), 0700), 0);
    // Name and mode are right, so the owner is the only ground left for refusing it.
    ASSERT_EQ(::chown(QFile::encodeName(shared).constData(), 65534, 65534), 0);

    const QString folder = platform::paths::runtimeDir(platform::paths::Domain::User);
    EXPECT_TRUE(folder.startsWith(home.path() + QLatin1Char('/'))) << folder.toStdString();
}

} // namespace
