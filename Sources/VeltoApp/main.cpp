// The `velto` program: command-line entry of the application.

#include <cstdio>
#include <cstring>
#include <string_view>

#include "VeltoApp/Version.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("Velto %s\n", velto::app::kVersion);
            return 0;
        }
        std::fprintf(stderr, "velto: unknown option '%s'\n", argv[i]);
        printUsage(stderr);
        return 2;
    }
    std::printf("Velto %s\n", velto::app::kVersion);
    std::puts("The library core is being built; the application window is not available yet.");
    std::puts("Run 'velto --help' for the options.");
    return 0;
}
