// The battery's driver of the power-supply test bed, loaded into every process of a test beside
// umockdev's preload library: a write to a battery's charge-control attribute is answered as the
// kernel answers it (Documentation/ABI/testing/sysfs-class-power), not taken as a file's new text.
//
// - The thresholds take a whole number 0–100 (a line feed after it is allowed), the start only below
//   the end and the end only above the start; anything else is EINVAL and leaves the value as it was.
// - charge_behaviour takes one of the choices it lists and then shows them with the one in force in
//   brackets; anything else is EINVAL.
// - A file ".<attribute>.refuse" beside the attribute holding an error's name ("EIO", "EINVAL")
//   makes every write of it fail so, as a driver whose firmware call fails.
// - A file ".<attribute>.steps" holding the values the firmware supports ("60 80 100") makes the
//   driver round a written value to the nearest of them (the higher at a tie), which reading back
//   then shows.
// - Every write the driver takes is appended to ".writes" in the battery's folder, "name=value" as
//   written, for the test to read back in order.
//
// This library comes before umockdev's, which turns a path under /sys into the test bed's and calls
// the C library itself: the calls here see the program's own paths under /sys, and the driver's own
// reads and writes reach the test bed through umockdev's.

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using CloseFunction = int (*)(int);

template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

OpenFunction realOpen() {
    static const OpenFunction function = next<OpenFunction>("open");
    return function;
}
OpenFunction realOpen64() {
    static const OpenFunction function = next<OpenFunction>("open64");
    return function;
}
WriteFunction realWrite() {
    static const WriteFunction function = next<WriteFunction>("write");
    return function;
}
CloseFunction realClose() {
    static const CloseFunction function = next<CloseFunction>("close");
    return function;
}

const char* const kEnd = "charge_control_end_threshold";
const char* const kStart = "charge_control_start_threshold";
const char* const kBehaviour = "charge_behaviour";

// The attributes opened for writing, by descriptor: the attribute's path, or empty.
constexpr int kDescriptors = 4096;
std::array<std::atomic<std::string*>, kDescriptors> opened{};

bool isControl(const std::string& path) {
    if (path.find("/power_supply/") == std::string::npos)
        return false;
    const std::string name = path.substr(path.rfind('/') + 1);
    return name == kEnd || name == kStart || name == kBehaviour;
}

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}
std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// A file's text, without a trailing line feed; none when it cannot be read.
bool readText(const std::string& path, std::string& text) {
    const int fd = realOpen()(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    realClose()(fd);
    if (length < 0)
        return false;
    text.assign(buffer, std::size_t(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return true;
}

bool wholeNumber(const std::string& text, long& value) {
    if (text.empty() || text.size() > 9)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> list;
    std::string word;
    for (const char c : text + ' ') {
        if (c == ' ' || c == '\n') {
            if (!word.empty())
                list.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return list;
}

int refusal(const std::string& path) {
    std::string name;
    if (!readText(folderOf(path) + "/." + nameOf(path) + ".refuse", name))
        return 0;
    if (name == "EINVAL")
        return EINVAL;
    if (name == "EBUSY")
        return EBUSY;
    if (name == "EACCES")
        return EACCES;
    return EIO;
}

long rounded(const std::string& path, long value) {
    std::string steps;
    if (!readText(folderOf(path) + "/." + nameOf(path) + ".steps", steps))
        return value;
    long best = value;
    long distance = -1;
    for (const std::string& step : words(steps)) {
        long supported = 0;
        if (!wholeNumber(step, supported))
            continue;
        const long away = std::labs(supported - value);
        if (distance < 0 || away < distance || (away == distance && supported > best)) {
            best = supported;
            distance = away;
        }
    }
    return best;
}

// What the attribute shows after `value` is written, or the error the write fails with.
int apply(const std::string& path, std::string value, std::string& shown) {
    if (const int refused = refusal(path))
        return refused;
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    const std::string name = nameOf(path);
    if (name == kBehaviour) {
        std::string current;
        if (!readText(path, current))
            return EIO;
        std::string listed;
        bool known = false;
        for (std::string choice : words(current)) {
            if (choice.size() > 2 && choice.front() == '[' && choice.back() == ']')
                choice = choice.substr(1, choice.size() - 2);
            known = known || choice == value;
            listed += (listed.empty() ? "" : " ") + (choice == value ? "[" + choice + "]" : choice);
        }
        if (!known)
            return EINVAL;
        shown = listed;
        return 0;
    }
    long number = 0;
    if (!wholeNumber(value, number) || number > 100)
        return EINVAL;
    number = rounded(path, number);
    // The other threshold, where the battery has it: the start stays below the end.
    const bool isEnd = name == kEnd;
    std::string otherText;
    long other = 0;
    if (readText(folderOf(path) + "/" + (isEnd ? kStart : kEnd), otherText) && wholeNumber(otherText, other)) {
        if (isEnd ? number <= other : number >= other)
            return EINVAL;
    }
    shown = std::to_string(number);
    return 0;
}

int track(int fd, const std::string& path) {
    if (fd >= 0 && fd < kDescriptors)
        delete opened[std::size_t(fd)].exchange(new std::string(path));
    return fd;
}

int openControl(OpenFunction function, const char* path, int flags, mode_t mode) {
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    if (!path || !writing || !isControl(path))
        return function(path, flags, mode);
    // The kernel keeps an attribute's value until a write replaces it; the truncation is the
    // driver's to do once it has taken the value.
    return track(function(path, flags & ~O_TRUNC, mode), path);
}

mode_t modeOf(int flags, va_list arguments) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(arguments, int)) : 0;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openControl(realOpen(), path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openControl(realOpen64(), path, flags, mode);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    const std::string* path = fd >= 0 && fd < kDescriptors ? opened[std::size_t(fd)].load() : nullptr;
    if (!path)
        return realWrite()(fd, buffer, count);
    std::string shown;
    if (const int error = apply(*path, std::string(static_cast<const char*>(buffer), count), shown)) {
        errno = error;
        return -1;
    }
    std::string taken(static_cast<const char*>(buffer), count);
    if (!taken.empty() && taken.back() == '\n')
        taken.pop_back();
    const int log = realOpen()((folderOf(*path) + "/.writes").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log >= 0) {
        const std::string line = nameOf(*path) + "=" + taken + "\n";
        (void)realWrite()(log, line.data(), line.size());
        realClose()(log);
    }
    shown += '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, shown.data(), shown.size(), 0) != ssize_t(shown.size()))
        return -1;
    return ssize_t(count);
}

int close(int fd) {
    if (fd >= 0 && fd < kDescriptors)
        delete opened[std::size_t(fd)].exchange(nullptr);
    return realClose()(fd);
}

} // extern "C"
