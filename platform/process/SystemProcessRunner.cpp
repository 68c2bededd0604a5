#include "platform/process/SystemProcessRunner.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Variables the child keeps from our environment: the simulated Mac's location (so the stand-in
// tools find it), the time zone the caller reads local times in (a helper that reads calendar
// times must agree with the service that plans from them) and the sanitizer settings of test builds.
constexpr const char* passedThrough[] = {"BRX_ROOT",     "BRX_SIMMAC_SOCKET", "TZ",
                                         "ASAN_OPTIONS", "LSAN_OPTIONS",      "UBSAN_OPTIONS"};

// Where a child failed before the tool started; sent to the parent with errno.
enum class ChildStep : int { Redirect, CloseDescriptors, Groups, Group, User, RegainCheck, Folder, Execute };

struct ChildFailure {
    ChildStep step;
    int error;
};

QString describe(ChildStep step) {
    switch (step) {
    case ChildStep::Redirect:
        return QStringLiteral("cannot connect its input and output");
    case ChildStep::CloseDescriptors:
        return QStringLiteral("cannot close inherited descriptors");
    case ChildStep::Groups:
        return QStringLiteral("cannot set its supplementary groups");
    case ChildStep::Group:
        return QStringLiteral("cannot switch its group");
    case ChildStep::User:
        return QStringLiteral("cannot switch its user");
    case ChildStep::RegainCheck:
        return QStringLiteral("could regain root after switching user");
    case ChildStep::Folder:
        return QStringLiteral("cannot change to its working folder");
    case ChildStep::Execute:
        return QStringLiteral("cannot execute it");
    }
    return {};
}

