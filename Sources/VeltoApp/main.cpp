// The `velto` program: command-line entry of the application.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "VeltoApp/Version.hpp"
#include "VeltoCore/Diagnostics/DiagnosticEvents.hpp"
#include "VeltoCore/Diagnostics/DiagnosticPaths.hpp"
#include "VeltoCore/Identity/AppIdentity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: velto [options]\n"
    "\n"
    "Options:\n"
    "  --help       Show this help and exit.\n"
    "  --version    Show the version and exit.\n";

void printUsage(std::FILE* out) {
    std::fputs(kUsage, out);
}

void printVersion() {
    const std::string name(velto::core::AppIdentity::name);
    std::printf("%s %s\n", name.c_str(), velto::app::kVersion);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        }
        if (arg == "--version") {
            printVersion();
            return 0;
        }
        std::fprintf(stderr, "velto: unknown option '%s'\n", argv[i]);
        printUsage(stderr);
        return 2;
    }
    // Before anything else that could fail: every later failure has somewhere to be recorded.
    velto::core::DiagnosticEvents::installProcessSink(
        velto::core::DiagnosticPaths::logs(velto::base::Environment::current()),
        velto::storage::StorageEnvironment::system(
            std::make_shared<velto::storage::RealFileSystem>()));
    printVersion();
    std::puts("The library core is being built; the application window is not available yet.");
    std::puts("Run 'velto --help' for the options.");
    return 0;
}
