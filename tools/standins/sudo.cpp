// The stand-in of `sudo` as the service uses it: `sudo [-n] [-H] -u USER /usr/bin/TOOL ARGS...`
// runs the stand-in of TOOL as if for USER (USER and LOGNAME name that user, so `defaults` works on
// that user's preferences). It runs only the stand-ins beside it, never another program.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: sudo [-nH] -u user command [arg ...]\n", stderr);
    return 1;
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int main(int argc, char** argv) {
    std::string user;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "-n" || option == "-H")
            continue;
        if (option == "-u" && i + 1 < argc) {
            user = argv[++i];
            continue;
        }
        return usage();
    }
    if (user.empty() || i >= argc)
        return usage();
    const std::string tool = baseName(argv[i]);
    if (tool.empty() || tool == "sudo" || tool == "." || tool == "..") {
        std::fprintf(stderr, "sudo: %s: command not found\n", argv[i]);
        return 1;
    }
    const std::string program = std::string(BRX_STANDIN_BIN_DIR) + "/" + tool;
    if (::access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "sudo: %s: command not found\n", argv[i]);
        return 1;
    }
    ::setenv("USER", user.c_str(), 1);
    ::setenv("LOGNAME", user.c_str(), 1);
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (int a = i + 1; a < argc; ++a)
        args.push_back(argv[a]);
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    std::fprintf(stderr, "sudo: %s: %s\n", argv[i], std::strerror(errno));
    return 1;
}
