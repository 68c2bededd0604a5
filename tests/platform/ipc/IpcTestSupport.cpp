/*
 * Supplies the link's tests with their two interfaces, the registered record types, a framed hello
 * and a raw socket client. RawPeer connects on construction, sends whatever bytes it is given and
 * watches for the service closing the socket, bypassing Connection altogether.
 */
#include "tests/platform/ipc/IpcTestSupport.h"

#include "platform/ipc/Wire.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace platform::ipc;

namespace ipctest {

RawPeer::RawPeer(const QString& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed so that the path stays terminated: the copy below leaves out the final zero byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = path.toLocal8Bit();
    std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

RawPeer::~RawPeer() {
    ::close(fd_);
}

void RawPeer::write(const QByteArray& bytes) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error; the default SIGPIPE would end
    // the test process.
    EXPECT_EQ(::send(fd_, bytes.constData(), static_cast<std::size_t>(bytes.size()), MSG_NOSIGNAL), bytes.size());
}

qint64 RawPeer::writeUntilStalled(const QByteArray& frame, qint64 cap, std::chrono::milliseconds stall) {
    qint64 written = 0;
    qsizetype offset = 0;
    // The cap is checked before each send, so the total may pass it by up to one frame.
    while (written < cap) {
        const ssize_t n = ::send(fd_, frame.constData() + offset, static_cast<std::size_t>(frame.size() - offset),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written += n;
            // Resumes inside the frame after a partial send. For 100 bytes with 60 sent, the
            // offset is 60; the next 40 bring it back to 0, the start of a new copy.
            offset = (offset + n) % frame.size();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break; // closed by the service
        pollfd p{fd_, POLLOUT, 0};
        // The wait starts afresh each time the socket is full, so stall limits one pause, not the
        // whole run.
        if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0)
            break;
    }
    return written;
}

bool RawPeer::closedByPeer(std::chrono::milliseconds bound) {
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        // Short waits let the loop check the deadline again when nothing arrives.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        // 0 is an orderly close, and errors such as a reset count as closed too. Data the service
        // sent is read and thrown away.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

QByteArray helloFrame() {
    wire::Message hello;
    hello.kind = wire::MessageKind::Hello;
    hello.name = kClientInterface;
    return wire::encodeFrame(wire::encodeMessage(hello));
}

// The third entry of a method is its reply: std::nullopt makes it one-way, a list makes it a call
// that expects an answer.
InterfaceSpec serviceInterface() {
    return InterfaceSpec(
        kServiceInterface,
        {
            {QStringLiteral("echo:withReply:"), {ValueSpec::string()}, QList{ValueSpec::string()}},
            {QStringLiteral("note:"), {ValueSpec::integer()}, std::nullopt},
            {QStringLiteral("sampleWithReply:"), {}, QList{ValueSpec::record(QStringLiteral("Sample"))}},
            {QStringLiteral("historyWithReply:"), {}, QList{ValueSpec::recordArray({QStringLiteral("Sample")})}},
            {QStringLiteral("store:withReply:"),
             {ValueSpec::record(QStringLiteral("Sample"))},
             QList{ValueSpec::boolean(), ValueSpec::optionalString()}},
            {QStringLiteral("holdWithReply:"), {}, QList{ValueSpec::boolean()}},
        });
}

// The trailing true marks progress: as optional, so a client has to announce it.
InterfaceSpec clientInterface() {
    return InterfaceSpec(
        kClientInterface,
        {
            {QStringLiteral("sampleDidChange:"), {ValueSpec::record(QStringLiteral("Sample"))}, std::nullopt},
            {QStringLiteral("progress:"), {ValueSpec::real()}, std::nullopt, true},
        });
}

void registerTestRecords() {
    registerRecordType<Sample>();
    registerRecordType<Other>();
}

} // namespace ipctest