QString systemMessage(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// An open descriptor closed when it goes out of scope.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Keeps the child's descriptors clear of 0, 1 and 2, so that the dup2 calls in the child never
// meet themselves (a parent started with a standard stream closed would hand one out).
int aboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool makePipe(Descriptor& readEnd, Descriptor& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.reset(aboveStandardStreams(fds[0]));
    writeEnd.reset(aboveStandardStreams(fds[1]));
    return readEnd.isOpen() && writeEnd.isOpen();
}

// Everything the child needs, prepared before fork: after it only async-signal-safe calls are made.
// Those that name a path or end a descriptor go straight to the kernel: a library that wraps them
// (a test bed's preload library wraps chdir, close and write) may take a lock that another thread of
// the service held at the fork, which nobody in the child would ever release.
struct ChildSetup {
    std::vector<QByteArray> argumentStorage;
    std::vector<QByteArray> environmentStorage;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<gid_t> groups;
    std::optional<uid_t> uid;
    gid_t gid = 0;
    int input = -1;
    int output = -1;
    int error = -1;
    int failureReport = -1;
    int highestDescriptor = 1024;
    // Handed on as 3, 4, ...; `spare` holds as many slots for moving them out of the way.
    std::vector<int> handed;
    std::vector<int> spare;
};

[[noreturn]] void failChild(const ChildSetup& setup, ChildStep step) {
    const ChildFailure failure{step, errno};
    [[maybe_unused]] const long written = ::syscall(SYS_write, setup.failureReport, &failure, sizeof failure);
    ::_exit(127);
}

// Puts the descriptors handed on at 3, 4, ... and moves the failure report above them. The handed
// descriptors are first copied above every target, so that placing one never closes another.
// Returns the failure report's descriptor.
int placeHandedDescriptors(const ChildSetup& setup) {
    const int count = static_cast<int>(setup.handed.size());
    const int above = 3 + count;
    int report = setup.failureReport;
    if (count == 0)
        return report;
    if (report < above) {
        report = ::fcntl(report, F_DUPFD_CLOEXEC, above);
        if (report < 0)
            return -1;
    }
    int* moved = const_cast<int*>(setup.spare.data());
    for (int index = 0; index < count; ++index) {
        moved[index] = ::fcntl(setup.handed[std::size_t(index)], F_DUPFD_CLOEXEC, above);
        if (moved[index] < 0)
            return -1;
    }
    for (int index = 0; index < count; ++index)
        if (::dup2(moved[index], 3 + index) < 0) // dup2 leaves the copy open across exec
            return -1;
    return report;
}

void closeOtherDescriptors(const ChildSetup& setup, int report) {
    const unsigned first = 3 + static_cast<unsigned>(setup.handed.size());
    const unsigned keep = static_cast<unsigned>(report);
    if (::close_range(first, keep - 1, 0) == 0 && ::close_range(keep + 1, ~0u, 0) == 0)
        return;
    // Kernels without close_range.
    for (int fd = static_cast<int>(first); fd <= setup.highestDescriptor; ++fd)
        if (fd != report)
            ::syscall(SYS_close, fd);
}

[[noreturn]] void runChild(const ChildSetup& setup) {
    // Signal handling is inherited across exec for ignored signals and the mask: start clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP)
            ::sigaction(number, &defaultAction, nullptr);

    ::setpgid(0, 0);
    if (::dup2(setup.input, STDIN_FILENO) < 0 || ::dup2(setup.output, STDOUT_FILENO) < 0 ||
        ::dup2(setup.error, STDERR_FILENO) < 0)
        failChild(setup, ChildStep::Redirect);
    const int report = placeHandedDescriptors(setup);
    if (report < 0)
        failChild(setup, ChildStep::Redirect);
    const_cast<ChildSetup&>(setup).failureReport = report;
    closeOtherDescriptors(setup, report);

    if (setup.uid) {
        // Groups first, then the group, then the user: once the user is switched the others can no
        // longer be changed.
        if (::setgroups(setup.groups.size(), setup.groups.data()) != 0)
            failChild(setup, ChildStep::Groups);
        if (::setgid(setup.gid) != 0 || ::getgid() != setup.gid || ::getegid() != setup.gid)
            failChild(setup, ChildStep::Group);
        if (::setuid(*setup.uid) != 0 || ::getuid() != *setup.uid || ::geteuid() != *setup.uid)
            failChild(setup, ChildStep::User);
        if (*setup.uid != 0 && ::setuid(0) == 0) {
            errno = EPERM;
            failChild(setup, ChildStep::RegainCheck);
        }
    }
    if (::syscall(SYS_chdir, "/") != 0)
        failChild(setup, ChildStep::Folder);
    ::execve(setup.argv[0], setup.argv.data(), setup.envp.data());
    failChild(setup, ChildStep::Execute);
}

QString validate(const ProcessRequest& request) {
    const QString& executable = request.executable;
    if (executable.isEmpty() || !executable.startsWith(QLatin1Char('/')))
        return QStringLiteral("refusing to run \"%1\": the tool must be named by an absolute path").arg(executable);
    const auto hasNul = [](const QString& text) { return text.contains(QChar(u'\0')); };
    if (hasNul(executable) || std::any_of(request.arguments.begin(), request.arguments.end(), hasNul))
        return QStringLiteral("refusing to run %1: an argument contains a NUL character").arg(executable);
    for (const auto& [name, value] : request.environment)
        if (name.isEmpty() || name.contains(QLatin1Char('=')) || hasNul(name) || hasNul(value))
            return QStringLiteral("refusing to run %1: invalid environment variable name \"%2\"").arg(executable, name);
    if (request.timeout <= Duration::zero())
        return QStringLiteral("refusing to run %1: the time-out must be positive").arg(executable);
    for (const int fd : request.descriptors)
        if (fd < 0 || ::fcntl(fd, F_GETFD) < 0)
            return QStringLiteral("refusing to run %1: descriptor %2 to hand on is not open").arg(executable).arg(fd);
    if (request.maxOutputBytes <= 0)
        return QStringLiteral("refusing to run %1: the output bound must be positive").arg(executable);
    if (request.runAs && ::geteuid() != 0 && request.runAs->uid != ::geteuid())
        return QStringLiteral("cannot run %1 as user %2: that needs root privileges")
            .arg(executable, request.runAs->name);
    return {};
}

std::vector<QByteArray> buildEnvironment(const ProcessRequest& request) {
    std::vector<std::pair<QByteArray, QByteArray>> variables;
    const auto set = [&variables](const QByteArray& name, const QByteArray& value) {
        const auto it =
            std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.first == name; });
        if (it != variables.end())
            it->second = value;
        else
            variables.emplace_back(name, value);
    };
    set("PATH", SystemProcessRunner::searchPath);
    set("LANG", "C.UTF-8");
    set("LC_ALL", "C.UTF-8");
    const std::optional<UserIdentity> user = request.runAs ? request.runAs : UserIdentity::forUid(::geteuid());
    if (user) {
        set("HOME", QFile::encodeName(user->home));
        set("USER", user->name.toLocal8Bit());
        set("LOGNAME", user->name.toLocal8Bit());
    }
    for (const char* name : passedThrough)
        if (qEnvironmentVariableIsSet(name))
            set(name, qgetenv(name));
    for (const auto& [name, value] : request.environment)
        set(name.toLocal8Bit(), value.toLocal8Bit());

    std::vector<QByteArray> result;
    for (const auto& [name, value] : variables)
        result.push_back(name + '=' + value);
    return result;
}

