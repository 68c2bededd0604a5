#include "platform/identity/PeerProcess.h"

namespace platform::identity {

PeerProcess::PeerProcess(pid_t pid, uid_t uid, gid_t gid, int pidFd) : pid_(pid), uid_(uid), gid_(gid), pidFd_(pidFd) {}
PeerProcess::~PeerProcess() = default;
std::shared_ptr<PeerProcess> PeerProcess::fromSocket(int, QString*) {
    return nullptr;
}
std::shared_ptr<PeerProcess> PeerProcess::self() {
    return nullptr;
}
bool PeerProcess::isAlive() const {
    return pidFd_ >= 0;
}
std::optional<QString> PeerProcess::executablePath(QString*) const {
    return std::nullopt;
}
PeerCheck checkPeer(const PeerProcess&, const PeerRequirement&) {
    return {};
}

} // namespace platform::identity
