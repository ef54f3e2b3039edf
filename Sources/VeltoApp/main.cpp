// The `velto` program: command-line entry of the application.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoApp/Startup/LibraryDump.hpp"
#include "VeltoApp/Startup/ProcessStore.hpp"
#include "VeltoApp/Startup/VeltoMain.hpp"
#include "VeltoApp/Version.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Diagnostics/DiagnosticEvents.hpp"
#include "VeltoCore/Diagnostics/DiagnosticPaths.hpp"
#include "VeltoCore/Identity/AppIdentity.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: velto [options]\n"
    "\n"
    "Options:\n"
    "  --help                   Show this help and exit.\n"
    "  --version                Show the version and exit.\n"
    "  --dump-library [path]    Print the Bubble tree of the library at path (default: the\n"
    "                           library of the settings) and exit.\n";

void printUsage(std::FILE* out) {
    std::fputs(kUsage, out);
}

void printVersion() {
    const std::string name(velto::core::AppIdentity::name);
    std::printf("%s %s\n", name.c_str(), velto::app::kVersion);
}

// The library dump as a tool: the store installed, the dump run on a task of its own while
// this thread only waits, its status the process's. No window system is started.
[[noreturn]] void dumpLibrary(const velto::app::VeltoMain::DumpMode& mode) {
    velto::core::BubbleStore::install(
        velto::app::ProcessStore::make(std::make_shared<velto::storage::RealFileSystem>()));
    const int status = velto::base::Task<int>::detached([path = mode.path] {
                           return velto::app::LibraryDump::run(path);
                       }).get();
    // The store's background work (fix-up workers, timers) may still run: the process ends
    // here without tearing down the objects it uses.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (const auto dump = velto::app::VeltoMain::dumpMode(arguments)) dumpLibrary(*dump);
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