// Collects one output stream until the child closes it, or up to its bound.
struct Stream {
    Descriptor fd;
    QByteArray* sink = nullptr;

    // False when the stream went past `bound`: what is past it is dropped.
    bool readAvailable(qint64 bound) {
        char buffer[65536];
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count > 0) {
            const qint64 room = bound - sink->size();
            sink->append(buffer, static_cast<qsizetype>(std::min<qint64>(count, std::max<qint64>(room, 0))));
            if (count > room)
                return false;
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();
        }
        return true;
    }
};

int pollTimeoutMs(Clock::time_point until, bool canWaitForExit) {
    // Without a pidfd the child's exit is only seen by polling, so look again soon.
    const auto limit = canWaitForExit ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(20);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), limit).count());
}

// Everything the child needs from `request`, and the descriptor limit it closes up to.
void prepareChild(const ProcessRequest& request, ChildSetup& setup) {
    setup.argumentStorage.push_back(QFile::encodeName(request.executable));
    for (const QString& argument : request.arguments)
        setup.argumentStorage.push_back(argument.toUtf8());
    setup.environmentStorage = buildEnvironment(request);
    for (QByteArray& argument : setup.argumentStorage)
        setup.argv.push_back(argument.data());
    setup.argv.push_back(nullptr);
    for (QByteArray& variable : setup.environmentStorage)
        setup.envp.push_back(variable.data());
    setup.envp.push_back(nullptr);
    setup.handed = request.descriptors;
    setup.spare.assign(request.descriptors.size(), -1);
    if (request.runAs) {
        setup.uid = request.runAs->uid;
        setup.gid = request.runAs->gid;
        setup.groups = request.runAs->groups;
    }
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    setup.highestDescriptor = openMax > 0 ? static_cast<int>(std::min<long>(openMax, 65536)) : 1024;
}

// The child's input (/dev/null), its two outputs and the pipe its failure before exec comes back on.
struct ChildPipes {
    Descriptor input, outputRead, outputWrite, errorRead, errorWrite, reportRead, reportWrite;

    // False with errno set when one cannot be opened.
    bool open() {
        input.reset(aboveStandardStreams(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
        return input.isOpen() && makePipe(outputRead, outputWrite) && makePipe(errorRead, errorWrite) &&
               makePipe(reportRead, reportWrite);
    }
    void handTo(ChildSetup& setup) const {
        setup.input = input.get();
        setup.output = outputWrite.get();
        setup.error = errorWrite.get();
        setup.failureReport = reportWrite.get();
    }
    // After fork the child's ends are the child's alone: a copy left here would keep its outputs
    // open after it exits.
    void closeChildEnds() {
        input.reset();
        outputWrite.reset();
        errorWrite.reset();
        reportWrite.reset();
    }
};

// The report pipe closes on a successful exec; a failure arrives as a ChildFailure.
std::optional<ChildFailure> readChildFailure(const Descriptor& report) {
    ChildFailure failure{};
    ssize_t reported;
    do {
        reported = ::read(report.get(), &failure, sizeof failure);
    } while (reported < 0 && errno == EINTR);
    if (reported == static_cast<ssize_t>(sizeof failure))
        return failure;
    return std::nullopt;
}

// A started child until it has exited and closed its outputs: both outputs drained at once, the
// process group stopped when the time is up (SIGTERM, then SIGKILL after the grace) or when an
// output goes past its bound.
class RunningChild {
public:
    RunningChild(pid_t pid, const ProcessRequest& request, ProcessResult& result, Descriptor output, Descriptor error)
        : pid_(pid), request_(request), result_(result), streams_{{std::move(output), &result.standardOutput},
                                                                  {std::move(error), &result.standardError}},
          // Readable once the child has exited, so the wait needs no polling (kernels from 5.3 on).
          exitWatch_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), nextStep_(Clock::now() + request.timeout) {}

    // The wait status; -1 when someone else reaped the child.
    int waitUntilDone() {
        for (;;) {
            if (!exited_)
                checkExit();
            if (exited_ && !outputsOpen())
                break;
            if (Clock::now() >= nextStep_ && !stepTowardsStop())
                break;
            readReadyOutputs();
        }
        return status_;
    }

private:
    enum class Stop { None, Terminated, Killed };

    void checkExit() {
        const pid_t reaped = ::waitpid(pid_, &status_, WNOHANG);
        if (reaped == pid_ || (reaped < 0 && errno == ECHILD)) {
            exited_ = true;
            if (reaped < 0)
                status_ = -1; // reaped by someone else: the status is lost
            exitWatch_.reset();
        }
    }

    bool outputsOpen() const { return streams_[0].fd.isOpen() || streams_[1].fd.isOpen(); }

    // The next step once the time is up; false when the outputs are no longer worth waiting for.
    bool stepTowardsStop() {
        if (stop_ == Stop::None) {
            result_.timedOut = true;
            ::kill(-pid_, SIGTERM);
            stop_ = Stop::Terminated;
        } else if (stop_ == Stop::Terminated) {
            ::kill(-pid_, SIGKILL);
            stop_ = Stop::Killed;
        } else if (exited_) {
            return false; // something left the group and keeps the output open: stop reading
        }                 // else SIGKILL is on its way
        nextStep_ = Clock::now() + request_.terminationGrace;
        return true;
    }

    void readReadyOutputs() {
        pollfd watched[3];
        nfds_t count = 0;
        for (const Stream& stream : streams_)
            if (stream.fd.isOpen())
                watched[count++] = {stream.fd.get(), POLLIN, 0};
        if (exitWatch_.isOpen())
            watched[count++] = {exitWatch_.get(), POLLIN, 0};
        if (::poll(watched, count, pollTimeoutMs(nextStep_, exitWatch_.isOpen() || exited_)) <= 0)
            return;
        for (Stream& stream : streams_) {
            if (!stream.fd.isOpen())
                continue;
            const auto it =
                std::find_if(watched, watched + count, [&](const pollfd& p) { return p.fd == stream.fd.get(); });
            if (it != watched + count && it->revents != 0 && !stream.readAvailable(request_.maxOutputBytes) &&
                !result_.outputOverflow)
                stopForOverflow();
        }
    }

    // Its answer is not coming: stop it now rather than hold what it prints.
    void stopForOverflow() {
        result_.outputOverflow = true;
        ::kill(-pid_, SIGKILL);
        for (Stream& other : streams_)
            other.fd.reset();
        stop_ = Stop::Killed;
        nextStep_ = Clock::now() + request_.terminationGrace;
    }

    const pid_t pid_;
    const ProcessRequest& request_;
    ProcessResult& result_;
    Stream streams_[2];
    Descriptor exitWatch_;
    Clock::time_point nextStep_;
    Stop stop_ = Stop::None;
    bool exited_ = false;
    int status_ = 0;
};

void recordExitStatus(int status, ProcessResult& result) {
    if (status == -1)
        return;
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.terminationSignal = WTERMSIG(status);
}

} // namespace

ProcessResult SystemProcessRunner::run(const ProcessRequest& request) {
    ProcessResult result;
    result.startError = validate(request);
    if (!result.started())
        return result;

    ChildSetup setup;
    prepareChild(request, setup);
    const auto cannotStart = [&](const QString& why) {
        result.startError = QStringLiteral("cannot start %1: %2").arg(request.executable, why);
        return result;
    };
    ChildPipes pipes;
    if (!pipes.open())
        return cannotStart(systemMessage(errno));
    pipes.handTo(setup);

    const pid_t pid = ::fork();
    if (pid < 0)
        return cannotStart(systemMessage(errno));
    if (pid == 0)
        runChild(setup);

    // Also set here: the time-out must reach the group even if it fires before the child ran setpgid.
    ::setpgid(pid, pid);
    pipes.closeChildEnds();
    if (const std::optional<ChildFailure> failure = readChildFailure(pipes.reportRead)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return cannotStart(describe(failure->step) + QStringLiteral(" (") + systemMessage(failure->error) +
                           QLatin1Char(')'));
    }
    RunningChild child(pid, request, result, std::move(pipes.outputRead), std::move(pipes.errorRead));
    recordExitStatus(child.waitUntilDone(), result);
    return result;
}

} // namespace platform
